// The raw flash that holds the configuration block on a USB 1 connection:
// pages of 4 sectors with a header each, 64 pages to an erase block. A page
// is programmed once; programming it again fails until its block is erased.
// Erased pages read as 0xFF whatever the file holds.
#include <algorithm>

#include "byte_fields.h"
#include "drive_state.h"

namespace ufdk::emu {

namespace {

constexpr uint16_t kBlockNumbersAt = 0x01C4;
constexpr size_t kPageBytes = size_t{kRawSectorsPerPage} * 512;

uint64_t raw_sector_offset(const State& state, uint32_t sector) {
  return state.header.rawFlashOffset + uint64_t{sector} * 512;
}

bool in_raw_flash(uint32_t sector, uint32_t count) {
  return uint64_t{sector} + count <= kRawSectors;
}

bool page_erased(const State& state, uint32_t page) {
  return state.pageState[page] == kPageErased;
}

bool set_page_states(State& state, uint32_t firstPage, uint32_t pages, uint8_t value) {
  std::fill_n(state.pageState.begin() + firstPage, pages, value);
  return state.file->write_at(state.header.pageStateOffset + firstPage,
                              std::span(state.pageState).subspan(firstPage, pages));
}

}  // namespace

CommandResult raw_read(State& state, uint32_t sector, uint32_t count, std::span<uint8_t> out) {
  if (!in_raw_flash(sector, count)) return failed(kErrSectorNotFound);
  uint32_t done = 0;
  while (done < count) {
    const uint32_t at = sector + done;
    const uint32_t page = at / kRawSectorsPerPage;
    const uint32_t n = std::min(count - done, kRawSectorsPerPage - at % kRawSectorsPerPage);
    const auto chunk = out.subspan(size_t{done} * 512, size_t{n} * 512);
    if (page_erased(state, page)) {
      std::fill(chunk.begin(), chunk.end(), uint8_t{0xFF});
    } else if (!state.file->read_at(raw_sector_offset(state, at), chunk)) {
      return failed(kErrGenFailure);
    }
    done += n;
  }
  return {};
}

CommandResult raw_write(State& state, uint32_t sector, uint32_t count,
                        std::span<const uint8_t> in) {
  if (!in_raw_flash(sector, count)) return failed(kErrSectorNotFound);
  if (count == 0) return {};
  const uint32_t firstPage = sector / kRawSectorsPerPage;
  const uint32_t lastPage = (sector + count - 1) / kRawSectorsPerPage;
  for (uint32_t p = firstPage; p <= lastPage; ++p) {
    if (!page_erased(state, p)) return failed(kErrGenFailure);
  }
  const uint32_t granted = state.faults.grant_sector_writes(count);
  std::vector<uint8_t> image(kPageBytes);
  for (uint32_t p = firstPage; p <= lastPage; ++p) {
    const uint32_t pageSector = p * kRawSectorsPerPage;
    const uint32_t from = std::max(pageSector, sector);
    const uint32_t to = std::min(pageSector + kRawSectorsPerPage, sector + granted);
    if (from >= to) break;  // power went before this page
    std::fill(image.begin(), image.end(), uint8_t{0xFF});
    std::copy_n(in.begin() + static_cast<ptrdiff_t>(size_t{from - sector} * 512),
                size_t{to - from} * 512,
                image.begin() + static_cast<ptrdiff_t>(size_t{from - pageSector} * 512));
    if (!raw_program_page(state, p, image)) return failed(kErrGenFailure);
  }
  if (granted < count) return failed(kErrDeviceNotConnected);
  return {};
}

bool raw_program_page(State& state, uint32_t page, std::span<const uint8_t> image) {
  return state.file->write_at(raw_sector_offset(state, page * kRawSectorsPerPage), image) &&
         set_page_states(state, page, 1, kPageProgrammed);
}

// Header of a programmed page: BE16 block, 0x00 (written), page within the
// block, then 0xFF. An erased page's header is all 0xFF.
CommandResult raw_read_header(State& state, uint32_t page, std::span<uint8_t> out) {
  if (page >= kRawPages) return failed(kErrSectorNotFound);
  Sector header;
  header.fill(0xFF);
  if (!page_erased(state, page)) {
    store_be16(header, 0, static_cast<uint16_t>(page / kRawPagesPerBlock));
    header[2] = 0x00;
    header[3] = static_cast<uint8_t>(page % kRawPagesPerBlock);
  }
  std::copy_n(header.begin(), std::min(out.size(), header.size()), out.begin());
  return {};
}

// Every (unit, step) erase of the library's erase loop erases the whole block.
CommandResult raw_erase(State& state, uint16_t block) {
  if (block >= kRawBlocks) return failed(kErrSectorNotFound);
  if (!set_page_states(state, uint32_t{block} * kRawPagesPerBlock, kRawPagesPerBlock,
                       kPageErased)) {
    return failed(kErrGenFailure);
  }
  return {};
}

std::optional<Sector> raw_current_sector(const State& state, uint8_t index) {
  const uint16_t block = load_be16(state.memory, kBlockNumbersAt);
  if (block >= kRawBlocks) return std::nullopt;
  const uint32_t first = uint32_t{block} * kRawPagesPerBlock;
  if (page_erased(state, first)) return std::nullopt;
  uint32_t current = first;
  while (current + 1 < first + kRawPagesPerBlock && !page_erased(state, current + 1)) ++current;
  Sector sector;
  const uint32_t at = current * kRawSectorsPerPage + index % kRawSectorsPerPage;
  if (!state.file->read_at(raw_sector_offset(state, at), sector)) return std::nullopt;
  return sector;
}

}  // namespace ufdk::emu
