// Marking an entry deleted and overwriting its data with 0xFF.
#include <algorithm>
#include <vector>

#include "common/byte_order.h"
#include "common/result_codes.h"
#include "hiddenstore/store_format.h"
#include "hiddenstore/store_progress.h"
#include "hiddenstore/write_order.h"
#include "ufdk/ufdk.h"

namespace ufdk::hiddenstore {
namespace {

// Sets the deleted mark of slot i, then lowers UsedSectors in sector 0 once
// the mark is on the flash. An entry in slots 1..15 shares sector 0 with the
// header and is marked in a write of its own all the same: a write torn
// before the mark must not leave the count lowered for a live entry.
uint32_t mark_deleted(HiddenArea& area, uint32_t slot, HiddenStoreHeader& header,
                      uint32_t sectors) {
  std::vector<uint8_t> sector(kSectorSize);
  const uint32_t at = slot / kSlotsPerSector;
  if (!area.read(at, 1, sector)) return kReadFail;
  sector[(slot % kSlotsPerSector) * kSlotBytes] = kDeletedMark;
  if (!area.write(at, 1, sector) || !ordering_point(area)) return kWriteFail;
  if (at != 0 && !area.read(0, 1, sector)) return kReadFail;
  // A count already short (a damaged header) stops at 0 rather than wrapping.
  header.UsedSectors -= std::min(header.UsedSectors, sectors);
  store_be32(sector, kHeaderUsed, header.UsedSectors);
  return area.write(0, 1, sector) && ordering_point(area) ? kOk : kWriteFail;
}

void post_erase_step(MessageSink* window, EraseMode mode, uint32_t step) {
  if (mode == EraseMode::Deletion) {
    post_step(window, WM_HIDDEN_ERASE_STEP, step);
  } else {
    post_step(window, WM_HIDDEN_WRITE_STEP, step / 2);
  }
}

// Fills `sectors` sectors from data-region sector start with 0xFF. After the
// first chunk every chunk starts on a multiple of 64 in hidden-area numbers.
uint32_t fill_with_ff(HiddenArea& area, const HiddenStoreHeader& header, uint32_t sectors,
                      uint32_t start, MessageSink* window, EraseMode mode) {
  auto buffer = TransferBuffer::allocate(transfer_chunk_sectors(sectors));
  if (!buffer) return kInsufficientResource;
  std::fill(buffer->bytes().begin(), buffer->bytes().end(), uint8_t{0xFF});
  const uint32_t chunk = buffer->sectors();
  const uint32_t first = header.DirSectors + start;
  const uint32_t end = first + sectors;
  for (uint32_t p = first; p < end;) {
    uint32_t len = std::min(chunk, end - p);
    if (p % kEraseAlignSectors != 0) {
      const uint32_t e = (p + len) % kEraseAlignSectors;
      if (len > e) len -= e;
    }
    if (!area.write(p, len, buffer->sectors_span(len))) return kWriteFail;
    // The step counts the sectors before this chunk, so the last never reports 10.
    post_erase_step(window, mode, progress_step(p - first, sectors));
    p += len;
  }
  return ordering_point(area) ? kOk : kWriteFail;
}

}  // namespace

uint32_t EraseHiddenEntry(HiddenArea& area, int64_t i, HiddenStoreHeader& header, uint32_t sectors,
                          uint32_t start, MessageSink* window, EraseMode mode) {
  if (i < 0) return kNotFound;
  // Never write outside the data region or past the hidden area's end,
  // whatever a damaged entry says; nothing is marked either.
  if (sectors > 0 && !data_range_ok(header, start, sectors)) return kWriteFail;
  if (const uint32_t code = mark_deleted(area, static_cast<uint32_t>(i), header, sectors))
    return code;
  if (sectors == 0) return kOk;
  return fill_with_ff(area, header, sectors, start, window, mode);
}

}  // namespace ufdk::hiddenstore
