// The on-device layout of the hidden-area file store: a header in slot 0, a
// directory of 32-byte slots (16 to a sector) and a data region in which each
// file is one run of sectors. Every number is big-endian.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sector.h"

namespace ufdk::hiddenstore {

using ufdk::kSectorSize;
inline constexpr uint32_t kSlotBytes = 32;
inline constexpr uint32_t kSlotsPerSector = kSectorSize / kSlotBytes;
// The directory is moved in windows of at most 128 sectors (2048 slots).
inline constexpr uint32_t kWindowSectors = 128;
inline constexpr uint32_t kSlotsPerWindow = kWindowSectors * kSlotsPerSector;
// Data moves in chunks of at most 2048 sectors, shrinking by 128 when memory is short.
inline constexpr uint32_t kMaxChunkSectors = 2048;
inline constexpr uint32_t kChunkStepSectors = 128;
// Erase writes after the first end on 64-sector boundaries.
inline constexpr uint32_t kEraseAlignSectors = 64;
// Names longer than the rebuild buffer never match and are never listed.
inline constexpr uint32_t kMaxLookupNameBytes = 1024;

inline constexpr std::array<uint8_t, 8> HiddenStoreSignature = {0x5A, 0x69, 0xD2, 0x78,
                                                                0x11, 0x96, 0x4B, 0xEE};

// State marks in byte 0 of a primary slot.
inline constexpr uint8_t kEndMark = 0x00;
inline constexpr uint8_t kDeletedMark = 0xE5;

// Byte offsets of the header (slot 0 of sector 0).
inline constexpr size_t kHeaderDirSectors = 8;
inline constexpr size_t kHeaderDataCapacity = 12;
inline constexpr size_t kHeaderAllocated = 16;
inline constexpr size_t kHeaderUsed = 20;
inline constexpr size_t kHeaderNextFree = 24;
inline constexpr size_t kHeaderSlotsInUse = 28;

// Byte offsets of a primary slot.
inline constexpr size_t kEntryHeadBytes = 11;
inline constexpr size_t kEntryNameLength = 12;
inline constexpr size_t kEntryStartSector = 24;
inline constexpr size_t kEntryFileSize = 28;

// Continuation slot: sequence number, a 10-byte and a 20-byte name piece.
inline constexpr size_t kContinuationPiece1 = 1;
inline constexpr size_t kContinuationPiece1Bytes = 10;
inline constexpr size_t kContinuationMarker = 11;
inline constexpr size_t kContinuationPiece2 = 12;
inline constexpr size_t kContinuationPiece2Bytes = 20;
inline constexpr uint8_t kContinuationMarkerValue = 0x0F;
inline constexpr uint8_t kLastContinuationFlag = 0x40;

// 16 x D slots, held below 2^32 for headers that do not come from a store.
inline uint32_t slot_limit_for(uint32_t dirSectors) {
  const uint64_t slots = uint64_t{dirSectors} * kSlotsPerSector;
  return slots > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(slots);
}

// The decoded header: six counters in header order.
struct HiddenStoreHeader {
  uint32_t DirSectors = 0;
  uint32_t DataCapacity = 0;
  uint32_t AllocatedSectors = 0;
  uint32_t UsedSectors = 0;
  uint32_t NextFreeSector = 0;
  uint32_t SlotsInUse = 0;

  // Not on the device: the data-region sectors that still lie inside the
  // hidden area as it is now (it may have shrunk since the store was made).
  uint32_t WritableSectors = UINT32_MAX;

  uint32_t slot_limit() const { return slot_limit_for(DirSectors); }
  // Data sectors a write may use: the data region within the hidden area.
  uint32_t writable_capacity() const { return std::min(DataCapacity, WritableSectors); }
};

// The last slot of the directory, where compaction keeps its notes while no
// entry takes it.
inline uint32_t journal_slot(const HiddenStoreHeader& header) {
  return header.slot_limit() - 1;
}

// True when sectors sectors from data-region sector start lie inside the data
// region and the hidden area (and so inside the 32-bit hidden-area numbering).
inline bool data_range_ok(const HiddenStoreHeader& header, uint32_t start, uint32_t sectors) {
  return uint64_t{start} + sectors <= header.writable_capacity() &&
         uint64_t{header.DirSectors} + header.DataCapacity <= UINT32_MAX;
}

bool has_store_signature(std::span<const uint8_t> sector0);
HiddenStoreHeader decode_header(std::span<const uint8_t> sector0);
// Writes AllocatedSectors..SlotsInUse (bytes 16..31) of sector 0.
void store_counters(std::span<uint8_t> sector0, const HiddenStoreHeader& header);

// D = (S + 15) / 16: one directory sector for every 16 store sectors.
uint32_t directory_sectors_for(uint32_t storeSectors);
// Sectors a file of `bytes` bytes occupies.
uint32_t sectors_for_bytes(uint64_t bytes);
// Slots of an entry whose name is `nameLength` bytes long.
uint32_t slots_for_name(uint32_t nameLength);
// Directory window size W = min(D, 128) in sectors.
uint32_t window_sectors(uint32_t dirSectors);

// A primary slot's fields.
uint16_t entry_name_length(std::span<const uint8_t> slot);
uint32_t entry_start(std::span<const uint8_t> slot);
uint32_t entry_size(std::span<const uint8_t> slot);
void set_entry_start(std::span<uint8_t> slot, uint32_t start);

// The n slots of a `HiddenDirEntry` for name, pointing at start with size bytes.
std::vector<uint8_t> build_entry(std::string_view name, uint32_t start, uint32_t size);

// The name bytes a slot piece holds: up to its first zero byte, or all of it.
size_t piece_length(std::span<const uint8_t> piece);
// Appends the name bytes a slot piece holds.
void append_piece(std::string& name, std::span<const uint8_t> piece);

// Transfer chunk size for a run of `sectors`: 2048 from 2048 sectors on,
// otherwise the count rounded up to a multiple of 128 (1 for an empty run).
uint32_t transfer_chunk_sectors(uint32_t sectors);

// A transfer buffer of whole sectors, allocated at the chunk size or, when
// memory is short, 128 sectors smaller at a time down to 128.
class TransferBuffer {
 public:
  static std::optional<TransferBuffer> allocate(uint32_t sectors);
  uint32_t sectors() const { return sectors_; }
  std::span<uint8_t> bytes() { return {data_.get(), size_t{sectors_} * kSectorSize}; }
  std::span<uint8_t> sectors_span(uint32_t count) {
    return {data_.get(), size_t{count} * kSectorSize};
  }

 private:
  TransferBuffer(std::unique_ptr<uint8_t[]> data, uint32_t sectors)
      : data_(std::move(data)), sectors_(sectors) {}
  std::unique_ptr<uint8_t[]> data_;
  uint32_t sectors_ = 0;
};

}  // namespace ufdk::hiddenstore
