// Per-family knowledge: where each family keeps its LUNs in the configuration
// block, where the controller memory holds what the library reads, and how a
// data command's block address lands on the flash.
#include <algorithm>
#include <limits>

#include "byte_fields.h"
#include "drive_state.h"

namespace ufdk::emu {

namespace {

// Configuration block fields (sector 0).
constexpr size_t kVendorIdAt = 2;
constexpr size_t kProductIdAt = 4;
constexpr size_t kSerialLength = 25;
constexpr size_t kLunCountAt = 59;
constexpr size_t kPublicSizeAt = 60;
constexpr size_t kPrivateStartAt = 69;
constexpr size_t kPrivateSizeAt = 73;
constexpr size_t kWriteProtectByteAt = 121;
constexpr size_t kLunRecordSize = 13;

constexpr uint8_t kCdromFlags = 0x05;
constexpr uint8_t kWriteProtectFlag = 0x80;
constexpr uint8_t kPrivateShownFlag = 0x10;
constexpr uint8_t kStatusBit6Flag = 0x40;

// Controller memory, per family.
struct MemoryMap {
  uint16_t totalAt;  // BE32 total flash size
  uint16_t vidAt;    // BE16 USB IDs where the disk scan compares them
  uint16_t pidAt;
  std::optional<uint16_t> serialAt;      // 25 bytes
  uint16_t usb1At;                       // bit 4 = USB 1 connection
  std::optional<uint16_t> lunRecordsAt;  // 14 bytes per LUN
  std::optional<uint16_t> notShownAt;    // BE32, single-LUN families
  std::optional<uint16_t> writeProtectAt;
  std::optional<uint16_t> privateShownAt;
};

const MemoryMap& memory_map(Family family) {
  static const MemoryMap aa{0x00AB, 0x016E, 0x0170, 0x011D, 0x400E, {}, 0x0191, 0x0185, {}};
  static const MemoryMap ab{0x00AB, 0x0182, 0x0184, 0x011D, 0x400E, 0x0150, {}, {}, {}};
  static const MemoryMap v7122{0x00AB, 0x0094, 0x0096, 0x0132, 0x400E, 0x0100, {}, {}, {}};
  static const MemoryMap v7126{0x00B0, 0x009A, 0x009C, 0x0132, 0x800E, 0x0100, {}, {}, {}};
  static const MemoryMap v7101{0x00DE, 0x0053, 0x0050, {}, 0x400E, {}, 0x005F, 0x0052, 0x004D};
  switch (family) {
    case Family::TV7140AA:
      return aa;
    case Family::TV7140AB:
      return ab;
    case Family::TV7122:
      return v7122;
    case Family::TV7126:
      return v7126;
    case Family::TV7101:
      return v7101;
  }
  return v7122;
}

// Offsets inside one 14-byte LUN record of memory.
constexpr uint16_t kRecordStatus = 8;
constexpr uint16_t kRecordShownSize = 14;
constexpr uint16_t kRecordNotShownSize = 18;
constexpr uint16_t kRecordStride = 14;

constexpr uint16_t kCipherByte = 0x0064;
constexpr uint8_t kCipherBit = 0x10;
constexpr uint8_t kUsb1Bit = 0x10;

// Flash allocation unit (a x b sectors) as the formatter reads it from memory
// 0..511: one raw flash block, so areas align to erase blocks.
constexpr uint8_t kUnitA = kRawSectorsPerPage;
constexpr uint16_t kUnitB = kRawPagesPerBlock;

// Raw flash geometry at 0x7000: exponents whose sum is log2(sectors per page)
// and log2(pages per block).
constexpr uint16_t kGeometryAt = 0x7000;

size_t lun_table_offset(Family family) {
  return family == Family::TV7140AB ? 64 : 60;
}

uint32_t saturating_add(uint32_t a, uint32_t b) {
  const uint64_t sum = uint64_t{a} + b;
  return sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(sum);
}

uint32_t not_shown_sectors(const LunState& lun) {
  return lun.privateShown ? lun.publicSectors : lun.privateSectors;
}

uint32_t shown_start(const LunState& lun) {
  return lun.privateShown ? lun.privateStart : lun.start;
}

std::optional<uint64_t> within_flash(const ImageHeader& header, uint64_t sector, uint32_t count) {
  if (sector + count > header.totalSectors) return std::nullopt;
  return sector;
}

void sync_allocation_unit(State& state) {
  const uint32_t fw = state.header.fwVersion;
  const uint16_t chip = static_cast<uint16_t>(fw >> 16);
  const uint16_t firmware = static_cast<uint16_t>(fw);
  if (chip == 0x2807 && firmware == 0x0200) {
    state.store_memory_byte(164, kUnitA);
    state.store_memory_be16(235, kUnitB);
  } else if (chip == 0x2806 && firmware == 0x0300) {
    state.store_memory_byte(161, kUnitA);
    state.store_memory_be16(162, kUnitB);
  } else {
    state.store_memory_byte(161, kUnitA);
    state.store_memory_byte(162, static_cast<uint8_t>(kUnitB));
  }
}

uint8_t log2_of(uint32_t powerOfTwo) {
  uint8_t n = 0;
  while (powerOfTwo > 1) powerOfTwo >>= 1, ++n;
  return n;
}

// The page exponent k spread as g18 = 0 (one erase unit), g20 = 1 and g21 = 1
// as far as k reaches, g19 the rest: 4 sectors = 2^(0+0+1+1), 2 sectors leave
// g21 at 0. 64 pages per block = 2^6.
void sync_raw_geometry(State& state) {
  const uint8_t k = log2_of(state.header.rawSectorsPerPage);
  const uint8_t g20 = k >= 1 ? 1 : 0;
  const uint8_t g21 = k >= 2 ? 1 : 0;
  state.store_memory_byte(kGeometryAt + 18, 0);
  state.store_memory_byte(kGeometryAt + 19, static_cast<uint8_t>(k - g20 - g21));
  state.store_memory_byte(kGeometryAt + 20, g20);
  state.store_memory_byte(kGeometryAt + 21, g21);
  state.store_memory_byte(kGeometryAt + 24, log2_of(state.header.rawPagesPerBlock));
  state.store_memory_byte(kGeometryAt + 31, state.header.rawSelectBit5 ? 0x20 : 0);
}

void set_bit(State& state, uint16_t address, uint8_t bit, bool on) {
  const uint8_t old = state.memory_byte(address);
  state.store_memory_byte(address, static_cast<uint8_t>(on ? (old | bit) : (old & ~bit)));
}

}  // namespace

uint8_t ublock_unit(Family family) {
  return family == Family::TV7140AA || family == Family::TV7140AB ? 16 : 1;
}

bool has_lun_records(Family family) {
  return family == Family::TV7140AB || family == Family::TV7122 || family == Family::TV7126;
}

size_t serial_offset(Family family) {
  return family == Family::TV7140AB ? 34 : 18;
}

std::vector<LunState> parse_layout(Family family, std::span<const uint8_t, 512> s,
                                   const std::vector<LunState>& previous) {
  std::vector<LunState> luns;
  if (has_lun_records(family)) {
    const size_t count = std::min<size_t>(s[kLunCountAt], kMaxLuns);
    for (size_t r = 0; r < count; ++r) {
      const auto rec = s.subspan(lun_table_offset(family) + kLunRecordSize * r, kLunRecordSize);
      LunState lun;
      lun.flags = rec[0];
      lun.cdrom = (lun.flags & kCdromFlags) != 0;
      lun.writeProtected = (lun.flags & kWriteProtectFlag) != 0;
      lun.start = load_be32(rec, 1);
      lun.publicSectors = load_be32(rec, 5);
      lun.privateSectors = lun.cdrom ? 0 : load_be32(rec, 9);
      lun.privateStart = saturating_add(lun.start, lun.publicSectors);
      luns.push_back(lun);
    }
    return luns;
  }
  LunState lun;
  lun.publicSectors = load_be32(s, kPublicSizeAt);
  lun.privateStart = load_be32(s, kPrivateStartAt);
  lun.privateSectors = load_be32(s, kPrivateSizeAt);
  if (family == Family::TV7140AA) {
    lun.writeProtected = s[kWriteProtectByteAt] != 0;
  } else if (!previous.empty()) {
    // The TV7101 block keeps no protection state of the controller's own.
    lun.writeProtected = previous.front().writeProtected;
  }
  luns.push_back(lun);
  return luns;
}

uint8_t status_flags(const LunState& lun) {
  return static_cast<uint8_t>(
      (lun.cdrom ? (lun.flags & kCdromFlags) : 0) | (lun.privateShown ? kPrivateShownFlag : 0) |
      (lun.writeProtected ? kWriteProtectFlag : 0) | (lun.statusBit6 ? kStatusBit6Flag : 0));
}

bool take_status_byte_write(State& state, uint16_t address, uint8_t value) {
  const auto& recordsAt = memory_map(state.header.family).lunRecordsAt;
  if (!recordsAt || address < *recordsAt) return false;
  const size_t offset = address - *recordsAt;
  const size_t lun = offset / kRecordStride;
  if (offset % kRecordStride != kRecordStatus || lun >= state.header.luns.size()) return false;
  state.header.luns[lun].statusBit6 = (value & kStatusBit6Flag) != 0;
  return true;
}

uint32_t shown_sectors(const LunState& lun) {
  return lun.privateShown ? lun.privateSectors : lun.publicSectors;
}

void sync_identity_memory(State& state, std::span<const uint8_t, 512> s) {
  const Family family = state.header.family;
  const MemoryMap& map = memory_map(family);
  state.store_memory_be32(map.totalAt, state.header.totalSectors);
  state.store_memory_be16(map.vidAt, load_le16(s, kVendorIdAt));
  state.store_memory_be16(map.pidAt, load_le16(s, kProductIdAt));
  if (map.serialAt) {
    state.store_memory(*map.serialAt, s.subspan(serial_offset(family), kSerialLength));
  }
  set_bit(state, kCipherByte, kCipherBit, state.header.cipher);
  set_bit(state, map.usb1At, kUsb1Bit, state.header.usb1);
  sync_allocation_unit(state);
  sync_raw_geometry(state);
}

void sync_lun_memory(State& state) {
  const MemoryMap& map = memory_map(state.header.family);
  const auto& luns = state.header.luns;
  if (map.lunRecordsAt) {
    for (size_t i = 0; i < kMaxLuns; ++i) {
      const auto base = static_cast<uint16_t>(*map.lunRecordsAt + kRecordStride * i);
      const LunState none;
      const LunState& lun = i < luns.size() ? luns[i] : none;
      state.store_memory_byte(static_cast<uint16_t>(base + kRecordStatus), status_flags(lun));
      state.store_memory_be32(static_cast<uint16_t>(base + kRecordShownSize), shown_sectors(lun));
      state.store_memory_be32(static_cast<uint16_t>(base + kRecordNotShownSize),
                              not_shown_sectors(lun));
    }
    return;
  }
  if (luns.empty()) return;
  const LunState& lun = luns.front();
  if (map.notShownAt) state.store_memory_be32(*map.notShownAt, not_shown_sectors(lun));
  if (map.writeProtectAt) state.store_memory_byte(*map.writeProtectAt, lun.writeProtected);
  if (map.privateShownAt) state.store_memory_byte(*map.privateShownAt, lun.privateShown);
}

// The library addresses areas in one flat space per family. Two areas share
// the address "start" on two families; the LUN's shown area tells them apart:
// - TV7140AA: while the private area is shown, block addresses below its size
//   reach the private area; every other address is the flash sector itself
//   (public area, private area at PrivateStart, hidden area behind both).
// - TV7126: while the addressed LUN shows its private area, addresses below
//   the private size reach that private area; otherwise the flash sector
//   itself (hidden area in front). The hidden area is out of reach of the
//   data commands while a private area is shown.
// The other families address the flash sector itself.
std::optional<uint64_t> map_library_lba(const ImageHeader& header, uint8_t lun, uint32_t lba,
                                        uint32_t count) {
  const bool sharedStart = header.family == Family::TV7140AA || header.family == Family::TV7126;
  if (sharedStart && lun < header.luns.size()) {
    const LunState& l = header.luns[header.family == Family::TV7140AA ? 0 : lun];
    if (l.privateShown && !l.cdrom && lba < l.privateSectors) {
      if (uint64_t{lba} + count > l.privateSectors) return std::nullopt;
      return within_flash(header, uint64_t{l.privateStart} + lba, count);
    }
  }
  return within_flash(header, lba, count);
}

std::optional<uint64_t> map_shown_lba(const ImageHeader& header, uint8_t lun, uint32_t lba,
                                      uint32_t count) {
  if (lun >= header.luns.size()) return std::nullopt;
  const LunState& l = header.luns[lun];
  if (uint64_t{lba} + count > shown_sectors(l)) return std::nullopt;
  return within_flash(header, uint64_t{shown_start(l)} + lba, count);
}

}  // namespace ufdk::emu
