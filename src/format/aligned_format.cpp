#include "format/aligned_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "common/byte_order.h"
#include "common/fat_fields.h"
#include "common/result_codes.h"
#include "common/trace.h"
#include "format/boot_code.h"
#include "format/fat_structures.h"

namespace ufdk::format {
namespace {

using Sector = std::array<uint8_t, 512>;

constexpr uint8_t kMedia = 0xF8;
constexpr uint8_t kDriveNumber = 0x80;
constexpr uint16_t kRootEntries = 512;
// The fixed last-write date of the label entry.
constexpr uint32_t kLabelEntryStamp = uint32_t{0x47E1} << 16;
constexpr uint32_t kFsInfoNextFree = 3;
constexpr uint32_t kRootCluster = 2;

uint8_t partition_type(const AlignedLayout& layout) {
  switch (layout.type) {
    case FatType::Fat12:
      return 0x01;
    case FatType::Fat16:
      return layout.areaSectors < 65536 ? 0x04 : 0x06;
    case FatType::Fat32:
      break;
  }
  return 0x0B;
}

size_t label_offset(FatType type) {
  return type == FatType::Fat32 ? fat::kVolumeLabel32 : fat::kVolumeLabel16;
}

const char* type_name(FatType type) {
  switch (type) {
    case FatType::Fat12:
      return "FAT12   ";
    case FatType::Fat16:
      return "FAT16   ";
    case FatType::Fat32:
      break;
  }
  return "FAT32   ";
}

// Offsets 11..35, the part of the parameter block both types share.
void put_common_parameters(std::span<uint8_t, 512> b, const AlignedLayout& layout) {
  const bool fat32 = layout.type == FatType::Fat32;
  store_le16(b, fat::kBytesPerSector, 512);
  b[fat::kSectorsPerCluster] = layout.sectorsPerCluster;
  store_le16(b, fat::kReservedSectors, static_cast<uint16_t>(layout.reservedSectors));
  b[fat::kFatCount] = 2;
  store_le16(b, fat::kRootEntries, fat32 ? 0 : kRootEntries);
  const bool shortCount = !fat32 && layout.partitionSectors < 65536;
  store_le16(b, fat::kTotalSectors16,
             shortCount ? static_cast<uint16_t>(layout.partitionSectors) : 0);
  b[fat::kMedia] = kMedia;
  store_le16(b, fat::kFatSectors16, fat32 ? 0 : static_cast<uint16_t>(layout.fatSectors));
  store_le16(b, fat::kSectorsPerTrack, layout.geometry.sectorsPerTrack);
  store_le16(b, fat::kHeads, layout.geometry.heads);
  store_le32(b, fat::kHiddenSectors, layout.partitionStart);
  store_le32(b, fat::kTotalSectors32, shortCount ? 0 : layout.partitionSectors);
}

void put_fat16_continuation(std::span<uint8_t, 512> b, const AlignedLayout& layout) {
  b[fat::kDriveNumber16] = kDriveNumber;
  b[fat::kReserved16] = 0;
  std::memcpy(b.data() + fat::kFileSystemType16, type_name(layout.type), 8);
}

void put_fat32_continuation(std::span<uint8_t, 512> b, const AlignedLayout& layout) {
  store_le32(b, fat::kFatSectors32, layout.fatSectors);
  store_le32(b, fat::kExtendedFlags, 0);
  store_le32(b, fat::kRootCluster, kRootCluster);
  store_le16(b, fat::kFsInfoSector, 1);      // FSInfo sector
  store_le16(b, fat::kBackupBootSector, 6);  // backup boot sector
  std::fill_n(b.begin() + 52, 12, uint8_t{0});
  b[fat::kDriveNumber32] = kDriveNumber;
  b[fat::kReserved32] = 0;
  b[fat::kBootSignature32] = fat::kExtendedBootSignature;
  std::memcpy(b.data() + fat::kVolumeId32, "1234", 4);
  std::memcpy(b.data() + fat::kFileSystemType32, type_name(layout.type), 8);
}

// Part of the image: `out` holds its sectors from `from` on.
class ImagePart {
 public:
  ImagePart(uint32_t from, std::span<uint8_t> out) : from_(from), out_(out) {}
  // The sector when it falls inside the part.
  std::optional<std::span<uint8_t, 512>> sector(uint32_t sector) const {
    if (sector < from_ || size_t{sector - from_} >= out_.size() / 512) return std::nullopt;
    return out_.subspan(size_t{sector - from_} * 512).first<512>();
  }
  void put(uint32_t sector, std::span<const uint8_t> bytes) {
    if (const auto at = this->sector(sector)) {
      std::copy(bytes.begin(), bytes.end(), at->begin());
      touched_ = true;
    }
  }
  bool touched() const { return touched_; }

