// The raw flash that holds the configuration block on a USB 1 connection:
// pages of a few sectors with a header each, many pages to an erase block
// (the image's geometry). A page is programmed once, and only with the page
// select that names the configuration's sectors; programming it again fails
// until its block is erased, which takes one erase command for every 4-sector
// step of the page. Erased pages read as 0xFF whatever the file holds.
#include <algorithm>

#include "byte_fields.h"
#include "drive_state.h"

namespace ufdk::emu {

namespace {

constexpr uint16_t kBlockNumbersAt = 0x01C4;
constexpr uint32_t kEraseStep = 4;

uint32_t sectors_per_page(const State& state) {
  return state.header.rawSectorsPerPage;
}
uint32_t pages_per_block(const State& state) {
  return state.header.rawPagesPerBlock;
}
// The erase commands a block takes: one per 4-sector step of its pages.
uint32_t erase_steps(const State& state) {
  return std::max<uint32_t>(1, sectors_per_page(state) / kEraseStep);
}

uint64_t raw_sector_offset(const State& state, uint32_t sector) {
  return state.header.rawFlashOffset + uint64_t{sector} * 512;
}

bool in_raw_flash(const State& state, uint32_t sector, uint32_t count) {
  return uint64_t{sector} + count <= state.header.raw_sectors();
}

bool page_erased(const State& state, uint32_t page) {
  return state.pageState[page] == kPageErased;
}

bool set_page_states(State& state, uint32_t firstPage, uint32_t pages, uint8_t value) {
  std::fill_n(state.pageState.begin() + firstPage, pages, value);
  return state.file->write_at(state.header.pageStateOffset + firstPage,
                              std::span(state.pageState).subspan(firstPage, pages));
}

// A page state byte: erased, programmed in full, or programmed up to sector
// 4 x n of the page (n = 1 .. 0xFE) by a write that ended inside it.
uint32_t programmed_end(const State& state, uint32_t page) {
  const uint8_t value = state.pageState[page];
  if (value == kPageErased) return 0;
  if (value == kPageProgrammed) return sectors_per_page(state);
  return uint32_t{value} * kEraseStep;
}

bool mark_programmed_to(State& state, uint32_t page, uint32_t end) {
  const uint32_t block = page / pages_per_block(state);
  if (block < state.eraseProgress.size()) state.eraseProgress[block].clear();
  const bool partial = end < sectors_per_page(state) && end % kEraseStep == 0;
  return set_page_states(state, page, 1,
                         partial ? static_cast<uint8_t>(end / kEraseStep) : kPageProgrammed);
}

// The page select the controller takes for configuration sector r: r shifted
// right by the page exponent, one less with geometry byte 31 bit 5.
uint8_t page_select_for(const State& state, uint8_t r) {
  int shift = 0;
  for (uint32_t n = sectors_per_page(state); n > 1; n >>= 1) ++shift;
  if (state.header.rawSelectBit5) --shift;
  return static_cast<uint8_t>(shift < 0 ? r << 1 : r >> shift);
}

// Programming needs a select latched (0x705F, then 0x705B with the same
// value) that names the main sector or, with the cipher engine, the key sector.
bool page_select_accepted(const State& state) {
  if (!state.pageSelect) return false;
  if (*state.pageSelect == page_select_for(state, ublock_unit(state.header.family))) return true;
  return state.header.cipher && *state.pageSelect == page_select_for(state, kKeySectorIndex);
}

}  // namespace

void raw_take_memory_write(State& state, uint16_t address, uint8_t value) {
  if (address == kPageSelectLatchAt)
    state.pageSelect = state.memory_byte(kPageSelectFirstAt) == value
                           ? std::optional<uint8_t>(value)
                           : std::nullopt;
}

CommandResult raw_read(State& state, uint32_t sector, uint32_t count, std::span<uint8_t> out) {
  if (!in_raw_flash(state, sector, count)) return failed(kErrSectorNotFound);
  const uint32_t perPage = sectors_per_page(state);
  for (uint32_t done = 0; done < count; ++done) {
    const uint32_t at = sector + done;
    const auto chunk = out.subspan(size_t{done} * 512, 512);
    if (at % perPage >= programmed_end(state, at / perPage)) {
      std::fill(chunk.begin(), chunk.end(), uint8_t{0xFF});
    } else if (!state.file->read_at(raw_sector_offset(state, at), chunk)) {
      return failed(kErrGenFailure);
    }
  }
  return {};
}

// A page takes its sectors in rising order, over as many writes as it takes
// (a large page comes in several requests); an erased page may be started
// anywhere, the sectors before the start staying erased.
CommandResult raw_write(State& state, uint32_t sector, uint32_t count,
                        std::span<const uint8_t> in) {
  if (!in_raw_flash(state, sector, count)) return failed(kErrSectorNotFound);
  if (count == 0) return {};
  if (!page_select_accepted(state)) return failed(kErrInvalidParameter);
  const uint32_t perPage = sectors_per_page(state);
  const uint32_t firstPage = sector / perPage;
  const uint32_t lastPage = (sector + count - 1) / perPage;
  for (uint32_t p = firstPage; p <= lastPage; ++p) {
    const uint32_t from = std::max(p * perPage, sector) - p * perPage;
    const uint32_t end = programmed_end(state, p);
    if (end == perPage || (!page_erased(state, p) && from != end)) return failed(kErrGenFailure);
  }
  const uint32_t granted = state.faults.grant_sector_writes(count);
  if (granted < count) take_power_cut(state);
  for (uint32_t p = firstPage; p <= lastPage; ++p) {
    const uint32_t pageSector = p * perPage;
    const uint32_t from = std::max(pageSector, sector);
    const uint32_t to = std::min(pageSector + perPage, sector + granted);
    if (from >= to) break;  // power went before this page
    if (page_erased(state, p) && from > pageSector) {
      const std::vector<uint8_t> erased(size_t{from - pageSector} * 512, 0xFF);
      if (!state.file->write_at(raw_sector_offset(state, pageSector), erased))
        return failed(kErrGenFailure);
    }
    const auto bytes = in.subspan(size_t{from - sector} * 512, size_t{to - from} * 512);
    if (!state.file->write_at(raw_sector_offset(state, from), bytes) ||
        !mark_programmed_to(state, p, to - pageSector))
      return failed(kErrGenFailure);
  }
  if (granted < count) return failed(kErrDeviceNotConnected);
  return {};
}

bool raw_program_page(State& state, uint32_t page, std::span<const uint8_t> image) {
  return state.file->write_at(raw_sector_offset(state, page * sectors_per_page(state)), image) &&
         mark_programmed_to(state, page, sectors_per_page(state));
}

// Header of a programmed page: BE16 block, 0x00 (written), page within the
// block, then 0xFF. An erased page's header is all 0xFF.
CommandResult raw_read_header(State& state, uint32_t page, std::span<uint8_t> out) {
  if (page >= state.header.raw_pages()) return failed(kErrSectorNotFound);
  Sector header;
  header.fill(0xFF);
  if (!page_erased(state, page)) {
    store_be16(header, 0, static_cast<uint16_t>(page / pages_per_block(state)));
    header[2] = 0x00;
    header[3] = static_cast<uint8_t>(page % pages_per_block(state));
  }
  std::copy_n(header.begin(), std::min(out.size(), header.size()), out.begin());
  return {};
}

// One erase unit (geometry byte 18 is 0); each command erases one 4-sector
// step of every page of the block, and the pages read as erased once every
// step has been.
CommandResult raw_erase(State& state, uint16_t block, uint8_t unit, uint8_t step) {
  if (block >= state.header.rawBlocks) return failed(kErrSectorNotFound);
  if (unit != 0 || step % kEraseStep != 0 || step / kEraseStep >= erase_steps(state))
    return failed(kErrInvalidParameter);
  if (state.eraseProgress.size() < state.header.rawBlocks)
    state.eraseProgress.resize(state.header.rawBlocks);
  auto& erased = state.eraseProgress[block];
  erased.resize(erase_steps(state), false);
  erased[step / kEraseStep] = true;
  if (std::find(erased.begin(), erased.end(), false) != erased.end()) return {};
  erased.clear();
  const uint32_t perBlock = pages_per_block(state);
  if (!set_page_states(state, uint32_t{block} * perBlock, perBlock, kPageErased))
    return failed(kErrGenFailure);
  return {};
}

std::optional<ConfigSector> raw_current_sector(const State& state, uint8_t index) {
  const uint16_t block = load_be16(state.memory, kBlockNumbersAt);
  if (block >= state.header.rawBlocks || index % 4 >= sectors_per_page(state)) return std::nullopt;
  const uint32_t perBlock = pages_per_block(state);
  const uint32_t first = uint32_t{block} * perBlock;
  if (page_erased(state, first)) return std::nullopt;
  uint32_t current = first;
  while (current + 1 < first + perBlock && !page_erased(state, current + 1)) ++current;
  ConfigSector sector;
  const uint32_t at = current * sectors_per_page(state) + index % 4;
  if (!state.file->read_at(raw_sector_offset(state, at), sector)) return std::nullopt;
  return sector;
}

}  // namespace ufdk::emu
