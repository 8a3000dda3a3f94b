// SIGINT and SIGTERM (Ctrl-C and Ctrl-Break on Windows) taken by a thread of
// their own, never in a handler: while a watch lives the signals are blocked
// in this thread and in every thread started after it, and the watcher runs
// the watch's action on the first one.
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
  explicit SignalWatch(std::function<void(SignalWatch&)> onFirstSignal);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  bool interrupted() const { return interrupted_.load(); }
  const std::atomic<bool>& flag() const { return interrupted_; }
  // For the action: waits up to `pause`; false once the watch is ending.
  bool wait_unless_ending(std::chrono::milliseconds pause);

 private:
  void take_signal();

  std::function<void(SignalWatch&)> onFirstSignal_;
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

// SIGINT or SIGTERM while a long library call on the drive at `letter` runs:
// the call is asked to end at its next safe point (UFDK_CancelCall, asked
// again until a call is there to take it). The call then fails with
// UFDK_RESULT_CANCELLED, which a LibraryError turns into exit status 6.
class CancelCallOnSignal {
 public:
  explicit CancelCallOnSignal(char letter);
  bool interrupted() const { return watch_.interrupted(); }

 private:
  SignalWatch watch_;
};

}  // namespace ufdk::tool
