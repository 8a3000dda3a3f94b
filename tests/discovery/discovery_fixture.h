// Emulated devices laid out as the scan examples have them: one device with a
// writable disk and its CD-ROM (disk record first), another write-protected.
#pragma once

#include <algorithm>
#include <array>
#include <string>

#include "controller/ublock.h"
#include "support/virtual_drive_fixture.h"
#include "transport/commands.h"
#include "transport/open_usb.h"

namespace ufdk::testing {

class DiscoveryTest : public VirtualDriveTest {
 protected:
  static emu::CreateOptions device(emu::Family family, const std::string& serial,
                                   uint32_t cdromSectors = 0, bool writeProtect = false) {
    emu::CreateOptions o = options_for(family);
    o.serial = serial;
    o.cdromSectors = cdromSectors;
    o.writeProtect = writeProtect;
    return o;
  }

  // A TV7122 device showing its disk at `letter` and its CD-ROM at the next
  // letter. The factory puts the CD-ROM record first, so the two records of
  // the block are swapped and the controller reloads it.
  std::shared_ptr<emu::VirtualDrive> attach_disk_and_cdrom(char letter, const std::string& serial,
                                                           bool writeProtect = false) {
    auto drive = attach(letter, device(emu::Family::TV7122, serial, 2048, writeProtect));
    transport::DeviceHandle handle = transport::OpenUsb(letter);
    EXPECT_TRUE(handle);
    std::array<uint8_t, 512> block{};
    EXPECT_TRUE(controller::ReadUBlock(handle, block, controller::kMainSectorIndex));
    constexpr size_t kTable = 60, kRecord = 13;
    std::swap_ranges(block.begin() + kTable, block.begin() + kTable + kRecord,
                     block.begin() + kTable + kRecord);
    EXPECT_TRUE(controller::WriteUBlock(handle, block, controller::kMainSectorIndex));
    EXPECT_TRUE(transport::ReloadUBlock(handle));
    const auto luns = drive->luns();
    EXPECT_TRUE(luns.size() == 2 && !luns[0].cdrom && luns[1].cdrom);
    return drive;
  }

  // The F/G/K example: F disk and G CD-ROM of one device, K write-protected.
  void attach_example() {
    attach_disk_and_cdrom('F', "SERIALFG");
    attach('K', device(emu::Family::TV7126, "SERIALK", 0, true));
  }
};

}  // namespace ufdk::testing