 private:
  uint32_t from_;
  std::span<uint8_t> out_;
  bool touched_ = false;
};

}  // namespace

Sector aligned_master_boot_record(const AlignedLayout& layout) {
  Sector mbr = mbr_template();
  constexpr std::array<uint8_t, 4> signature = {0x01, 0x02, 0x03, 0x04};
  std::copy(signature.begin(), signature.end(), mbr.begin() + 440);
  auto entry = std::span<uint8_t>(mbr).subspan(fat::kPartitionTable, fat::kPartitionEntrySize);
  entry[fat::kPartitionStatus] = 0x00;  // not active
  const auto start = chs_address(layout.partitionStart, layout.geometry);
  std::copy(start.begin(), start.end(), entry.begin() + fat::kPartitionChsFirst);
  entry[fat::kPartitionType] = partition_type(layout);
  // The end address is worked out from P itself, as the start is from h.
  const auto end = chs_address(layout.partitionSectors, layout.geometry);
  std::copy(end.begin(), end.end(), entry.begin() + fat::kPartitionChsLast);
  store_le32(entry, fat::kPartitionStart, layout.partitionStart);
  store_le32(entry, fat::kPartitionSectors, layout.partitionSectors);
  put_boot_signature(mbr);
  return mbr;
}

Sector aligned_boot_record(const AlignedLayout& layout, std::string_view label) {
  const bool fat32 = layout.type == FatType::Fat32;
  Sector record = fat32 ? fat32_boot_template() : fat16_boot_template();
  put_common_parameters(record, layout);
  if (fat32)
    put_fat32_continuation(record, layout);
  else
    put_fat16_continuation(record, layout);
  const VolumeLabel name = boot_label_field(label);
  std::copy(name.begin(), name.end(), record.begin() + label_offset(layout.type));
  put_boot_signature(record);
  return record;
}

uint32_t aligned_free_clusters(const AlignedLayout& layout) {
  return layout.clusters - 1;
}

bool aligned_image_part(const AlignedLayout& layout, std::string_view label, uint32_t from,
                        std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), uint8_t{0});
  ImagePart image(from, out);
  const uint32_t h = layout.partitionStart;
  const Sector record = aligned_boot_record(layout, label);
  image.put(0, aligned_master_boot_record(layout));
  image.put(h, record);
  if (layout.type == FatType::Fat32) {
    Sector info{};
    fill_fs_info(info, aligned_free_clusters(layout), kFsInfoNextFree);
    image.put(h + 1, info);
    image.put(h + 7, info);
    image.put(h + 6, record);
    image.put(h + 2, fat32_second_boot_sector());
    image.put(h + 8, fat32_second_boot_sector());
  }
  const uint32_t firstFat = h + layout.reservedSectors;
  for (uint32_t fat : {firstFat, firstFat + layout.fatSectors})
    image.put(fat, fat_head(layout.type));
  const uint32_t root = firstFat + 2 * layout.fatSectors;
  // The entry carries the boot record's label; an empty label leaves its
  // first byte 0, which ends the directory.
  const VolumeLabel name = label_is_empty(label) ? VolumeLabel{} : boot_label_field(label);
  image.put(root, volume_label_entry(name, kLabelEntryStamp));
  return image.touched();
}

uint32_t _UFD_DoFormat(AreaWriter& area, std::string_view label, uint32_t /*choice*/,
                       uint32_t first, uint32_t areaSectors, uint32_t allocationUnit) {
  const auto layout = plan_aligned_layout(areaSectors, allocationUnit);
  if (!layout) return kReadFail;
  const uint32_t total = layout->image_sectors();
  std::vector<uint8_t> chunk;
  try {
    chunk.resize(size_t{std::min(total, kWriteChunkSectors)} * 512);
  } catch (const std::bad_alloc&) {
    DbgTrace("_UFD_DoFormat: TARVEX_ERROR_INSUFFICIENT_RESOURCE, %d:%d\n", static_cast<int>(total),
             ENOMEM);
    return kInsufficientResource;
  }
  for (uint32_t done = 0; done < total; done += kWriteChunkSectors) {
    const auto part =
        std::span(chunk).first(size_t{std::min(kWriteChunkSectors, total - done)} * 512);
    const bool structures = aligned_image_part(*layout, label, done, part);
    if (!(structures ? area.write(first + done, part) : area.write_zeros(first + done, part)))
      return kWriteFail;
  }

  Sector readBack{};
  if (!area.read(first, readBack)) {
    DbgTrace("_UFD_DoFormat: _UFD_USBReadPublicData, %d:%d\n", static_cast<int>(first),
             static_cast<int>(area.last_error()));
    return kReadFail;
  }
  if (readBack != aligned_master_boot_record(*layout)) return kWriteFail;
  if (!area.read(first + layout->partitionStart, readBack)) return kReadFail;
  if (readBack != aligned_boot_record(*layout, label)) return kWriteFail;
  return kOk;
}

}  // namespace ufdk::format
