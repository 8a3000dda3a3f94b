/*
 * Turns an interrupt into a cancel request for the drives of a run. The watch's action first
 * writes to a pipe, which wakes a polling loop, then cancels drive by drive and tells the user.
 */
#include "cancel_on_signal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "../tool.h"
#include "provision_drive.h"
#include "ufdk/ufdk.h"

namespace ufdk::tool::provision {
namespace {

// Every letter a drive of the run can have its first LUN at.
void cancel_every_drive() {
  // Steps by whole drives and stops once a drive's last letter would pass Z.
  for (char letter = 'A'; letter + kLettersPerDrive - 1 <= 'Z'; letter += kLettersPerDrive)
    UFDK_CancelProvision(letter);
}

}  // namespace

CancelOnSignal::Pipe::Pipe() {
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
    throw ToolError("cannot catch interrupts: no pipe");
}

CancelOnSignal::Pipe::~Pipe() {
  ::close(ends[0]);
  ::close(ends[1]);
}

CancelOnSignal::CancelOnSignal()
    : watch_([this](SignalWatch&) {
        const char byte = 1;
        // The result can be ignored: if the non-blocking pipe is full, it is already readable.
        [[maybe_unused]] const auto n = ::write(pipe_.ends[1], &byte, 1);
        cancel_every_drive();
        std::cerr << "ufdk: interrupted; the drives stop at their next safe point\n" << std::flush;
      }) {}

SignalsBlockedInNewThreads::SignalsBlockedInNewThreads() {
  sigset_t signals;
  ::sigemptyset(&signals);
  ::sigaddset(&signals, SIGINT);
  ::sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, &saved_);
}

// Restores the saved mask whole, so a signal blocked beforehand stays blocked.
SignalsBlockedInNewThreads::~SignalsBlockedInNewThreads() {
  ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace ufdk::tool::provision
