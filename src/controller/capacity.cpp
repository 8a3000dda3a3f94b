#include "controller/capacity.h"

#include <array>
#include <optional>

#include "common/byte_order.h"
#include "common/process_state.h"
#include "common/trace.h"
#include "controller/lun_memory.h"
#include "controller/status.h"
#include "controller/ublock.h"
#include "controller/ublock_layout.h"
#include "transport/commands.h"
#include "transport/families.h"

namespace ufdk::controller {
namespace {

using transport::DeviceHandle;

// Big-endian 32-bit sizes in controller memory.
using MemoryValue = memory_map::PageValue;
using memory_map::kTotalSize;
using memory_map::kTotalSizeTv7101;
using memory_map::kTotalSizeTv7126;
// Size of the area not shown; per LUN 14 bytes further on where there are LUNs.
constexpr MemoryValue kHiddenSideAa = memory_map::tv7140aa::kNotShownSize;
constexpr MemoryValue kHiddenSideAb = memory_map::tv7140ab::kNotShownSize;
constexpr MemoryValue kHiddenSideLuns = memory_map::lun_records::kNotShownSize;

// An empty result compares unequal to each ChipFamily, so unknown firmware drops through the
// family tests to the final return of 0.
std::optional<ChipFamily> family() {
  return family_of(FWVersion());
}

// Fetches a whole 512-byte page for one value. Failure is nullopt and not 0, so that callers can
// trace it apart from a stored size of 0.
std::optional<uint32_t> read_memory_value(DeviceHandle& handle, MemoryValue at,
                                          uint16_t extra = 0) {
  std::array<uint8_t, 512> memory{};
  if (!transport::ReadMemory(handle, at.page, memory)) return std::nullopt;
  return load_be32(memory, size_t{at.offset} + extra);
}

uint32_t record_total(const std::optional<ConstLunRecord>& record) {
  return record ? record->public_size() + record->private_size() : 0;
}

// The memory source of the size of the area not shown, for LUN i.
std::optional<MemoryValue> other_side_source(std::optional<ChipFamily> f, uint8_t lunIndex,
                                             uint16_t& extra) {
  // 14 bytes per LUN, so LUN 2 gives 28. The caller has already limited lunIndex to below
  // kLunRecordCount.
  extra = static_cast<uint16_t>(memory_map::kLunStride * lunIndex);
  if (f == ChipFamily::TV7140AA) {
    // Chip AA has a single field, so the LUN offset is dropped.
    extra = 0;
    return kHiddenSideAa;
  }
  if (f == ChipFamily::TV7140AB) return kHiddenSideAb;
  if (f == ChipFamily::TV7122 || f == ChipFamily::TV7126) return kHiddenSideLuns;
  return std::nullopt;
}

// The size kept elsewhere while the other area is shown: memory, or the
// TV7101's block fields.
uint32_t other_side_capacity(DeviceHandle& handle, uint8_t lunIndex, const char* operation,
                             uint32_t (*tv7101Field)(const ConstUBlockSector&)) {
  const auto f = family();
  // The TV7101 takes this size from the block, through the field the caller passes in, and
  // lunIndex plays no part.
  if (f == ChipFamily::TV7101) {
    UBlockBuffer block{};
    if (!ReadUBlock(handle, block, kMainSectorIndex)) {
      DbgTrace("%s: ReadUBlock fail\n", operation);
      return 0;
    }
    return tv7101Field(ConstUBlockSector(block, FWVersion()));
  }
  // Only three LUNs have a size in memory; 0xFF from GetActiveLun is none of them.
  if (lunIndex >= kLunRecordCount) return 0;
  uint16_t extra = 0;
  const auto source = other_side_source(f, lunIndex, extra);
  if (!source) return 0;
  const auto value = read_memory_value(handle, *source, extra);
  if (!value) {
    DbgTrace("%s: ReadMemory fail\n", operation);
    return 0;
  }
  return *value;
}

}  // namespace

uint32_t ReadTotalCapacity(DeviceHandle& handle) {
  std::array<uint8_t, 512> memory{};
  // One page serves four families; the TV7126 differs just in the offset used. The TV7101 needs a
  // second read from its own location.
  if (!transport::ReadMemory(handle, kTotalSize.page, memory)) {
    DbgTrace("ReadTotalCapacity: ReadMemory fail\n");
    return 0;
  }
  const auto f = family();
  if (f == ChipFamily::TV7140AA || f == ChipFamily::TV7140AB || f == ChipFamily::TV7122)
    return load_be32(memory, kTotalSize.offset);
  if (f == ChipFamily::TV7126) return load_be32(memory, kTotalSizeTv7126.offset);
  if (f == ChipFamily::TV7101) {
    const auto total = read_memory_value(handle, kTotalSizeTv7101);
    if (!total) DbgTrace("ReadTotalCapacity: ReadMemory fail\n");
    return total.value_or(0);
  }
  return 0;
}

uint32_t _UFDReadHiddenCapacity(DeviceHandle& handle) {
  UBlockBuffer block{};
  if (!ReadMainSector(handle, block, "_UFDReadHiddenCapacity: ReadUBlock fail\n")) return 0;
  return hidden_capacity_of(handle, ConstUBlockSector(block, FWVersion()));
}

uint32_t hidden_capacity_of(DeviceHandle& handle, const ConstUBlockSector& sector) {
  return checked_hidden_capacity_of(handle, sector).value_or(0);
}

std::optional<uint32_t> checked_hidden_capacity_of(DeviceHandle& handle,
                                                   const ConstUBlockSector& sector) {
  const auto f = family();
  if (f == ChipFamily::TV7140AA || f == ChipFamily::TV7101) {
    const auto total =
        read_memory_value(handle, f == ChipFamily::TV7140AA ? kTotalSize : kTotalSizeTv7101);
    if (!total) {
      DbgTrace("_UFDReadHiddenCapacity: ReadMemory fail\n");
      return std::nullopt;
    }
    // Sizes the flash cannot hold would wrap to a huge hidden area.
    const uint64_t shown = uint64_t{sector.public_size()} + sector.private_size();
    if (shown > *total) {
      DbgTrace("_UFDReadHiddenCapacity: areas larger than the flash\n");
      return std::nullopt;
    }
    return *total - static_cast<uint32_t>(shown);
  }
  if (f == ChipFamily::TV7140AB) {
    const uint8_t first = sector.lun_record(0)->cdrom_record() ? 1 : 0;
    return sector.lun_record(first)->start();
  }
  if (f == ChipFamily::TV7122 || f == ChipFamily::TV7126) {
    const bool behindCdrom = sector.lun_count() != 1 && sector.lun_record(0)->cdrom_record();
    return sector.lun_record(behindCdrom ? 1 : 0)->start();
  }
  return 0;
}

uint32_t ReadCDROMCapacity(DeviceHandle& handle) {
  UBlockBuffer block{};
  // The CD-ROM size has always been reported under the hidden-capacity name.
  if (!ReadMainSector(handle, block, "_UFDReadHiddenCapacity: ReadUBlock fail\n")) return 0;
  return cdrom_capacity_of(ConstUBlockSector(block, FWVersion()));
}

uint32_t cdrom_capacity_of(const ConstUBlockSector& sector) {
  for (uint8_t i = 0; i < kLunRecordCount; ++i) {
    const auto record = sector.lun_record(i);
    if (record && record->cdrom_record()) return record->public_size();
  }
  return 0;
}

uint32_t ReadLUN0Capacity(DeviceHandle& handle) {
  UBlockBuffer block{};
  if (!ReadMainSector(handle, block, "ReadLUN0Capacity: ReadUBlock fail\n")) return 0;
  const ConstUBlockSector sector(block, FWVersion());
  const auto f = family();
  // Each call asks the drive again which area is shown, so one size comes from the visible
  // capacity and the other from elsewhere.
  if (f == ChipFamily::TV7140AA || f == ChipFamily::TV7101)
    return ReadPublicCapacity(handle, 0) + ReadPrivateCapacity(handle, 0);
  return record_total(sector.data_lun_record(0));
}

uint32_t _UFD_ReadLUN1Capacity(DeviceHandle& handle) {
  UBlockBuffer block{};
  if (!ReadMainSector(handle, block, "_UFD_ReadLUN1Capacity: ReadUBlock fail\n")) return 0;
  return record_total(ConstUBlockSector(block, FWVersion()).data_lun_record(1));
}

uint32_t ReadPublicCapacity(DeviceHandle& handle, uint8_t lunIndex) {
  // The public area is shown: the host's capacity is its size, whatever LUN was asked.
  if (!IsPrivateArea(handle)) return transport::ReadVisibleCapacity(handle);
  return other_side_capacity(handle, lunIndex, "ReadPublicCapacity",
                             [](const ConstUBlockSector& s) { return s.public_size(); });
}

uint32_t ReadPrivateCapacity(DeviceHandle& handle, uint8_t lunIndex) {
  // Both conditions are needed: the visible capacity belongs to the active LUN, so with LUN 1
  // active the private size of LUN 0 must come from other_side_capacity.
  if (GetActiveLun(handle) == lunIndex && IsPrivateArea(handle))
    return transport::ReadVisibleCapacity(handle);
  return other_side_capacity(handle, lunIndex, "ReadPrivateCapacity",
                             [](const ConstUBlockSector& s) { return s.private_size(); });
}

bool area_fits_flash(DeviceHandle& handle, uint32_t sectors) {
  const uint32_t flash = ReadTotalCapacity(handle);
  // A flash size of 0 means it could not be found out, so even 0 sectors are refused then. An area
  // exactly as large as the flash fits.
  return flash != 0 && sectors <= flash;
}

}  // namespace ufdk::controller
