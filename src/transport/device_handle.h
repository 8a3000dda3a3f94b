// One open drive: valid from OpenUsb to the close at the end of one exported
// call (or until the configuration reload closes it).
#pragma once

#include <memory>

#include "platform/host.h"
#include "platform/pass_through.h"

namespace ufdk::transport {

// The seam's types, as the command functions name them.
using platform::Cdb;
using platform::Direction;
using platform::PassThrough;
using platform::PassThroughRequest;
using platform::PassThroughStatus;

class DeviceHandle {
 public:
  DeviceHandle() = default;
  DeviceHandle(std::unique_ptr<PassThrough> device, platform::Host* host, char letter)
      : device_(std::move(device)), host_(host), letter_(letter) {}

  bool valid() const { return device_ != nullptr; }
  explicit operator bool() const { return valid(); }
  char letter() const { return letter_; }

  // A closed handle refuses every request as the platform refuses a stale one.
  PassThroughStatus send(const PassThroughRequest& request) {
    PassThroughStatus status{false, kInvalidHandleError};
    if (device_) status = device_->send(request);
    if (!status.ok) lastError_ = status.errorCode;
    return status;
  }
  // The platform's error code of the last request that failed (0 before any).
  uint32_t last_error() const { return lastError_; }
  void close() { device_.reset(); }
  // Waits go to the backend that opened the drive (emulated hosts only record them).
  void sleep_ms(uint32_t milliseconds) const {
    if (host_ != nullptr) host_->sleep_ms(milliseconds);
  }
  platform::Host* host() const { return host_; }

  static constexpr uint32_t kInvalidHandleError = 6;

 private:
  std::unique_ptr<PassThrough> device_;
  platform::Host* host_ = nullptr;
  char letter_ = 0;
  uint32_t lastError_ = 0;
};

}  // namespace ufdk::transport
