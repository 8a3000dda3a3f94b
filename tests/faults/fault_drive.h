// A small drive as users have it before a call: a store holding one file in
// the hidden area, a data LUN with a private part under a password, and on
// the families with LUN records a CD-ROM in record 0 holding an image. With
// the regions of the flash each area takes, and digests to tell "unchanged".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/virtual_drive_fixture.h"
#include "ufdk/ufdk.h"
#include "ufdk_emu/virtual_drive.h"

namespace ufdk::testing {

inline constexpr uint32_t kFaultHidden = 1024;
inline constexpr uint32_t kFaultCdrom = 512;
inline constexpr uint32_t kFaultData = 4096;
inline constexpr uint32_t kFaultPrivate = 1024;
inline constexpr uint32_t kFaultStore = 128;
inline constexpr char kFaultPassword[] = "pw0";
inline constexpr char kKeptName[] = "kept";

inline bool keeps_lun_records(emu::Family f) {
  return f == emu::Family::TV7140AB || f == emu::Family::TV7122 || f == emu::Family::TV7126;
}

inline std::vector<uint8_t> seeded_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(gen());
  return bytes;
}

inline void write_host_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_host_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct FlashRegion {
  uint32_t first = 0;
  uint32_t count = 0;
};

// Where the loaded layout puts each area.
struct AreaRegions {
  FlashRegion hidden, cdrom, publicArea, privateArea;
};

inline AreaRegions regions_of(const emu::VirtualDrive& drive) {
  AreaRegions r;
  const auto luns = drive.luns();
  for (const auto& lun : luns) {
    if (lun.cdrom) {
      r.cdrom = {lun.start, lun.publicSectors};
    } else if (r.publicArea.count == 0) {
      r.publicArea = {lun.start, lun.publicSectors};
      r.privateArea = {lun.start + lun.publicSectors, lun.privateSectors};
    }
  }
  if (keeps_lun_records(drive.family())) {
    r.hidden = {0, kFaultHidden};
  } else {
    const uint32_t used = r.publicArea.count + r.privateArea.count;
    r.hidden = {used, drive.total_sectors() - used};
  }
  return r;
}

inline std::vector<uint8_t> bytes_of(const emu::VirtualDrive& drive, FlashRegion region) {
  return region.count == 0 ? std::vector<uint8_t>{} : drive.read_flash(region.first, region.count);
}

class FaultDriveTest : public VirtualDriveTest {
 protected:
  // The letter of the data LUN (behind the CD-ROM's where there is one).
  char data_letter() const { return cdrom_ ? 'F' : 'E'; }

  void make_drive(emu::Family family) {
    cdrom_ = keeps_lun_records(family);
    auto o = options_for(family, kFaultHidden + (cdrom_ ? kFaultCdrom : 0) + kFaultData);
    o.hiddenSectors = kFaultHidden;
    o.cdromSectors = cdrom_ ? kFaultCdrom : 0;
    drive_ = attach('E', o);
    ASSERT_TRUE(drive_);
    UFDK_RemovablePartition first{}, second{};
    first.TotalSectors = kFaultData;
    first.PrivateSectors = kFaultPrivate;
    std::strcpy(first.PasswordText, kFaultPassword);
    std::strcpy(first.HintText, "hint");
    std::strcpy(first.VolumeLabel, "DATA");
    ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, data_letter()), 1);
    ASSERT_EQ(UFDK_InitHidden(kFaultStore, data_letter()), 1);
    kept_ = seeded_bytes(3000, 1);
    write_host_file(temp_.file("kept"), kept_);
    ASSERT_EQ(
        UFDK_WriteDataToHidden(temp_.file("kept").c_str(), kKeptName, 1, data_letter(), nullptr),
        1u);
    if (cdrom_) {
      write_host_file(temp_.file("old.iso"), seeded_bytes(16 * 512, 2));
      ASSERT_EQ(UFDK_WriteToCDROM(temp_.file("old.iso").c_str(), 0, 'E'), 1);
    }
  }

  // The stored file `name` as the library reads it back; empty when it cannot.
  std::optional<std::vector<uint8_t>> stored(const char* name) {
    const auto back = temp_.file("back");
    std::filesystem::remove(back);
    if (UFDK_ReadDataFromHidden(back.c_str(), name, 1, data_letter(), nullptr) != 1)
      return std::nullopt;
    return read_host_file(back);
  }

  bool cdrom_ = false;
  std::vector<uint8_t> kept_;
  std::shared_ptr<emu::VirtualDrive> drive_;
};

}  // namespace ufdk::testing
