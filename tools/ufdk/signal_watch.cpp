#include "signal_watch.h"

#include <iostream>
#include <mutex>

#include "tool.h"
#include "ufdk/ufdk.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

namespace ufdk::tool {
namespace {

constexpr auto kCancelRetry = std::chrono::milliseconds(20);

bool stderr_is_terminal() {
#ifdef _WIN32
  return ::_isatty(2) != 0;
#else
  return ::isatty(2) != 0;
#endif
}

#ifdef _WIN32
// The console's control handler runs on a thread of its own, and may still
// be running the watch's action when the watch ends: the watch waits for it
// under this lock before it goes.
std::mutex consoleMutex;
std::function<void()> take_signal_of_watch;  // empty while no watch lives

BOOL WINAPI on_console_control(DWORD kind) {
  if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT) return FALSE;
  const std::lock_guard lock(consoleMutex);
  if (!take_signal_of_watch) return FALSE;
  take_signal_of_watch();
  return TRUE;
}
#endif

}  // namespace

bool SignalWatch::wait_unless_ending(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  return !ending_.wait_for(lock, pause, [this] { return stopping_; });
}

void SignalWatch::take_signal() {
  interrupted_.store(true);
  onSignal_(*this);
}

#ifdef _WIN32

SignalWatch::SignalWatch(std::function<void(SignalWatch&)> onSignal)
    : onSignal_(std::move(onSignal)) {
  {
    const std::lock_guard lock(consoleMutex);
    take_signal_of_watch = [this] { take_signal(); };
  }
  ::SetConsoleCtrlHandler(on_console_control, TRUE);
}

SignalWatch::~SignalWatch() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // A handler inside the action sees the end and returns.
  ending_.notify_all();
  ::SetConsoleCtrlHandler(on_console_control, FALSE);
  const std::lock_guard lock(consoleMutex);
  take_signal_of_watch = nullptr;
}

#else

SignalWatch::SignalWatch(std::function<void(SignalWatch&)> onSignal)
    : onSignal_(std::move(onSignal)) {
  ::sigemptyset(&signals_);
  ::sigaddset(&signals_, SIGINT);
  ::sigaddset(&signals_, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals_, &saved_);
  thread_ = std::thread([this] { wait_for_signals(); });
}

SignalWatch::~SignalWatch() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ending_.notify_all();
  // Wakes the watcher from sigwait; it takes this signal itself.
  ::pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
  ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void SignalWatch::wait_for_signals() {
  for (;;) {
    int signal = 0;
    if (::sigwait(&signals_, &signal) != 0) return;
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    take_signal();
  }
}

#endif

namespace {

// A signal the cancel watch took: it came during a change.
std::atomic<bool> cancelSignalled{false};
std::atomic<bool> holding{false};

#ifndef _WIN32
sigset_t interrupt_signals() {
  sigset_t signals;
  ::sigemptyset(&signals);
  ::sigaddset(&signals, SIGINT);
  ::sigaddset(&signals, SIGTERM);
  return signals;
}

bool signal_pending() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  return ::sigismember(&pending, SIGINT) == 1 || ::sigismember(&pending, SIGTERM) == 1;
}
#else
std::atomic<bool> consoleSignalled{false};
BOOL WINAPI hold_console_control(DWORD kind) {
  if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT) return FALSE;
  consoleSignalled.store(true);
  return TRUE;
}
bool signal_pending() {
  return consoleSignalled.load();
}
#endif

}  // namespace

// Blocked, never unblocked, with no thread of their own: a thread started
// right after a password was read would inherit its vector registers. The
// process ends with the signals still pending, and they do nothing then.
void hold_signals_until_exit() {
  if (holding.exchange(true)) return;
#ifdef _WIN32
  ::SetConsoleCtrlHandler(hold_console_control, TRUE);
#else
  const sigset_t signals = interrupt_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif
}

bool interrupted_during_change() {
  return holding.load() && (cancelSignalled.load() || signal_pending());
}

CancelCallOnSignal::CancelCallOnSignal(char letter)
    : watch_([letter](SignalWatch& watch) {
        if (cancelSignalled.exchange(true)) return;  // asked already
        // The main thread may be drawing a bar on a terminal: a line of its own.
        std::cerr << (stderr_is_terminal() ? "\n" : "")
                  << "ufdk: interrupted; the call stops at its next safe point\n"
                  << std::flush;
        // A call not yet under way (a job still starting) is asked again.
        while (UFDK_CancelCall(letter) != 1 && watch.wait_unless_ending(kCancelRetry)) {
        }
      }) {}

}  // namespace ufdk::tool
