// SIGINT and SIGTERM during a run: the one place that turns them into a
// cancel request. The signals are blocked in every thread the run starts and
// taken by a thread of their own (sigwait), so no work happens in a handler.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

namespace ufdk::tool::provision {

class CancelOnSignal {
 public:
  // Make it before the run starts any thread: they inherit the blocked signals.
  CancelOnSignal();
  ~CancelOnSignal();
  CancelOnSignal(const CancelOnSignal&) = delete;
  CancelOnSignal& operator=(const CancelOnSignal&) = delete;

  bool interrupted() const { return interrupted_.load(); }
  const std::atomic<bool>& flag() const { return interrupted_; }
  // Readable once interrupted, for a loop that polls.
  int fd() const { return pipe_[0]; }

 private:
  void wait_for_signals();

  sigset_t signals_{}, saved_{};
  std::atomic<bool> interrupted_{false}, stopping_{false};
  int pipe_[2] = {-1, -1};
  std::thread thread_;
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
