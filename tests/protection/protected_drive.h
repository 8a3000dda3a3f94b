// A virtual drive with a private area, attached at E:, for the password tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protection/retry_limit.h"
#include "support/private_area.h"
#include "support/virtual_drive_fixture.h"
#include "transport/open_usb.h"

namespace ufdk::testing {

inline constexpr uint32_t kTotalSectors = 16384;
inline constexpr uint32_t kHiddenSectors = 1024;
inline constexpr uint32_t kPrivateSectors = 4096;
// 16384 - 1024 - 4096 = 11264 sectors; the three areas fill the drive exactly.
inline constexpr uint32_t kPublicSectors = kTotalSectors - kHiddenSectors - kPrivateSectors;

class ProtectedDrive : public VirtualDriveTest {
 protected:
  // The drive is attached first, because the private area is then set up through E:. Call this
  // before the helpers below, which work on drive_ or on E:.
  void make(emu::Family family, bool cipher = false) {
    auto o = options_for(family, kTotalSectors);
    o.hiddenSectors = kHiddenSectors;
    o.cipher = cipher;
    drive_ = attach('E', o);
    ASSERT_TRUE(drive_);
    ASSERT_TRUE(give_private_area('E', kPrivateSectors));
  }

  // Two layouts: hidden, public and private start at 0, 1024 and 12288; on the TV7140AA and
  // TV7101, public, private and hidden start at 0, 11264 and 15360.
  bool hidden_in_front() const {
    return drive_->family() != emu::Family::TV7140AA && drive_->family() != emu::Family::TV7101;
  }
  // Where the areas of data LUN 0 lie in the flash.
  uint32_t hidden_start() const { return hidden_in_front() ? 0 : kPublicSectors + kPrivateSectors; }
  uint32_t public_start() const { return hidden_in_front() ? kHiddenSectors : 0; }
  uint32_t private_start() const { return public_start() + kPublicSectors; }

  uint8_t tries_left() {
    auto handle = transport::OpenUsb('E');
    // A value no test expects, so a failed read that leaves it untouched is not taken for a count.
    uint8_t count = 0xEE;
    EXPECT_EQ(protection::ReadPasswordTriesLeft(handle, 0, count), 0u);
    return count;
  }
  void set_tries_left(uint8_t count) {
    auto handle = transport::OpenUsb('E');
    ASSERT_EQ(protection::WritePasswordTriesLeft(handle, 0, count), 0u);
  }
  std::vector<uint8_t> sector0() const { return drive_->read_ublock_sector(0); }
  std::vector<uint8_t> key_sector() const { return drive_->read_ublock_sector(2); }

  std::shared_ptr<emu::VirtualDrive> drive_;
};

// Keeps zero bytes inside the width, so a comparison can include the terminator. The range at +
// width must not pass the end of `bytes`.
inline std::string text_at(const std::vector<uint8_t>& bytes, size_t at, size_t width) {
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + width));
}

inline bool all_bytes(const std::vector<uint8_t>& bytes, uint8_t value) {
  for (uint8_t b : bytes)
    if (b != value) return false;
  // An empty read must not pass as an overwritten area.
  return !bytes.empty();
}

}  // namespace ufdk::testing
