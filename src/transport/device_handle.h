// One open drive: valid from OpenUsb to the close at the end of one exported
// call (or until the configuration reload closes it).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "common/secure_wipe.h"
#include "platform/host.h"
#include "platform/pass_through.h"

namespace ufdk::transport {

// The seam's types, as the command functions name them.
using platform::Cdb;
using platform::Direction;
using platform::PassThrough;
using platform::PassThroughRequest;
using platform::PassThroughStatus;

// The configuration sectors one handle has read, kept for the rest of its
// call so that a call's steps do not ask the drive for the same sector again.
// Only a command that writes to the device can change them, so every such
// command but a data transfer forgets them all (before it is sent: a failed
// write may still have changed something). A sector is kept from its second
// read on: most calls read one sector once, and pay for no copy (nor its
// wipe). They may hold plain passwords: wiped when forgotten and with the
// handle.
class UBlockMemo {
 public:
  UBlockMemo() = default;
  UBlockMemo(const UBlockMemo&) = delete;
  UBlockMemo& operator=(const UBlockMemo&) = delete;
  UBlockMemo(UBlockMemo&& other) noexcept { take(other); }
  UBlockMemo& operator=(UBlockMemo&& other) noexcept {
    if (this != &other) {
      forget();
      take(other);
    }
    return *this;
  }
  ~UBlockMemo() { forget(); }

  bool recall(uint8_t index, std::span<uint8_t, 512> out) const {
    for (const Slot& slot : slots_) {
      if (!slot.held || slot.index != index) continue;
      std::copy(slot.bytes.begin(), slot.bytes.end(), out.begin());
      return true;
    }
    return false;
  }
  void remember(uint8_t index, std::span<const uint8_t, 512> sector) {
    if (!read_before(index) && !atOnce_) return;
    Slot& slot = slots_[0].held && slots_[0].index != index ? slots_[1] : slots_[0];
    std::copy(sector.begin(), sector.end(), slot.bytes.begin());
    slot.index = index;
    slot.held = true;
  }
  // For a call whose steps are known to read a sector more than once.
  void keep_at_once() { atOnce_ = true; }
  void forget() {
    for (Slot& slot : slots_) {
      if (!slot.held) continue;
      secure_wipe(slot.bytes);
      slot.held = false;
    }
  }

 private:
  // Notes the index; true when it had been read before in this call.
  bool read_before(uint8_t index) {
    const auto mark = static_cast<uint16_t>(index + 1);
    for (uint16_t& seen : seen_) {
      if (seen == mark) return true;
      if (seen != 0) continue;
      seen = mark;
      return false;
    }
    return true;  // a fifth index: kept at once
  }

  // Storage is neither zeroed nor wiped while it holds nothing.
  struct Slot {
    bool held = false;
    uint8_t index = 0;
    std::array<uint8_t, 512> bytes;
  };
  void take(UBlockMemo& other) {
    seen_ = other.seen_;
    atOnce_ = other.atOnce_;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!other.slots_[i].held) continue;
      slots_[i] = other.slots_[i];
    }
    other.forget();
  }
  std::array<Slot, 2> slots_;
  std::array<uint16_t, 4> seen_{};  // index + 1 of the sectors read, 0: none
  bool atOnce_ = false;
};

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
    if (!leaves_configuration(request)) memo_.forget();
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
  // The memo of a drive opened for an exported call (OpenUsb); handles made
  // otherwise (tests that change the device between steps) keep none.
  UBlockMemo* ublock_memo() { return remembers_ ? &memo_ : nullptr; }
  void remember_ublock_sectors() { remembers_ = true; }
  // A call that reads the main sector in several steps keeps it from the first.
  void remember_ublock_sectors_at_once() {
    if (remembers_) memo_.keep_at_once();
  }

  static constexpr uint32_t kInvalidHandleError = 6;
  static constexpr uint8_t kSynchronizeCache10 = 0x35;

 private:
  // Reads, the data writes (vendor 0xD8 0x08, WRITE(10)), which reach only
  // the areas' sectors, and SYNCHRONIZE CACHE, which only lands them.
  static bool leaves_configuration(const PassThroughRequest& request) {
    if (request.direction() == Direction::FromDevice) return true;
    const Cdb& cdb = request.cdb;
    if (cdb[0] == kSynchronizeCache10 && request.direction() == Direction::None) return true;
    return request.direction() == Direction::ToDevice &&
           (cdb[0] == 0x2A || (cdb[0] == 0xD8 && cdb[1] == 0x08));
  }

  std::unique_ptr<PassThrough> device_;
  UBlockMemo memo_;
  bool remembers_ = false;
  platform::Host* host_ = nullptr;
  char letter_ = 0;
  uint32_t lastError_ = 0;
};

}  // namespace ufdk::transport
