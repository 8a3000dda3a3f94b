// Long calls (a format, a CD-ROM image, a store put or get) that another
// thread may ask to end at their next safe point. A call registers itself
// under the name of its drive while it runs; its safe points ask whether it
// was asked on the calling thread, so nothing is passed through the layers.
#pragma once

#include <atomic>
#include <string>

namespace ufdk {

// While it lives, the calling thread's call can be cancelled by naming its
// drive. Calls nest: the innermost one is the thread's.
class CancellableCall {
 public:
  explicit CancellableCall(std::string driveKey);
  ~CancellableCall();
  CancellableCall(const CancellableCall&) = delete;
  CancellableCall& operator=(const CancellableCall&) = delete;

 private:
  friend bool cancel_calls_on(const std::string& driveKey);
  friend bool call_cancel_asked();
  std::string driveKey_;
  std::atomic<bool> asked_{false};
  CancellableCall* outer_ = nullptr;
};

// Asks every call now running on the drive to end at its next safe point;
// false when none is running. Thread-safe.
bool cancel_calls_on(const std::string& driveKey);

// At a safe point: whether this thread's call was asked to end. When it was,
// the cancellation is noted as the call's failure cause.
bool call_cancel_asked();

}  // namespace ufdk
