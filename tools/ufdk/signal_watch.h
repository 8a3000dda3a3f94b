// SIGINT and SIGTERM (Ctrl-C and Ctrl-Break on Windows) taken by a thread of
// their own, never in a handler: while a watch lives the signals are blocked
// in this thread and in every thread started after it, and the watcher runs
// the watch's action on each one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#endif

namespace ufdk::tool {

class SignalWatch {
 public:
  // Make it before starting any thread the signals must not reach.
  explicit SignalWatch(std::function<void(SignalWatch&)> onSignal);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  bool interrupted() const { return interrupted_.load(); }
  // Set once the first signal came, for loops that poll it.
  const std::atomic<bool>& interrupted_flag() const { return interrupted_; }
  // For the action: waits up to `pause`; false once the watch is ending.
  bool wait_unless_ending(std::chrono::milliseconds pause);

 private:
  void take_signal();

  std::function<void(SignalWatch&)> onSignal_;
  std::atomic<bool> interrupted_{false};
  std::mutex mutex_;
  std::condition_variable ending_;
  bool stopping_ = false;
#ifndef _WIN32
  void wait_for_signals();
  sigset_t signals_{}, saved_{};
  std::thread thread_;
#endif
};

// A verb that changes a drive calls this before its first write: from then on
// until the tool exits SIGINT and SIGTERM are held (a second one too), so a
// change that cannot stop safely midway is completed and reported as it came
// out. Call it on the main thread before any thread of the change starts,
// after every prompt: a prompt may still be interrupted.
void hold_signals_until_exit();

// Whether a signal came once they were held, for the verb's last line; a
// call cancelled by one (UFDK_RESULT_CANCELLED) reports that instead.
bool interrupted_during_change();

// SIGINT or SIGTERM while a long library call on the drive at `letter` runs:
// the call is asked to end at its next safe point (UFDK_CancelCall, asked
// again until a call is there to take it). The call then fails with
// UFDK_RESULT_CANCELLED, which a LibraryError turns into exit status 6.
// Signals are held before and after the call (hold_signals_until_exit), so
// that a call that completed is reported as done.
class CancelCallOnSignal {
 public:
  explicit CancelCallOnSignal(char letter);
  // Whether a signal asked the call to end.
  bool interrupted() const { return watch_.interrupted(); }

 private:
  // First: the watch gives back the mask it found, the signals held.
  struct Hold {
    Hold() { hold_signals_until_exit(); }
  } hold_;
  SignalWatch watch_;
};

}  // namespace ufdk::tool
