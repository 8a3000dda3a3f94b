// The configuration block of every family as the controller serves it, and
// the USB 1 raw-flash page scan, decoded by the controller layer's readers and
// written back.
// Input: family, options, configuration sectors 0 and 2, the LUN status, the
// visible capacity, then 32-byte windows of controller memory (a big-endian
// address and 30 bytes). With option bit 0 the block is reached through raw
// flash: the geometry comes from memory, and bits 2..7 give how many pages of
// the block hold copies of the input sectors.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "common/byte_order.h"
#include "common/process_state.h"
#include "controller/area_access.h"
#include "controller/capacity.h"
#include "controller/flash_geometry.h"
#include "controller/hidden_sectors.h"
#include "controller/status.h"
#include "controller/ublock.h"
#include "format/format_disk.h"
#include "support/fake_controller.h"
#include "transport/commands.h"
#include "transport/families.h"

namespace {

using namespace ufdk;
using testing::FakeController;
using testing::Sector;

constexpr std::array<uint32_t, 5> kFamilies = {testing::kFwTv7140aa, testing::kFwTv7140ab,
                                               testing::kFwTv7122, testing::kFwTv7126,
                                               testing::kFwTv7101};
constexpr size_t kFixedPart = 2 + 512 + 512 + 8 + 4;

Sector sector_from(std::span<const uint8_t> bytes) {
  Sector s{};
  std::copy_n(bytes.begin(), s.size(), s.begin());
  return s;
}

void load_memory(FakeController& fake, std::span<const uint8_t> windows) {
  for (size_t at = 0; at + 32 <= windows.size(); at += 32) {
    const uint16_t address = load_be16(windows, at);
    for (size_t k = 0; k < 30; ++k) fake.memory[(address + k) & 0xFFFF] = windows[at + 2 + k];
  }
}

// The fake erases sector by sector: blocks beyond this make each input slow
// without reaching other code.
constexpr uint32_t kLargestFakeBlock = 4096;

// Copies of the block in the first pages of block u0, as the page scan finds
// them; false when the fake cannot serve the geometry quickly.
bool program_raw_pages(FakeController& fake, uint32_t pages, const Sector& main,
                       const Sector& key) {
  transport::DeviceHandle probe = fake.handle();
  const auto geometry = controller::ReadFlashGeometry(probe);
  if (!geometry || !geometry->plausible()) return true;
  if (geometry->sectors_per_block() > kLargestFakeBlock) return false;
  fake.sectorsPerPage = geometry->sectors_per_page();
  fake.sectorsPerBlock = geometry->sectors_per_block();
  pages = std::min(pages, geometry->pages_per_block());
  for (uint32_t p = 0; p < pages; ++p) {
    fake.program_page(geometry->u0, p, 0);
    const uint32_t first = geometry->first_sector_of_page(geometry->u0, p);
    fake.flash[first + controller::sector_in_page(controller::resolve_ublock_index(0))] = main;
    fake.flash[first + controller::sector_in_page(controller::resolve_ublock_index(2))] = key;
  }
  return true;
}

void read_everything(transport::DeviceHandle& handle) {
  controller::UBlockBuffer block{};
  controller::ReadUBlock(handle, block, controller::kMainSectorIndex);
  controller::ReadUBlock(handle, block, controller::kKeySectorIndex);
  controller::ReadTotalCapacity(handle);
  controller::_UFDReadHiddenCapacity(handle);
  controller::ReadCDROMCapacity(handle);
  controller::ReadLUN0Capacity(handle);
  controller::_UFD_ReadLUN1Capacity(handle);
  controller::GetActiveLun(handle);
  controller::IsPrivateArea(handle);
  controller::IsWriteProtect(handle);
  controller::IsAESEnable(handle);
  uint8_t cdrom = 0;
  controller::IsCDROM(handle, &cdrom);
  for (uint8_t lun = 0; lun < 4; ++lun) {
    controller::ReadPublicCapacity(handle, lun);
    controller::ReadPrivateCapacity(handle, lun);
    controller::IsCDROM(handle, lun);
    controller::IsPasswordSet(handle, lun);
    format::private_area_bounds(handle, lun);
  }
  std::array<uint8_t, 2 * 512> sectors{};
  controller::ReadHiddenAreaSectors(handle, sectors, 0, 2);
  controller::USBReadPublicData(handle, sectors, 0, 2, 0);
  controller::USBReadPrivateData(handle, sectors, 0, 2, 0);
  // The write path's own scan for the current page, and the block change.
  controller::ReadUBlock(handle, block, controller::kMainSectorIndex);
  controller::WriteUBlock(handle, block, controller::kMainSectorIndex);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kFixedPart) return 0;
  const std::span<const uint8_t> input(data, size);
  const uint32_t fw = kFamilies[input[0] % kFamilies.size()];
  const uint8_t options = input[1];
  FakeController fake(fw);
  FWVersion() = fw;
  UBlockUnit() = identify_family(fw, ChipFamilyMask)->ublockUnit;
  const Sector main = sector_from(input.subspan(2, 512));
  const Sector key = sector_from(input.subspan(2 + 512, 512));
  fake.main_sector(UBlockUnit()) = main;
  fake.ublock[2] = key;
  std::copy_n(input.begin() + 2 + 1024, 8, fake.lunStatus.begin());
  fake.visibleCapacity = load_le32(input, 2 + 1024 + 8);
  load_memory(fake, input.subspan(kFixedPart));
  if ((options & 1) != 0) {
    const uint16_t usb = (fw >> 16) == 0x2807 ? 0x8000 : 0x4000;
    fake.memory[usb + 14] |= 0x10;
    if (!program_raw_pages(fake, options >> 2, main, key)) return 0;
  }
  transport::DeviceHandle handle = fake.handle();
  read_everything(handle);
  return 0;
}
