// The pass-through seam: one request is a 10-byte CDB, a direction, the
// caller's buffer and a timeout. Only the command functions send requests, and
// they judge success from `ok` alone (status and sense are never examined).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ufdk::transport {

enum class Direction : uint8_t { FromDevice, ToDevice, None };

using Cdb = std::array<uint8_t, 10>;

struct PassThroughRequest {
  Cdb cdb{};
  Direction direction = Direction::None;
  std::span<uint8_t> buffer;  // empty for Direction::None
  uint32_t timeoutSeconds = 2;
};

struct PassThroughStatus {
  bool ok = false;
  uint32_t errorCode = 0;  // the platform's error code when !ok
};

class PassThrough {
 public:
  virtual ~PassThrough() = default;
  virtual PassThroughStatus send(const PassThroughRequest& request) = 0;
};

}  // namespace ufdk::transport
