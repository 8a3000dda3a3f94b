// SIGINT and SIGTERM during a run: the one place that turns them into a
// cancel request. The signals are blocked in every thread the run starts and
// taken by a thread of their own (sigwait), so no work happens in a handler.
#pragma once

#include <signal.h>

#include <atomic>

#include "../signal_watch.h"

namespace ufdk::tool::provision {

class CancelOnSignal {
 public:
  // Make it before the run starts any thread: they inherit the blocked signals.
  CancelOnSignal();
  CancelOnSignal(const CancelOnSignal&) = delete;
  CancelOnSignal& operator=(const CancelOnSignal&) = delete;

  bool interrupted() const { return watch_.interrupted(); }
  const std::atomic<bool>& flag() const { return watch_.flag(); }
  // Readable once interrupted, for a loop that polls.
  int fd() const { return pipe_.ends[0]; }

 private:
  // Made before the watch whose action writes to it, closed after it ends.
  struct Pipe {
    Pipe();
    ~Pipe();
    int ends[2] = {-1, -1};
  };
  Pipe pipe_;
  SignalWatch watch_;
};

// While it lives, threads started by this one keep SIGINT and SIGTERM
// blocked for good, so that they never take the signal CancelOnSignal is
// for; this thread gets its mask back after (a prompt can still be interrupted).
class SignalsBlockedInNewThreads {
 public:
  SignalsBlockedInNewThreads();
  ~SignalsBlockedInNewThreads();
  SignalsBlockedInNewThreads(const SignalsBlockedInNewThreads&) = delete;
  SignalsBlockedInNewThreads& operator=(const SignalsBlockedInNewThreads&) = delete;

 private:
  sigset_t saved_{};
};

}  // namespace ufdk::tool::provision
