// Virtual drives for the format exports: a data LUN whose public or private
// area has a chosen size, a small labelled volume the exports find as the
// drive's current label, and where an area lies in the drive's flash.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "common/byte_order.h"
#include "common/process_state.h"
#include "controller/ublock.h"
#include "controller/ublock_layout.h"
#include "format/fixed_writers.h"
#include "format/lun_area.h"
#include "support/private_area.h"
#include "support/virtual_drive_fixture.h"
#include "transport/open_usb.h"
#include "ufdk_emu/virtual_drive.h"

namespace ufdk::testing {

inline constexpr emu::Family kAllFamilies[] = {emu::Family::TV7140AA, emu::Family::TV7140AB,
                                               emu::Family::TV7122, emu::Family::TV7126,
                                               emu::Family::TV7101};
inline constexpr uint32_t kHiddenSectors = 4096;

inline bool has_lun_records(emu::Family f) {
  return f == emu::Family::TV7140AB || f == emu::Family::TV7122 || f == emu::Family::TV7126;
}

// The first flash sector of LUN 0's public or private area.
inline uint32_t area_flash_start(const emu::VirtualDrive& drive, bool privateArea) {
  const emu::LunInfo lun = drive.luns().at(0);
  if (!privateArea) return lun.start;
  if (has_lun_records(drive.family())) return lun.start + lun.publicSectors;
  const auto bytes = drive.read_ublock_sector(0);
  std::array<uint8_t, 512> block{};
  std::copy_n(bytes.begin(), block.size(), block.begin());
  return *controller::ConstUBlockSector(block, drive.fw_version()).private_start(0);
}

// A small FAT16 volume with `label` at the start of the public area, so that
// the host reports that label for the letter.
inline bool put_labelled_volume(char letter, const std::string& label) {
  auto handle = transport::OpenUsb(letter);
  if (!handle) return false;
  return format::SetupVolume(handle, 0, 1, label, 20480, 0, 0) == 0;
}

}  // namespace ufdk::testing
