// The pass-through seam: one request is a 10-byte CDB, the data the device
// fills (data-in) or the data it takes (data-out), and a timeout. Only the
// command functions send requests, and they judge success from `ok` alone
// (status and sense are never examined). Each operating system has one backend.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ufdk::platform {

enum class Direction : uint8_t { FromDevice, ToDevice, None };

using Cdb = std::array<uint8_t, 10>;

struct PassThroughRequest {
  Cdb cdb{};
  std::span<uint8_t> dataIn;         // filled by the device; empty unless reading
  std::span<const uint8_t> dataOut;  // sent to the device; empty unless writing
  uint32_t timeoutSeconds = 2;

  static PassThroughRequest from_device(const Cdb& cdb, std::span<uint8_t> data,
                                        uint32_t timeoutSeconds) {
    return {cdb, data, {}, timeoutSeconds};
  }
  static PassThroughRequest to_device(const Cdb& cdb, std::span<const uint8_t> data,
                                      uint32_t timeoutSeconds) {
    return {cdb, {}, data, timeoutSeconds};
  }
  static PassThroughRequest no_data(const Cdb& cdb, uint32_t timeoutSeconds) {
    return {cdb, {}, {}, timeoutSeconds};
  }

  // A request without data bytes carries none either way.
  Direction direction() const {
    if (!dataIn.empty()) return Direction::FromDevice;
    if (!dataOut.empty()) return Direction::ToDevice;
    return Direction::None;
  }
  size_t length() const { return dataIn.empty() ? dataOut.size() : dataIn.size(); }
};

// What a failed request's error means, where the backend can tell.
enum class Refusal : uint8_t { kOther, kBusy, kWriteProtected };

struct PassThroughStatus {
  bool ok = false;
  uint32_t errorCode = 0;  // the platform's error code when !ok
  Refusal refusal = Refusal::kOther;
};

// The emulator and Windows report Windows error numbers.
inline Refusal refusal_of_windows_error(uint32_t code) {
  constexpr uint32_t kErrorWriteProtect = 19;
  constexpr uint32_t kErrorBusy = 170;
  if (code == kErrorWriteProtect) return Refusal::kWriteProtected;
  if (code == kErrorBusy) return Refusal::kBusy;
  return Refusal::kOther;
}

class PassThrough {
 public:
  virtual ~PassThrough() = default;
  virtual PassThroughStatus send(const PassThroughRequest& request) = 0;
};

}  // namespace ufdk::platform
