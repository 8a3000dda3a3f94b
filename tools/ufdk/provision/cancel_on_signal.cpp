#include "cancel_on_signal.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <iostream>

#include "../tool.h"
#include "provision_drive.h"
#include "ufdk/ufdk.h"

namespace ufdk::tool::provision {
namespace {

// Every letter a drive of the run can have its first LUN at.
void cancel_every_drive() {
  for (char letter = 'A'; letter + kLettersPerDrive - 1 <= 'Z'; letter += kLettersPerDrive)
    UFDK_CancelProvision(letter);
}

}  // namespace

CancelOnSignal::CancelOnSignal() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw ToolError("cannot catch interrupts: no pipe");
  ::sigemptyset(&signals_);
  ::sigaddset(&signals_, SIGINT);
  ::sigaddset(&signals_, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals_, &saved_);
  thread_ = std::thread([this] { wait_for_signals(); });
}

CancelOnSignal::~CancelOnSignal() {
  stopping_ = true;
  ::pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
  ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void CancelOnSignal::wait_for_signals() {
  for (;;) {
    int signal = 0;
    if (::sigwait(&signals_, &signal) != 0 || stopping_) return;
    if (interrupted_.exchange(true)) continue;
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(pipe_[1], &byte, 1);
    cancel_every_drive();
    std::cerr << "ufdk: interrupted; the drives stop at their next safe point\n" << std::flush;
  }
}

SignalsBlockedInNewThreads::SignalsBlockedInNewThreads() {
  sigset_t signals;
  ::sigemptyset(&signals);
  ::sigaddset(&signals, SIGINT);
  ::sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, &saved_);
}

SignalsBlockedInNewThreads::~SignalsBlockedInNewThreads() {
  ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace ufdk::tool::provision
