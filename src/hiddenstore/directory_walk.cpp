/*
 * Reads the directory through one buffered window and hands its slot groups to a visitor. The walk
 * steps from primary slot to primary slot by the group size taken from the name length. Rebuilding
 * and matching names go back to the same cursor for continuation slots, so a span from it holds
 * good only until the next request. A failed window read comes back as an empty span, which the
 * walk and the name functions turn into their own failure results.
 */
#include "hiddenstore/directory_walk.h"

#include <algorithm>
#include <cstring>

namespace ufdk::hiddenstore {

DirectoryCursor::DirectoryCursor(HiddenArea& area, uint32_t dirSectors)
    : area_(area),
      dirSectors_(dirSectors),
      window_(size_t{window_sectors(dirSectors)} * kSectorSize, 0) {}

bool DirectoryCursor::load_window(uint32_t window) {
  if (loaded_ == window) return true;
  // Window w covers directory sectors 128w onward; the last one stops where the
  // directory ends so that no data sector is read as directory.
  const uint32_t first = window * kWindowSectors;
  const uint32_t count = std::min(window_sectors(dirSectors_), dirSectors_ - first);
  // The tag is dropped before the buffer is touched, so a failed read cannot leave zeros passing
  // for the old window.
  loaded_.reset();
  std::fill(window_.begin(), window_.end(), uint8_t{0});
  if (!area_.read(first, count, window_)) return false;
  loaded_ = window;
  return true;
}

std::span<uint8_t> DirectoryCursor::slot(uint32_t i) {
  if (i >= slot_limit()) {
    // Cleared on each use because the caller gets a writable span and may have changed it.
    zero_.fill(0);
    return zero_;
  }
  if (!load_window(i / kSlotsPerWindow)) return {};
  const size_t at = size_t{i % kSlotsPerWindow} * kSlotBytes;
  return std::span<uint8_t>(window_).subspan(at, kSlotBytes);
}

// An edit made through slot() must be written before another window is loaded, since the load
// overwrites it. Slot 2100, with 16 slots to a sector, is in window 1 at sector 3 and goes to
// directory sector 131.
bool DirectoryCursor::write_sector_of(uint32_t i) {
  if (i >= slot_limit() || !load_window(i / kSlotsPerWindow)) return false;
  const uint32_t sectorInWindow = (i % kSlotsPerWindow) / kSlotsPerSector;
  const uint32_t sector = i / kSlotsPerSector;
  return area_.write(
      sector, 1,
      std::span<const uint8_t>(window_).subspan(size_t{sectorInWindow} * kSectorSize, kSectorSize));
}

WalkResult walk_directory(DirectoryCursor& cursor,
                          const std::function<WalkStep(const SlotGroup&)>& visit,
                          uint32_t endSlot) {
  const uint32_t limit = std::min(cursor.slot_limit(), endSlot);
  uint32_t i = 1;
  while (i < limit) {
    const auto bytes = cursor.slot(i);
    if (bytes.empty()) return {WalkEnd::ReadFail, i};
    if (bytes[0] == kEndMark) return {WalkEnd::EndMark, i};
    SlotGroup group;
    group.index = i;
    // A copy, because the visitor may use the same cursor and replace the window under the span.
    std::copy(bytes.begin(), bytes.end(), group.primary.begin());
    group.deleted = bytes[0] == kDeletedMark;
    group.slots = slots_for_name(group.name_length());
    switch (visit(group)) {
      case WalkStep::Continue:
        break;
      case WalkStep::Stop:
        return {WalkEnd::Stopped, i};
      case WalkStep::Fail:
        return {WalkEnd::VisitFail, i};
    }
    // 64-bit step: a group of a long NameLength may run past the slot limit.
    const uint64_t next = uint64_t{i} + group.slots;
    i = static_cast<uint32_t>(std::min<uint64_t>(next, limit));
  }
  return {WalkEnd::EndMark, limit};
}

uint32_t counted_end(const HiddenStoreHeader& header) {
  // Slots count from 1: with 5 in use the end is slot 6. The 64-bit sum keeps a full 32-bit count
  // from wrapping to 0.
  return static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{header.SlotsInUse} + 1, header.slot_limit()));
}

std::optional<std::string> rebuild_name(DirectoryCursor& cursor, const SlotGroup& group) {
  std::string name;
  append_piece(name, std::span<const uint8_t>(group.primary).first(kEntryHeadBytes));
  for (uint32_t k = 1; k < group.slots; ++k) {
    const auto slot = cursor.slot(group.index + k);
    if (slot.empty()) return std::nullopt;
    append_piece(name, slot.subspan(kContinuationPiece1, kContinuationPiece1Bytes));
    append_piece(name, slot.subspan(kContinuationPiece2, kContinuationPiece2Bytes));
  }
  return name;
}

namespace {

// Matches a piece, up to its first zero byte, against the name from `at` on.
bool piece_matches(std::span<const uint8_t> piece, std::string_view name, size_t& at) {
  const size_t length = piece_length(piece);
  // `at` never passes the name's end, so the subtraction cannot wrap, and the length test keeps
  // memcmp inside the name.
  if (length > name.size() - at || std::memcmp(piece.data(), name.data() + at, length) != 0)
    return false;
  at += length;
  return true;
}

}  // namespace

std::optional<bool> name_matches(DirectoryCursor& cursor, const SlotGroup& group,
                                 std::string_view name) {
  // Names longer than the design's rebuild buffer never match.
  if (group.name_length() != name.size() || name.size() > kMaxLookupNameBytes) return false;
  size_t at = 0;
  if (!piece_matches(std::span<const uint8_t>(group.primary).first(kEntryHeadBytes), name, at))
    return false;
  for (uint32_t k = 1; k < group.slots; ++k) {
    const auto slot = cursor.slot(group.index + k);
    if (slot.empty()) return std::nullopt;
    if (!piece_matches(slot.subspan(kContinuationPiece1, kContinuationPiece1Bytes), name, at) ||
        !piece_matches(slot.subspan(kContinuationPiece2, kContinuationPiece2Bytes), name, at))
      return false;
  }
  // Pieces cut short by a zero byte can all match and still leave part of the name uncovered.
  return at == name.size();
}

}  // namespace ufdk::hiddenstore
