// The removable-drive partitions on a TV7122 with the cipher engine: LUN 1's
// key record gets LUN 0's wrapped blocks, the data key unwrapped under the
// empty password goes to memory, and the new private areas read back
// through that key.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "areas/drive_checks.h"
#include "controller/area_access.h"
#include "controller/ublock.h"
#include "protection/password.h"
#include "support/virtual_drive_fixture.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace ufdk {
namespace {

// Divides a virtual TV7122 with the cipher engine on, then checks the key records and the private
// area. One test plants a known pattern in block sector 2, divides, and compares both key records
// with each other and with the key bytes in the drive's memory. The other divides with a password,
// logs in by CheckPassword and reads the private area's boot sectors, whose end marks appear when
// the area was written under the key that login loads.
constexpr uint32_t kHidden = 2048;
constexpr uint32_t kData = 100000;
constexpr size_t kRecord0 = 3;
// Records lie 80 bytes apart in block sector 2, so LUN 0's 32 wrapped bytes are at 3 to 34 and LUN
// 1's at 83 to 114.
constexpr size_t kRecord1 = 3 + 80;

using Block16 = std::array<uint8_t, 16>;

Block16 aes128_decipher_with_zero_key(const uint8_t* in) {
  const std::array<uint8_t, 16> key{};
  Block16 out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // With padding on, the update would hold back the last block for a final call that is not made,
  // and out would stay zero.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out.data(), &n, in, 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

UFDK_RemovablePartition partition(uint32_t total, uint32_t priv, const char* password) {
  return testing::partition(total, priv, password, "", "KEYS");
}

class CipherDrive : public testing::VirtualDriveTest {
 protected:
  void SetUp() override {
    auto o = options_for(emu::Family::TV7122, kHidden + kData);
    o.hiddenSectors = kHidden;
    o.cipher = true;
    drive_ = attach('E', o);
    ASSERT_TRUE(drive_);
  }
  std::shared_ptr<emu::VirtualDrive> drive_;
};

TEST_F(CipherDrive, Lun1StartsWithLun0sWrappedKey) {
  {
    auto handle = transport::OpenUsb('E');
    controller::UBlockBuffer keys{};
    ASSERT_TRUE(controller::ReadUBlock(handle, keys, 2));
    // The 32 values all differ (0x30 first, 0xA0 at the second block, wrapping round to 0x09 at
    // the end), so swapped halves or a shifted copy would show.
    for (size_t i = 0; i < 32; ++i) keys[kRecord0 + i] = static_cast<uint8_t>(0x30 + 7 * i);
    ASSERT_TRUE(controller::WriteUBlock(handle, keys, 2));
  }
  const auto first = partition(60000, 0, "");
  const auto second = partition(40000, 0, "");
  ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'E'), 1);

  const auto keys = drive_->read_ublock_sector(2);
  EXPECT_TRUE(
      std::equal(keys.begin() + kRecord0, keys.begin() + kRecord0 + 32, keys.begin() + kRecord1));
  const Block16 a = aes128_decipher_with_zero_key(keys.data() + kRecord0);
  const Block16 b = aes128_decipher_with_zero_key(keys.data() + kRecord0 + 16);
  const auto memory = drive_->read_memory(0x8010, 32);
  for (size_t j = 0; j < 16; ++j) {
    // Both blocks lie in memory last byte first, the first one in the upper half: a[0] is at
    // 0x802F, a[15] at 0x8020 and b[0] at 0x801F.
    EXPECT_EQ(memory[0x1F - j], a[j]) << "A " << j;
    EXPECT_EQ(memory[0x0F - j], b[j]) << "B " << j;
  }
  EXPECT_EQ(drive_->read_memory(0x01DB, 1)[0], 0);  // the key is not marked loaded
}

TEST_F(CipherDrive, NewPrivateAreasReadBackThroughTheirPassword) {
  // One private area below 16 MB (the fixed writers), one above (aligned).
  for (const uint32_t privateSectors : {20000u, 40000u}) {
    const auto first = partition(60000, privateSectors, "pw");
    const auto second = partition(40000, 0, "");
    ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'E'), 1);
    auto handle = transport::OpenUsb('E');
    ASSERT_TRUE(protection::CheckPassword(handle, "pw", 0));  // loads the data key
    controller::UBlockBuffer mbr{};
    ASSERT_TRUE(controller::USBReadPrivateData(handle, mbr, 0, 1, 0));
    EXPECT_EQ(mbr[510], 0x55) << privateSectors;
    EXPECT_EQ(mbr[511], 0xAA) << privateSectors;
    controller::UBlockBuffer boot{};
    // Bytes 446 + 8 hold the first partition's start, counted from the private area's own first
    // sector, so it can be passed on as it is.
    ASSERT_TRUE(controller::USBReadPrivateData(handle, boot, load_le32(mbr, 446 + 8), 1, 0));
    EXPECT_EQ(boot[510], 0x55) << privateSectors;
  }
}

}  // namespace
}  // namespace ufdk
