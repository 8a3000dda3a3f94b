/*
 * Keeps one mutex-guarded list of running calls for all threads and a per-thread pointer to the
 * innermost call, so that a cancel merely sets flags which the running thread polls.
 */
#include "common/call_cancel.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/failure_cause.h"

namespace ufdk {
namespace {

// A call leaves the list before it is destroyed, so a cancel never reaches a
// call that has ended.
std::mutex callsMutex;
std::vector<CancellableCall*>& running_calls() {
  static std::vector<CancellableCall*> calls;
  return calls;
}

thread_local CancellableCall* t_call = nullptr;

}  // namespace

CancellableCall::CancellableCall(std::string driveKey)
    : driveKey_(std::move(driveKey)), outer_(t_call) {
  {
    const std::lock_guard lock(callsMutex);
    running_calls().push_back(this);
  }
  t_call = this;
}

CancellableCall::~CancellableCall() {
  // Relies on a thread's calls ending in reverse order of their start.
  t_call = outer_;
  const std::lock_guard lock(callsMutex);
  std::erase(running_calls(), this);
}

bool cancel_calls_on(const std::string& driveKey) {
  const std::lock_guard lock(callsMutex);
  bool found = false;
  for (CancellableCall* call : running_calls()) {
    // No stop at the first match: nested calls or several threads may share one key.
    if (call->driveKey_ != driveKey) continue;
    call->asked_.store(true);
    found = true;
  }
  return found;
}

bool call_cancel_asked() {
  // Only the innermost call's flag counts here.
  if (t_call == nullptr || !t_call->asked_.load()) return false;
  note_failure(Result::kCancelled);
  return true;
}

}  // namespace ufdk
