/*
 * Translates between the store's big-endian bytes and the values the code works with, and does the
 * rounding that sizes directories, entries and transfers. The functions keep no state and work on
 * the caller's spans; the field readers do not check the span's length. build_entry() lays out the
 * slots that the entry readers and append_piece() take apart, with slots_for_name() fixing how
 * many there are.
 */
#include "hiddenstore/store_layout.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/byte_order.h"

namespace ufdk::hiddenstore {

bool has_store_signature(std::span<const uint8_t> sector0) {
  // The size test comes first so that std::equal never reads past a short span.
  return sector0.size() >= HiddenStoreSignature.size() &&
         std::equal(HiddenStoreSignature.begin(), HiddenStoreSignature.end(), sector0.begin());
}

// WritableSectors is not in the sector and keeps its UINT32_MAX default, so writable_capacity()
// equals DataCapacity until a caller lowers it.
HiddenStoreHeader decode_header(std::span<const uint8_t> sector0) {
  HiddenStoreHeader h;
  h.DirSectors = load_be32(sector0, kHeaderDirSectors);
  h.DataCapacity = load_be32(sector0, kHeaderDataCapacity);
  h.AllocatedSectors = load_be32(sector0, kHeaderAllocated);
  h.UsedSectors = load_be32(sector0, kHeaderUsed);
  h.NextFreeSector = load_be32(sector0, kHeaderNextFree);
  h.SlotsInUse = load_be32(sector0, kHeaderSlotsInUse);
  return h;
}

// The signature, DirSectors and DataCapacity are left as they are, so the span should already hold
// the sector's current contents.
void store_counters(std::span<uint8_t> sector0, const HiddenStoreHeader& header) {
  store_be32(sector0, kHeaderAllocated, header.AllocatedSectors);
  store_be32(sector0, kHeaderUsed, header.UsedSectors);
  store_be32(sector0, kHeaderNextFree, header.NextFreeSector);
  store_be32(sector0, kHeaderSlotsInUse, header.SlotsInUse);
}

uint32_t directory_sectors_for(uint32_t storeSectors) {
  // The 64-bit sum keeps counts near 2^32 from wrapping. 17 sectors give 32 / 16 = 2.
  return static_cast<uint32_t>((uint64_t{storeSectors} + 15) / 16);
}

uint32_t sectors_for_bytes(uint64_t bytes) {
  return static_cast<uint32_t>((bytes + kSectorSize - 1) / kSectorSize);
}

uint32_t slots_for_name(uint32_t nameLength) {
  if (nameLength <= kEntryHeadBytes) return 1;
  // The first slot holds 11 bytes and each further one 30: 41 bytes give 59 / 30 + 1 = 2 slots, 42
  // give 60 / 30 + 1 = 3.
  return (nameLength + 18) / 30 + 1;
}

uint32_t window_sectors(uint32_t dirSectors) {
  return std::min(dirSectors, kWindowSectors);
}

uint16_t entry_name_length(std::span<const uint8_t> slot) {
  return load_be16(slot, kEntryNameLength);
}
uint32_t entry_start(std::span<const uint8_t> slot) {
  return load_be32(slot, kEntryStartSector);
}
uint32_t entry_size(std::span<const uint8_t> slot) {
  return load_be32(slot, kEntryFileSize);
}
void set_entry_start(std::span<uint8_t> slot, uint32_t start) {
  store_be32(slot, kEntryStartSector, start);
}

std::vector<uint8_t> build_entry(std::string_view name, uint32_t start, uint32_t size) {
  const auto length = static_cast<uint32_t>(name.size());
  const uint32_t n = slots_for_name(length);
  std::vector<uint8_t> slots(size_t{n} * kSlotBytes, 0);
  auto copy_piece = [&](size_t from, size_t count, size_t to) {
    // Leaves the piece zero when the name has already ended, and keeps the subtraction below from
    // wrapping.
    if (from >= name.size()) return;
    count = std::min(count, name.size() - from);
    std::copy_n(reinterpret_cast<const uint8_t*>(name.data()) + from, count, slots.begin() + to);
  };
  copy_piece(0, kEntryHeadBytes, 0);
  store_be16(slots, kEntryNameLength, static_cast<uint16_t>(length));
  store_be32(slots, kEntryStartSector, start);
  store_be32(slots, kEntryFileSize, size);
  for (uint32_t k = 1; k < n; ++k) {
    const size_t at = size_t{k} * kSlotBytes;
    const size_t from = kEntryHeadBytes + size_t{30} * (k - 1);
    // The primary slot counts as the first, so continuations start at 2. A 42-byte name gets 0x02,
    // then 0x43 with the last flag set.
    uint8_t sequence = static_cast<uint8_t>(k + 1);
    if (k == n - 1) sequence |= kLastContinuationFlag;
    slots[at] = sequence;
    copy_piece(from, kContinuationPiece1Bytes, at + kContinuationPiece1);
    slots[at + kContinuationMarker] = kContinuationMarkerValue;
    copy_piece(from + kContinuationPiece1Bytes, kContinuationPiece2Bytes, at + kContinuationPiece2);
  }
  return slots;
}

size_t piece_length(std::span<const uint8_t> piece) {
  const void* zero = std::memchr(piece.data(), 0, piece.size());
  return zero == nullptr ? piece.size()
                         : static_cast<size_t>(static_cast<const uint8_t*>(zero) - piece.data());
}

void append_piece(std::string& name, std::span<const uint8_t> piece) {
  name.append(reinterpret_cast<const char*>(piece.data()), piece_length(piece));
}

uint32_t transfer_chunk_sectors(uint32_t sectors) {
  // Large counts leave here, so the rounding sum below cannot overflow. 129 sectors round up to
  // 256.
  if (sectors >= kMaxChunkSectors) return kMaxChunkSectors;
  if (sectors == 0) return 1;
  return (sectors + kChunkStepSectors - 1) / kChunkStepSectors * kChunkStepSectors;
}

std::optional<TransferBuffer> TransferBuffer::allocate(uint32_t sectors) {
  for (;;) {
    // The nothrow form returns null instead of throwing, which lets the loop retry 128 sectors
    // smaller. The buffer may therefore be smaller than asked for, and callers must go by its
    // sectors().
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size_t{sectors} * kSectorSize]);
    if (data) return TransferBuffer(std::move(data), sectors);
    if (sectors <= kChunkStepSectors) return std::nullopt;
    sectors -= kChunkStepSectors;
  }
}

}  // namespace ufdk::hiddenstore
