// The key records a division leaves on a TV7122 with the cipher engine, held
// against OpenSSL and fsck.fat: every record is tried with the empty password
// and with every password the case set. A record that opens must not hold a
// protected private part's key, and each protected part deciphers to a sound
// FAT volume under its own password only.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "areas/drive_checks.h"
#include "common/byte_order.h"
#include "support/openssl_reference.h"
#include "support/private_area.h"
#include "support/virtual_drive_fixture.h"
#include "ufdk/ufdk.h"

namespace ufdk {
namespace {

constexpr uint32_t kHidden = 2048;
constexpr uint32_t kData = 100000;
constexpr uint32_t kCdrom = 4096;
constexpr size_t kSerialAt = 18;
constexpr size_t kSerialLength = 25;

using DataKey = std::array<uint8_t, 32>;

struct Lun {
  uint32_t total = 0;
  uint32_t priv = 0;
  const char* password = "";
};

struct Layout {
  const char* name;
  bool cdrom;
  Lun first;
  Lun second;
};

// A record that opened: its LUN index, the password and the data key it holds,
// laid out as the private-area engine takes it (half B, then half A, reversed).
struct Opened {
  uint8_t record;
  std::string password;
  DataKey key;
};

std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t at, size_t n) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(at),
          bytes.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

std::vector<Opened> records_that_open(const emu::VirtualDrive& drive,
                                      const std::vector<std::string>& passwords) {
  const auto sector0 = drive.read_ublock_sector(0);
  auto serial = slice(sector0, kSerialAt, kSerialLength);
  serial.erase(std::find(serial.begin(), serial.end(), uint8_t{0}), serial.end());
  const auto digest = testing::openssl_md5(serial);
  const auto keys = drive.read_ublock_sector(2);
  std::vector<Opened> opened;
  for (uint8_t r = 0; r < 3; ++r) {
    const size_t at = 3 + 80 * size_t{r};
    for (const auto& password : passwords) {
      std::array<uint8_t, 16> passwordKey{};
      std::copy_n(password.begin(), std::min<size_t>(password.size(), 16), passwordKey.begin());
      const auto check = testing::openssl_aes_ecb(passwordKey, slice(keys, at + 64, 16), false);
      if (!std::equal(check.begin(), check.end(), digest.begin())) continue;
      const auto a = testing::openssl_aes_ecb(passwordKey, slice(keys, at, 16), false);
      const auto b = testing::openssl_aes_ecb(passwordKey, slice(keys, at + 16, 16), false);
      Opened o{r, password, {}};
      for (size_t j = 0; j < 16; ++j) {
        o.key[15 - j] = b[j];
        o.key[31 - j] = a[j];
      }
      opened.push_back(o);
    }
  }
  return opened;
}

class KeyRecords : public testing::VirtualDriveTest {
 protected:
  // The private area at flash sector `at` deciphered under `key`.
  static std::vector<uint8_t> deciphered(const emu::VirtualDrive& drive, uint32_t at,
                                         uint32_t sectors, const DataKey& key) {
    return testing::openssl_plain_form(drive.read_flash(at, sectors), key);
  }
  // fsck.fat over the volume of the deciphered area.
  bool sound_volume(const std::vector<uint8_t>& area) {
    if (area.size() < 512 || area[510] != 0x55 || area[511] != 0xAA) return false;
    const uint32_t start = load_le32(area, 446 + 8);
    const uint32_t sectors = load_le32(area, 446 + 12);
    if (uint64_t{start} + sectors > area.size() / 512) return false;
    const auto file = temp_.file("private.img");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(area.data()) + size_t{start} * 512,
               static_cast<std::streamsize>(size_t{sectors} * 512));
    return testing::shell("fsck.fat -n '" + file.string() + "' >/dev/null 2>&1; echo $?") == "0\n";
  }
};

