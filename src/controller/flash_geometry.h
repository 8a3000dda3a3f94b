// Where the configuration block sits in raw flash on a USB 1 connection: the
// block numbers and the page geometry in controller memory (memory_map.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "controller/memory_map.h"
#include "transport/device_handle.h"

namespace ufdk::controller {

struct FlashGeometry {
  uint16_t u0 = 0;              // flash block holding the configuration now
  uint16_t alternateBlock = 0;  // where it moves when u0 is full
  uint8_t g18 = 0, g19 = 0, g20 = 0, g21 = 0, g24 = 0, g31 = 0;

  uint32_t page_exponent() const { return uint32_t{g18} + g19 + g20 + g21; }
  uint32_t sectors_per_page() const { return uint32_t{1} << page_exponent(); }  // dwTmp2
  uint32_t sectors_per_block() const {                                          // dwTmp
    return uint32_t{1} << (page_exponent() + g24);
  }
  uint32_t pages_per_block() const { return uint32_t{1} << g24; }
  uint32_t erase_units() const { return uint32_t{1} << g18; }

  // The resolved index shifted right by g18 + g19 + g20 + g21', where g21' is
  // g21 - 1 when g31 bit 5 is set (also when g21 is 0: a shift of -1 is one to
  // the left); the low 8 bits.
  uint8_t page_select(uint8_t resolvedIndex) const;

  uint32_t first_sector_of_page(uint16_t block, uint32_t page) const {
    return block * sectors_per_block() + page * sectors_per_page();
  }
  // The page number ReadHeader takes for page p of block b.
  uint32_t page_number(uint16_t block, uint32_t page) const {
    return block * sectors_per_block() / sectors_per_page() + page;
  }

  // Only what the arithmetic or a bounded page image cannot carry is refused:
  // a sum past 31 bits cannot be shifted, a page image stays within 16 MiB,
  // a block's page scan stays finite, and every page of both blocks must be
  // addressable.
  bool plausible() const;
  // Whether a page holds the sector `sectorInPage` picks (a page of fewer than
  // 4 sectors holds only the low ones).
  bool holds_sector(uint32_t sectorInPage) const { return sectorInPage < sectors_per_page(); }
};

// 2^15 sectors: a page image of 16 MiB, the most memory one read of the block
// may take whatever the drive claims.
inline constexpr uint32_t kMaxPageExponent = 15;
// 4096 pages a block: far beyond any flash the controller drives, and it keeps
// a page scan that never meets an erased page to a few thousand commands.
inline constexpr uint32_t kMaxPagesPerBlockExponent = 12;
// An erase sends one command per erase unit and step of four sectors: the unit
// number must fit its CDB byte, and the whole erase stays a bounded number of
// commands whatever the geometry claims.
inline constexpr uint32_t kMaxEraseUnits = 256;
inline constexpr uint32_t kMaxEraseCommands = 65536;

// The sector of a page that holds configuration sector `resolvedIndex`.
inline constexpr uint32_t sector_in_page(uint8_t resolvedIndex) {
  return resolvedIndex % 4u;
}

// Reads both memory areas; nullopt when either read fails.
std::optional<FlashGeometry> ReadFlashGeometry(transport::DeviceHandle& handle);

// Pure decoding of the two 512-byte memory reads.
FlashGeometry decode_flash_geometry(std::span<const uint8_t, 512> blockNumbers,
                                    std::span<const uint8_t, 512> geometry);

}  // namespace ufdk::controller
