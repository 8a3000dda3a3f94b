#include "signal_watch.h"

#include <iostream>
#include <optional>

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
// The console's control handler runs on a thread of its own.
std::atomic<SignalWatch*> watching{nullptr};
std::function<void()> take_signal_of_watch;

BOOL WINAPI on_console_control(DWORD kind) {
  if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT) return FALSE;
  if (watching.load() == nullptr) return FALSE;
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
  take_signal_of_watch = [this] { take_signal(); };
  watching.store(this);
  ::SetConsoleCtrlHandler(on_console_control, TRUE);
}

SignalWatch::~SignalWatch() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ending_.notify_all();
  ::SetConsoleCtrlHandler(on_console_control, FALSE);
  watching.store(nullptr);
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

// What a signal does to a verb once signals are held: it cancels the
// cancellable call under way, if any, else it waits for the change to end.
struct HeldSignals {
  std::mutex mutex;
  std::condition_variable callEnded;
  std::optional<char> cancelling;  // the letter of the cancellable call under way
  uint64_t call = 0;               // counts cancellable calls
  uint64_t askedToEnd = 0;         // the call a signal asked to end
  bool holdNoted = false;
};

HeldSignals& held() {
  static HeldSignals state;
  return state;
}

// The main thread may be drawing a bar on a terminal: a line of its own.
void say(const char* line) {
  std::cerr << (stderr_is_terminal() ? "\n" : "") << "ufdk: " << line << "\n" << std::flush;
}

// Asks until the call takes it or ends (a job may still be starting).
void cancel_call(HeldSignals& h, std::unique_lock<std::mutex>& lock) {
  const char letter = *h.cancelling;
  const uint64_t call = h.call;
  h.askedToEnd = call;
  lock.unlock();
  say("interrupted; the call stops at its next safe point");
  for (;;) {
    if (UFDK_CancelCall(letter) == 1) return;
    lock.lock();
    if (h.callEnded.wait_for(lock, kCancelRetry, [&] { return h.call != call || !h.cancelling; }))
      return;
    lock.unlock();
  }
}

void on_held_signal() {
  HeldSignals& h = held();
  std::unique_lock lock(h.mutex);
  if (h.cancelling && h.askedToEnd != h.call) return cancel_call(h, lock);
  if (h.cancelling || h.holdNoted) return;
  h.holdNoted = true;
  lock.unlock();
  say("interrupted; the change under way cannot stop safely midway and is completed first "
      "(a second interrupt does not stop it either)");
}

std::atomic<const SignalWatch*> heldWatch{nullptr};

}  // namespace

// The watch never ends: a signal between the change and its report must not
// kill the tool, so the signals stay blocked until it exits.
void hold_signals_until_exit() {
  static const SignalWatch* watch = new SignalWatch([](SignalWatch&) { on_held_signal(); });
  heldWatch.store(watch);
}

bool interrupted_during_change() {
  const SignalWatch* watch = heldWatch.load();
  return watch != nullptr && watch->interrupted();
}

CancelCallOnSignal::CancelCallOnSignal(char letter) {
  hold_signals_until_exit();
  HeldSignals& h = held();
  const std::lock_guard lock(h.mutex);
  call_ = ++h.call;
  h.cancelling = letter;
}

CancelCallOnSignal::~CancelCallOnSignal() {
  HeldSignals& h = held();
  {
    const std::lock_guard lock(h.mutex);
    h.cancelling.reset();
  }
  h.callEnded.notify_all();
}

bool CancelCallOnSignal::interrupted() const {
  HeldSignals& h = held();
  const std::lock_guard lock(h.mutex);
  return h.askedToEnd == call_;
}

}  // namespace ufdk::tool