TEST_F(KeyRecords, NoRecordThatOpensWithoutItsPasswordHoldsAProtectedPartsKey) {
  const std::vector<Layout> layouts = {
      {"one LUN", false, {kData, 25000, "pw-a"}, {}},
      {"two LUNs, LUN 0 private", false, {kData / 2, 20000, "pw-a"}, {kData / 2, 0, ""}},
      {"two LUNs, both private", false, {kData / 2, 20000, "pw-a"}, {kData / 2, 20000, "pw-b"}},
      {"a second record alone", false, {0, 0, ""}, {kData, 25000, "pw-b"}},
      {"CD-ROM, one LUN", true, {kData, 25000, "pw-a"}, {}},
      {"CD-ROM, two LUNs, LUN 0 private", true, {kData / 2, 20000, "pw-a"}, {kData / 2, 0, ""}},
      {"CD-ROM, two LUNs, both private",
       true,
       {kData / 2, 20000, "pw-a"},
       {kData / 2, 20000, "pw-b"}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    auto o = options_for(emu::Family::TV7122, kHidden + kData + (layout.cdrom ? kCdrom : 0));
    o.hiddenSectors = kHidden;
    o.cdromSectors = layout.cdrom ? kCdrom : 0;
    o.cipher = true;
    auto drive = attach('E', o, std::string(layout.name) + ".img");
    ASSERT_TRUE(drive);
    const char letter = layout.cdrom ? 'F' : 'E';
    const auto first = testing::partition(layout.first.total, layout.first.priv,
                                          layout.first.password, "hint", "ONE");
    const auto second = testing::partition(layout.second.total, layout.second.priv,
                                           layout.second.password, "hint", "TWO");
    // A second division over the first: the records the first one wrote
    // must not leak into the second's either.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, letter), 1);
      const std::vector<std::string> passwords = {"", layout.first.password,
                                                  layout.second.password};
      const auto opened = records_that_open(*drive, passwords);
      const testing::StoredBlock stored(*drive);
      uint8_t lun = layout.cdrom ? 1 : 0;
      for (const Lun* part : {&layout.first, &layout.second}) {
        if (part->total == 0) continue;
        const uint8_t index = lun++;
        if (part->priv == 0) continue;
        const auto record = stored.record(index);
        const uint32_t at = record.start() + record.public_size();
        const auto own = std::ranges::find_if(opened, [&](const Opened& x) {
          return x.record == index && x.password == part->password;
        });
        ASSERT_NE(own, opened.end()) << "LUN " << int{index} << " does not open with its password";
        EXPECT_TRUE(sound_volume(deciphered(*drive, at, part->priv, own->key)))
            << "LUN " << int{index};
        for (const Opened& other : opened) {
          if (&other == &*own) continue;
          EXPECT_NE(other.key, own->key)
              << "record " << int{other.record} << " under \"" << other.password << "\" holds LUN "
              << int{index} << "'s key";
          const auto head = deciphered(*drive, at, 1, other.key);
          EXPECT_FALSE(head[510] == 0x55 && head[511] == 0xAA)
              << "LUN " << int{index} << " deciphers under record " << int{other.record};
        }
      }
      // The formatting key is not left in controller memory.
      const auto memory = drive->read_memory(0x8010, 32);
      EXPECT_TRUE(std::ranges::all_of(memory, [](uint8_t b) { return b == 0; }));
    }
    for (char l : attached_) UFDK_DetachDrive(l);
    attached_.clear();
  }
}

TEST_F(KeyRecords, NewPrivateAreasReadBackThroughTheirPassword) {
  auto o = options_for(emu::Family::TV7122, kHidden + kData);
  o.hiddenSectors = kHidden;
  o.cipher = true;
  ASSERT_TRUE(attach('E', o));
  // One private area below 16 MB (the fixed writers), one above (aligned).
  for (const uint32_t privateSectors : {20000u, 40000u}) {
    const auto first = testing::partition(60000, privateSectors, "pw", "", "KEYS");
    const auto second = testing::partition(40000, 0, "", "", "KEYS");
    ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'E'), 1);
    EXPECT_EQ(UFDK_LoginPrivateArea('E', ""), 0) << privateSectors;
    ASSERT_EQ(UFDK_LoginPrivateArea('E', "pw"), 1) << privateSectors;
    // The shown volume reads: it was written under the key the password unwraps.
    char label[12] = {};
    char fileSystem[8] = {};
    EXPECT_EQ(UFDK_GetVolumeInfo('E', label, sizeof label, fileSystem, sizeof fileSystem), 1);
    ASSERT_EQ(UFDK_LogoutPrivateArea('E'), 1);
  }
}

}  // namespace
}  // namespace ufdk
