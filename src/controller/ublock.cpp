#include "controller/ublock.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "common/byte_order.h"
#include "common/process_state.h"
#include "common/secret_bytes.h"
#include "common/trace.h"
#include "controller/flash_geometry.h"
#include "transport/commands.h"
#include "transport/families.h"

namespace ufdk::controller {
namespace {

using transport::DeviceHandle;
using transport::kSectorSize;

constexpr uint8_t kErasedMarker = 0xFF;  // header byte 2 of a page never written
constexpr size_t kHeaderStateByte = 2;

// A next-page write whose read-back differs is retried at page 0 of the freshly
// erased block up to 3 times; the controller's flash is then taken as failing.
constexpr int kReadBackRetries = 3;

bool page_erased(std::span<const uint8_t, 512> header) {
  return header[kHeaderStateByte] == kErasedMarker;
}

void trace_scan_failure(const char* operation, const FlashGeometry& g, uint32_t offset,
                        uint32_t page) {
  DbgTrace("%s: u0:%d, dwTmp:%d, dwTmp2:%d, bOffset:%d, i:%d\n", operation, static_cast<int>(g.u0),
           static_cast<int>(g.sectors_per_block()), static_cast<int>(g.sectors_per_page()),
           static_cast<int>(offset), static_cast<int>(page));
}

// One step of the page scan: the block's sector in page i and that page's header.
void read_page_probe(DeviceHandle& handle, const char* operation, const FlashGeometry& g,
                     uint32_t offset, uint32_t page, std::span<uint8_t, 512> sector,
                     std::span<uint8_t, 512> header) {
  if (!transport::ReadAbs(handle, sector, g.first_sector_of_page(g.u0, page) + offset, 1))
    trace_scan_failure(operation, g, offset, page);
  if (!transport::ReadHeader(handle, g.page_number(g.u0, page), header))
    trace_scan_failure(operation, g, offset, page);
}

// The geometry, refused when its numbers cannot be carried or the page does
// not hold the sector that `index` picks.
std::optional<FlashGeometry> read_geometry(DeviceHandle& handle, const char* operation,
                                           uint8_t index) {
  const auto geometry = ReadFlashGeometry(handle);
  if (!geometry) {
    DbgTrace("%s: ReadMemory fail\n", operation);
    return std::nullopt;
  }
  if (!geometry->plausible() || !geometry->holds_sector(sector_in_page(index))) {
    DbgTrace("%s: flash geometry out of range\n", operation);
    return std::nullopt;
  }
  return geometry;
}

bool read_ublock_flash(DeviceHandle& handle, std::span<uint8_t, 512> buffer, uint8_t index) {
  const auto g = read_geometry(handle, "ReadUBlock", index);
  if (!g) return false;
  const uint32_t offset = sector_in_page(index);
  SecretBytes<kSectorSize> sector;
  std::array<uint8_t, kSectorSize> header{};
  for (uint32_t page = 0; page < g->pages_per_block(); ++page) {
    read_page_probe(handle, "ReadUBlock", *g, offset, page, sector, header);
    if (page_erased(header)) {
      if (page == 0) return false;  // the block holds no copy at all
      break;
    }
    std::copy(sector.begin(), sector.end(), buffer.begin());
  }
  return true;
}

void select_page(DeviceHandle& handle, uint8_t pageSelect) {
  for (uint16_t address : memory_map::kPageSelect)
    transport::WriteMemory(handle, address, pageSelect);
}

void erase_block(DeviceHandle& handle, const FlashGeometry& g, uint16_t block) {
  for (uint32_t unit = 0; unit < g.erase_units(); ++unit)
    for (uint32_t step = 0; step < g.sectors_per_page(); step += 4)
      transport::EraseAbs(handle, block, static_cast<uint8_t>(unit), static_cast<uint8_t>(step));
}

// The last written page, or -1 when page 0 is already erased.
int64_t find_current_page(DeviceHandle& handle, const FlashGeometry& g, uint32_t offset) {
  SecretBytes<kSectorSize> sector;
  std::array<uint8_t, kSectorSize> header{};
  int64_t current = static_cast<int64_t>(g.pages_per_block()) - 1;
  for (uint32_t page = 0; page < g.pages_per_block(); ++page) {
    read_page_probe(handle, "WriteUBlock", g, offset, page, sector, header);
    if (page_erased(header)) {
      current = static_cast<int64_t>(page) - 1;
      DbgTrace("WriteUBlock: current Page ID:%d\n", static_cast<int>(current));
      break;
    }
  }
  return current;
}

bool write_next_page(DeviceHandle& handle, const FlashGeometry& g, uint8_t pageSelect,
                     std::span<const uint8_t> image, uint32_t page) {
  SecretBuffer check(image.size());
  const uint32_t count = g.sectors_per_page();
  for (int attempt = 0; attempt <= kReadBackRetries; ++attempt) {
    select_page(handle, pageSelect);
    const uint32_t first = g.first_sector_of_page(g.u0, page);
    transport::WriteAbs(handle, image, first, count);
    transport::ReadAbs(handle, check, first, count);
    if (std::equal(check.begin(), check.end(), image.begin())) return true;
    // The last failed attempt keeps what it wrote rather than leave the block empty.
    if (attempt == kReadBackRetries) break;
    erase_block(handle, g, g.u0);
    page = 0;
  }
  DbgTrace("WriteUBlock: read-back differs\n");
  return false;
}

bool change_block(DeviceHandle& handle, const FlashGeometry& g, uint8_t pageSelect,
                  std::span<const uint8_t> image) {
  select_page(handle, pageSelect);
  // Until the alternate block holds the page, the old block is the only copy:
  // it is neither given up nor erased.
  if (!transport::WriteAbs(handle, image, g.first_sector_of_page(g.alternateBlock, 0),
                           g.sectors_per_page()))
    return false;
  // The two block numbers swap, big-endian, one byte write each.
  std::array<uint8_t, 4> swapped{};
  store_be16(swapped, 0, g.alternateBlock);
  store_be16(swapped, 2, g.u0);
  for (uint16_t i = 0; i < swapped.size(); ++i)
    transport::WriteMemory(handle, static_cast<uint16_t>(memory_map::kBlockNumbers + i),
                           swapped[i]);
  erase_block(handle, g, g.u0);
  return true;
}

bool write_ublock_flash(DeviceHandle& handle, std::span<const uint8_t, 512> buffer, uint8_t index) {
  const auto g = read_geometry(handle, "WriteUBlock", index);
  if (!g) return false;
  const uint32_t offset = sector_in_page(index);
  const uint8_t pageSelect = g->page_select(index);
  const uint32_t sectors = g->sectors_per_page();
  // The other sectors of the page keep their content; with no copy in the
  // block at all they start zeroed. The page holds the whole block, passwords
  // included.
  SecretBuffer image(size_t{sectors} * kSectorSize);

  const int64_t current = find_current_page(handle, *g, offset);
  if (current >= 0) {
    const auto page = static_cast<uint32_t>(current);
    if (!transport::ReadAbs(handle, image, g->first_sector_of_page(g->u0, page), sectors))
      DbgTrace("WriteUBlock: u0:%d, dwTmp:%d, dwTmp2:%d, bOffset:%d, current page:%d\n",
               static_cast<int>(g->u0), static_cast<int>(g->sectors_per_block()),
               static_cast<int>(sectors), static_cast<int>(offset), static_cast<int>(page));
  }
  std::copy(buffer.begin(), buffer.end(), image.begin() + size_t{offset} * kSectorSize);

  const int64_t lastPage = static_cast<int64_t>(g->pages_per_block()) - 1;
  if (current < lastPage)
    return write_next_page(handle, *g, pageSelect, image, static_cast<uint32_t>(current + 1));
  return change_block(handle, *g, pageSelect, image);
}

}  // namespace

uint8_t resolve_ublock_index(uint8_t index) {
  return index == 0 ? UBlockUnit() : index;
}

bool IsUSB1(DeviceHandle& handle) {
  const uint16_t address =
      is_tv7126(FWVersion()) ? memory_map::kConnectionPageTv7126 : memory_map::kConnectionPage;
  // Only the byte read is preset: a short answer reads as no USB 1.
  std::array<uint8_t, kSectorSize> memory;
  memory[memory_map::kConnectionByte] = 0;
  if (!transport::ReadMemory(handle, address, memory)) {
    DbgTrace("IsUSB1: ReadMemory fail\n");
    return false;
  }
  return (memory[memory_map::kConnectionByte] & memory_map::kUsb1Bit) != 0;
}

// A sector this handle has read already is not asked for again (see
// UBlockMemo): a call's steps each read the main sector.
bool ReadUBlock(DeviceHandle& handle, std::span<uint8_t, 512> buffer, uint8_t index) {
  const uint8_t resolved = resolve_ublock_index(index);
  transport::UBlockMemo* memo = handle.ublock_memo();
  if (memo != nullptr && memo->recall(resolved, buffer)) return true;
  const bool read = IsUSB1(handle) ? read_ublock_flash(handle, buffer, resolved)
                                   : transport::ReadUBlockPage(handle, buffer, resolved);
  if (read && memo != nullptr) memo->remember(resolved, buffer);
  return read;
}

bool WriteUBlock(DeviceHandle& handle, std::span<const uint8_t, 512> buffer, uint8_t index) {
  const uint8_t resolved = resolve_ublock_index(index);
  if (!IsUSB1(handle)) return transport::WriteUBlockPage(handle, buffer, resolved);
  // A large page takes large images; without the memory the write is refused.
  try {
    return write_ublock_flash(handle, buffer, resolved);
  } catch (const std::bad_alloc&) {
    DbgTrace("WriteUBlock: no memory for a page of the flash\n");
    return false;
  }
}

bool ReadMainSector(DeviceHandle& handle, std::span<uint8_t, 512> buffer, const char* failureLine) {
  if (ReadUBlock(handle, buffer, kMainSectorIndex)) return true;
  DbgTrace("%s", failureLine);
  return false;
}

}  // namespace ufdk::controller
