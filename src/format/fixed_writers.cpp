#include "format/fixed_writers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "common/byte_order.h"
#include "common/fat_fields.h"
#include "common/result_codes.h"
#include "common/trace.h"
#include "format/boot_code.h"
#include "format/fat_structures.h"
#include "format/fixed_layout.h"

namespace ufdk::format {
namespace {

constexpr uint8_t kActive = 0x80;
constexpr uint8_t kMedia = 0xF8;
constexpr uint8_t kDriveNumber = 0x80;
// Cluster 2, the first data cluster, holds the root directory, so the search for free space starts
// at 3.
constexpr uint32_t kFsInfoNextFree = 3;
// Twelve bytes make three 32-bit FAT entries, for clusters 0, 1 and 2; the third belongs to the
// root directory, which SetupPBR_FAT32 places at cluster 2.
constexpr std::array<uint8_t, 12> kFat32WriterHead = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF,
                                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};

const char* area_word(const AreaWriter& area) {
  return area.private_area() ? "Private" : "Public";
}

// A zero-filled buffer of whole sectors; empty when it cannot be had.
std::vector<uint8_t> sectors(uint32_t count) {
  // The exception stops here and becomes an empty vector, which write_fats and the boot record
  // writers test for before they touch the buffer.
  try {
    return std::vector<uint8_t>(size_t{count} * 512, 0);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::span<uint8_t, 512> sector_of(std::vector<uint8_t>& buffer, uint32_t sector) {
  // This is a view, not a copy: writes through it change the buffer, and it lasts only until the
  // buffer is reallocated. The buffer must reach past the whole of `sector`, as the range is not
  // checked here.
  return std::span<uint8_t>(buffer).subspan(size_t{sector} * 512).first<512>();
}

bool write_sectors(AreaWriter& area, uint32_t at, std::span<const uint8_t> buffer, uint32_t count) {
  // A buffer shorter than `count` sectors is refused before the area is touched. A longer one is
  // cut to `count`, which write_fat relies on for its last, partial chunk.
  if (buffer.size() < size_t{count} * 512) return false;
  return area.write(at, buffer.first(size_t{count} * 512));
}

uint8_t partition_type(bool fat16, FatType type) {
  // 0x0C and 0x0E are the FAT32 and FAT16 types addressed by sector number; 0x01 is FAT12, which
  // turns up under the FAT16 flag when the partition is too small for FAT16.
  if (!fat16) return 0x0C;
  return type == FatType::Fat12 ? 0x01 : 0x0E;
}

// Offsets 0..35 as both writers lay them down.
void put_parameters(std::span<uint8_t, 512> b, const FixedLayout& layout, uint8_t jump) {
  // A short jump over the parameter fields, then a NOP. The displacement counts from the end of
  // the two-byte jump: 0x3C lands at offset 62, behind the FAT16 fields, and 0x58 at offset 90,
  // behind the longer FAT32 ones.
  b[fat::kJump] = 0xEB;
  b[fat::kJump + 1] = jump;
  b[fat::kJump + 2] = 0x90;
  std::memcpy(b.data() + fat::kOemName, "MSWIN4.1", 8);
  const bool fat32 = layout.type == FatType::Fat32;
  store_le16(b, fat::kBytesPerSector, 512);
  b[fat::kSectorsPerCluster] = layout.sectorsPerCluster;
  store_le16(b, fat::kReservedSectors, layout.reservedSectors);
  b[fat::kFatCount] = 2;
  // 512 entries of 32 bytes fill 32 sectors. FAT32 has no fixed root directory, only a cluster
  // chain, and must say 0 here.
  store_le16(b, fat::kRootEntries, fat32 ? 0 : 512);
  // Zero sends readers to the 32-bit count below, which is used for small partitions too.
  store_le16(b, fat::kTotalSectors16, 0);
  b[fat::kMedia] = kMedia;
  // Zero marks the FAT size as held in the 32-bit field, which SetupPBR_FAT32 fills in itself.
  store_le16(b, fat::kFatSectors16, fat32 ? 0 : static_cast<uint16_t>(layout.fatSectors));
  store_le16(b, fat::kSectorsPerTrack, kFixedSectorsPerTrack);
  store_le16(b, fat::kHeads, kFixedHeads);
  // Counted from the master boot record, so `first` is not added even when the area's volume
  // starts further on.
  store_le32(b, fat::kHiddenSectors, kFixedPartitionStart);
  store_le32(b, fat::kTotalSectors32, layout.partitionSectors);
}

// The same label as the root directory's entry (the checkers take a
// difference for damage), "NO NAME" when there is none.
void put_label_field(std::span<uint8_t, 512> record, size_t offset, std::string_view label) {
  const VolumeLabel field = boot_label_field(label);
  std::copy(field.begin(), field.end(), record.begin() + offset);
}

// The root directory's first bytes: the label entry, or nothing at all.
void put_label_entry(std::vector<uint8_t>& buffer, std::string_view label, uint32_t timeStamp) {
  std::fill(buffer.begin(), buffer.end(), uint8_t{0});
  // With no label the directory stays all zeros, and a first byte of 0 means that no entries
  // follow.
  if (label_is_empty(label)) return;
  const auto entry = volume_label_entry(volume_label(label, ' '), timeStamp);
  std::copy(entry.begin(), entry.end(), buffer.begin());
}

// One FAT: the head, then zeros, written a chunk at a time.
bool write_fat(AreaWriter& area, std::vector<uint8_t>& chunk, std::span<const uint8_t> head,
               uint32_t at, uint32_t fatSectors) {
  const uint32_t chunkSectors = static_cast<uint32_t>(chunk.size() / 512);
  std::fill(chunk.begin(), chunk.end(), uint8_t{0});
  std::copy(head.begin(), head.end(), chunk.begin());
  if (!write_sectors(area, at, chunk, std::min(chunkSectors, fatSectors))) return false;
  std::fill_n(chunk.begin(), head.size(), uint8_t{0});
  for (uint32_t done = chunkSectors; done < fatSectors; done += chunkSectors) {
    const uint32_t n = std::min(chunkSectors, fatSectors - done);
    if (!area.write_zeros(at + done, std::span(chunk).first(size_t{n} * 512))) return false;
  }
  return true;
}

// Writes FAT 1 and FAT 2, each beginning with the head.
bool write_fats(AreaWriter& area, std::span<const uint8_t> head, uint32_t firstFat,
                uint32_t fatSectors, const char* writer) {
  // The upper bound limits the memory taken for a large FAT; the lower bound keeps a size of 0
  // from giving an empty buffer, which the next test would take for a failed allocation.
  auto chunk = sectors(std::clamp(fatSectors, uint32_t{1}, kWriteChunkSectors));
  if (chunk.empty() || !write_fat(area, chunk, head, firstFat, fatSectors)) {
    DbgTrace("%s: Write %s Data Failed. FAT1\n", writer, area_word(area));
    return false;
  }
  // FAT 2 follows FAT 1 without a gap, which is where readers of the boot record expect it.
  if (!write_fat(area, chunk, head, firstFat + fatSectors, fatSectors)) {
    DbgTrace("%s: Write %s Data Failed. FAT2\n", writer, area_word(area));
    return false;
  }
  return true;
}

}  // namespace

uint32_t SetupMBA(AreaWriter& area, uint8_t fat16, uint32_t length, uint32_t first) {
  const uint32_t n = length != 0 ? length : area.visible_capacity();
  if (n == 0) return 0;
  // An area too small for a partition at 63, or for a volume whose cluster
  // count tells its type, gets no partition table that would promise one.
  const auto layout = fixed_layout_for_area(fat16 != 0, n);
  // Leaves before anything is written, so a refused area keeps its old contents.
  if (!layout) {
    DbgTrace("SetupMBA: no volume fits %u sectors\n", n);
    return 0;
  }
  std::array<uint8_t, 512> mbr{};
  const auto code = mbr_code_block();
  // The boot code goes in first, so that the partition entry and the signature set below end up on
  // top of it.
  std::copy(code.begin(), code.end(), mbr.begin());
  auto entry = std::span<uint8_t>(mbr).subspan(fat::kPartitionTable, fat::kPartitionEntrySize);
  entry[fat::kPartitionStatus] = kActive;
  entry[1] = 1;  // start head 1, sector 1, cylinder 0: sector 63
  entry[2] = 1;
  entry[3] = 0;
  entry[fat::kPartitionType] = partition_type(fat16 != 0, layout->type);
  // The end address names the last head, 254, counted from 0, and the last sector, 63, counted
  // from 1.
  entry[5] = 0xFE;
  entry[6] = 0x3F;
  entry[7] = static_cast<uint8_t>(layout->partitionSectors / 16384);
  store_le32(entry, fat::kPartitionStart, kFixedPartitionStart);
  store_le32(entry, fat::kPartitionSectors, layout->partitionSectors);
  put_boot_signature(mbr);
  if (!area.write(first, mbr)) {
    DbgTrace("SetupMBA: Write %s Data Failed\n", area_word(area));
    return 0;
  }
  // The boot record writers work out their layout again from this length, so it must reach them
  // unchanged.
  return layout->partitionSectors;
}

bool SetupPBR_FAT16(AreaWriter& area, uint32_t partitionSectors, uint32_t serial,
                    std::string_view label, uint8_t& reserved, uint32_t& fatSectors, uint32_t first,
                    FatType& fatType) {
  const auto layout = fixed_fat16_layout(partitionSectors);
  if (!layout) {
    DbgTrace("SetupPBR_FAT16: no volume fits %u sectors\n", partitionSectors);
    return false;
  }
  // The buffer spans the whole reserved region, so the single write below also zeroes the sectors
  // behind the boot record.
  auto buffer = sectors(layout->reservedSectors);
  if (buffer.empty()) {
    DbgTrace("SetupPBR_FAT16: Write %s Data Failed\n", area_word(area));
    return false;
  }
  auto record = sector_of(buffer, 0);
  put_parameters(record, *layout, 0x3C);
  record[fat::kDriveNumber16] = kDriveNumber;
  record[fat::kReserved16] = 0;
  record[fat::kBootSignature16] = fat::kExtendedBootSignature;
  store_le32(record, fat::kVolumeId16, serial);
  put_label_field(record, fat::kVolumeLabel16, label);
  std::memcpy(record.data() + fat::kFileSystemType16,
              layout->type == FatType::Fat12 ? "FAT12   " : "FAT16   ", 8);
  const auto tail = fat16_boot_tail();
  std::copy(tail.begin(), tail.end(), record.begin() + kFat16TailOffset);
  if (!write_sectors(area, first + kFixedPartitionStart, buffer, layout->reservedSectors)) {
    DbgTrace("SetupPBR_FAT16: Write %s Data Failed\n", area_word(area));
    return false;
  }
  // The outputs are set only once the write has succeeded; after a false return they still hold
  // the caller's values.
  reserved = layout->reservedSectors;
  fatSectors = layout->fatSectors;
  fatType = layout->type;
  return true;
}

uint32_t SetupFAT_FAT16(AreaWriter& area, std::string_view label, uint8_t reserved,
                        uint32_t fatSectors, uint32_t first, uint32_t timeStamp, FatType fatType) {
  // The type must be the one SetupPBR_FAT16 gave back: FAT12 packs its entries into 12 bits, so
  // the wrong head would not match the boot record. Types other than FAT12 get the FAT16 head.
  const auto head = fat_head(fatType == FatType::Fat12 ? FatType::Fat12 : FatType::Fat16);
  const uint32_t firstFat = kFixedPartitionStart + reserved;
  if (!write_fats(area, head, first + firstFat, fatSectors, "SetupFAT_FAT16")) return 0;
  auto buffer = sectors(kRootDirSectors);
  put_label_entry(buffer, label, timeStamp);
  // With 6 reserved sectors and FATs of 250, the root directory is at 63 + 6 + 500 = 569. The 63
  // in the sum keeps a valid result apart from the 0 that reports failure.
  const uint32_t root = firstFat + 2 * fatSectors;
  if (!write_sectors(area, first + root, buffer, kRootDirSectors)) {
    DbgTrace("SetupFAT_FAT16: Write %s Data Failed. ROOT DIR\n", area_word(area));
    return 0;
  }
  return root;
}

bool SetupPBR_FAT32(AreaWriter& area, uint32_t partitionSectors, uint32_t serial,
                    std::string_view label, uint8_t& reserved, uint8_t& sectorsPerCluster,
                    uint32_t& fatSectors, uint32_t first) {
  const auto layout = fixed_fat32_layout(partitionSectors);
  if (!layout) {
    DbgTrace("SetupPBR_FAT32: no volume fits %u sectors\n", partitionSectors);
    return false;
  }
  // The region must have at least nine sectors, since the backup copies made below reach sector 8.
  auto buffer = sectors(layout->reservedSectors);
  if (buffer.empty()) {
    DbgTrace("SetupPBR_FAT32: Write %s Data Failed. ROOT DIR\n", area_word(area));
    return false;
  }
  auto record = sector_of(buffer, 0);
  put_parameters(record, *layout, 0x58);
  store_le32(record, fat::kFatSectors32, layout->fatSectors);
  // Zero keeps both FATs active and mirrored, in line with write_fats giving them the same
  // contents.
  store_le16(record, fat::kExtendedFlags, 0);
  store_le16(record, fat::kFsVersion, 0);
  store_le32(record, fat::kRootCluster, 2);       // root cluster
  store_le16(record, fat::kFsInfoSector, 1);      // FSInfo sector
  store_le16(record, fat::kBackupBootSector, 6);  // backup boot sector
  record[fat::kDriveNumber32] = kDriveNumber;
  record[fat::kReserved32] = 0;
  record[fat::kBootSignature32] = fat::kExtendedBootSignature;
  store_le32(record, fat::kVolumeId32, serial);
  put_label_field(record, fat::kVolumeLabel32, label);
  std::memcpy(record.data() + fat::kFileSystemType32, "FAT32   ", 8);
  const auto tail = fat32_boot_tail();
  std::copy(tail.begin(), tail.end(), record.begin() + kFat32TailOffset);
  // Free clusters: the data region's, less the root directory's cluster 2.
  fill_fs_info(sector_of(buffer, 1), layout->clusters - 1, kFsInfoNextFree);
  const auto second = fat32_second_boot_sector();
  std::copy(second.begin(), second.end(), sector_of(buffer, 2).begin());
  // Copies the boot record, FSInfo and second boot sector from 0, 1 and 2 to 6, 7 and 8, the place
  // named in the backup field. This has to come after all three are complete, or the backup would
  // differ from the original.
  for (uint32_t s = 0; s < 3; ++s) {
    const auto from = sector_of(buffer, s);
    std::copy(from.begin(), from.end(), sector_of(buffer, 6 + s).begin());
  }
  if (!write_sectors(area, first + kFixedPartitionStart, buffer, layout->reservedSectors)) {
    DbgTrace("SetupPBR_FAT32: Write %s Data Failed. ROOT DIR\n", area_word(area));
    return false;
  }
  reserved = layout->reservedSectors;
  sectorsPerCluster = layout->sectorsPerCluster;
  fatSectors = layout->fatSectors;
  return true;
}

uint32_t SetupFAT_FAT32(AreaWriter& area, std::string_view label, uint8_t sectorsPerCluster,
                        uint8_t reserved, uint32_t fatSectors, uint32_t first, uint32_t timeStamp) {
  // Two clusters are cleared, the root directory's and the one behind it: 8 sectors per cluster
  // give 16 sectors.
  const uint32_t rootSectors = 2 * uint32_t{sectorsPerCluster};
  const uint32_t firstFat = kFixedPartitionStart + reserved;
  if (!write_fats(area, kFat32WriterHead, first + firstFat, fatSectors, "SetupFAT_FAT32")) return 0;
  auto buffer = sectors(rootSectors);
  put_label_entry(buffer, label, timeStamp);
  // The data region starts right behind the FATs, so this is also the first sector of cluster 2.
  // With 36 reserved sectors and FATs of 1000 it is 63 + 36 + 2000 = 2099.
  const uint32_t root = firstFat + 2 * fatSectors;
  if (!write_sectors(area, first + root, buffer, rootSectors)) {
    DbgTrace("SetupFAT_FAT32: Write %s Data Failed. Dir\n", area_word(area));
    return 0;
  }
  return root;
}

uint32_t SetupVolume(AreaWriter& area, uint8_t fat16, std::string_view label, uint32_t length,
                     uint32_t first, uint32_t timeStamp) {
  // From here on the partition length counts, not the area length, and 0 means that no partition
  // was written.
  const uint32_t partition = SetupMBA(area, fat16, length, first);
  if (partition == 0) return kFormatMbr;
  uint8_t reserved = 0;
  uint32_t fatSectors = 0;
  if (fat16 != 0) {
    // SetupPBR_FAT16 replaces this with FAT12 for a small partition, and the FAT writer must be
    // given the result.
    FatType type = FatType::Fat16;
    if (!SetupPBR_FAT16(area, partition, kSetupVolumeSerial, label, reserved, fatSectors, first,
                        type))
      return kFormatPbr;
    if (SetupFAT_FAT16(area, label, reserved, fatSectors, first, timeStamp, type) == 0)
      return kFormatFat;
    return kOk;
  }
  uint8_t spc = 0;
  if (!SetupPBR_FAT32(area, partition, kSetupVolumeSerial, label, reserved, spc, fatSectors, first))
    return kFormatPbr;
  if (SetupFAT_FAT32(area, label, spc, reserved, fatSectors, first, timeStamp) == 0)
    return kFormatFat;
  return kOk;
}

}  // namespace ufdk::format
