/*
 * Finds a FAT volume on a LUN and reads, writes or removes its label, or tells its FAT type. The
 * three public functions start with find_volume, which turns a boot record into a FatVolume; the
 * label functions then scan the root directory for the label entry and a reusable slot. A write
 * changes the root directory first, then the label in the boot record, and on FAT32 also the
 * backup boot record. No state is kept between calls, so each one reads the geometry from the
 * device again.
 */
#include "platform/fat_volume_label.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/byte_order.h"
#include "common/fat_fields.h"
#include "common/sector.h"
#include "common/volume_label_rules.h"

namespace ufdk::platform {
namespace {

using Sector = std::array<uint8_t, kSectorSize>;

using fat::kAttrLongName;
using fat::kAttrVolumeId;
using fat::kLabelSize;
constexpr size_t kEntrySize = fat::kDirEntrySize;
constexpr uint8_t kEntryFree = fat::kDirEntryFree;
constexpr uint8_t kEntryEnd = fat::kDirEntryEnd;
constexpr uint32_t kMaxRootClusters = 4096;  // a loop in the FAT ends the walk

// Positions and sizes count 512-byte sectors, and the computed starts are absolute on the LUN
// because they build on first. With first 63, reserved 1, two FATs of 250 sectors and 32 root
// sectors, the FAT starts at 64, the root directory at 564 and the data at 596.
struct FatVolume {
  uint32_t first = 0;  // boot record sector on the LUN
  bool fat32 = false;
  uint32_t sectorsPerCluster = 0;
  uint32_t reserved = 0;
  uint32_t fatSectors = 0;
  uint32_t fats = 0;
  uint32_t rootDirSectors = 0;
  uint32_t rootCluster = 0;
  uint32_t backupBoot = 0;
  uint32_t totalSectors = 0;
  size_t labelOffset = 0;  // of the label in the boot record; 0 when it has none

  uint32_t fat_start() const { return first + reserved; }
  uint32_t root_start() const { return fat_start() + fats * fatSectors; }
  uint32_t data_start() const { return root_start() + rootDirSectors; }
  // Cluster numbering begins at 2, so a smaller number would wrap around. With data at 596 and 4
  // sectors per cluster, cluster 5 starts at 596 + 3 * 4 = 608.
  uint32_t cluster_sector(uint32_t cluster) const {
    return data_start() + (cluster - 2) * sectorsPerCluster;
  }
};

bool has_signature(const Sector& s) {
  return s[fat::kSignature] == fat::kSignature0 && s[fat::kSignature + 1] == fat::kSignature1;
}

// v & (v - 1) clears the lowest set bit, so only a single-bit value gives zero: 8 & 7 is 0, but 6
// & 5 is 4.
bool power_of_two(uint32_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

// A partition table's sector ends in the same signature as a boot record, so the jump byte and the
// geometry have to be plausible too before the sector counts as a volume.
std::optional<FatVolume> parse_boot_record(const Sector& s, uint32_t first) {
  if (!has_signature(s)) return std::nullopt;
  if (s[fat::kJump] != 0xEB && s[fat::kJump] != 0xE9) return std::nullopt;
  FatVolume v;
  v.first = first;
  v.sectorsPerCluster = s[fat::kSectorsPerCluster];
  v.reserved = load_le16(s, fat::kReservedSectors);
  v.fats = s[fat::kFatCount];
  const uint32_t rootEntries = load_le16(s, fat::kRootEntries);
  const uint32_t fat16Size = load_le16(s, fat::kFatSectors16);
  if (load_le16(s, fat::kBytesPerSector) != kSectorSize || !power_of_two(v.sectorsPerCluster) ||
      v.reserved == 0 || v.fats == 0 || v.fats > 2)
    return std::nullopt;
  // A zero 16-bit FAT size marks the FAT32 layout, which keeps the size in a 32-bit field.
  v.fat32 = fat16Size == 0;
  v.fatSectors = v.fat32 ? load_le32(s, fat::kFatSectors32) : fat16Size;
  if (v.fatSectors == 0) return std::nullopt;
  // Rounds up to whole sectors: 512 entries of 32 bytes fill 32 sectors, and 500 entries still
  // need 32.
  v.rootDirSectors =
      static_cast<uint32_t>((rootEntries * kEntrySize + kSectorSize - 1) / kSectorSize);
  v.totalSectors = load_le16(s, fat::kTotalSectors16) != 0 ? load_le16(s, fat::kTotalSectors16)
                                                           : load_le32(s, fat::kTotalSectors32);
  if (v.fat32) {
    v.rootCluster = load_le32(s, fat::kRootCluster);
    v.backupBoot = load_le16(s, fat::kBackupBootSector);
    // A FAT32 root directory is a cluster chain and has no fixed area; the other layouts must have
    // one, which the else branch checks.
    if (v.rootCluster < 2 || v.rootDirSectors != 0) return std::nullopt;
    // The boot record has a label field only with the extended signature. Otherwise labelOffset
    // stays 0 and a label write leaves the boot record alone.
    if (s[fat::kBootSignature32] == fat::kExtendedBootSignature)
      v.labelOffset = fat::kVolumeLabel32;
  } else {
    if (v.rootDirSectors == 0) return std::nullopt;
    if (s[fat::kBootSignature16] == fat::kExtendedBootSignature)
      v.labelOffset = fat::kVolumeLabel16;
  }
  return v;
}

// The volume at sector 0 (a superfloppy) or in the first partition entry.
std::optional<FatVolume> find_volume(SectorDevice& device) {
  Sector s{};
  if (!device.read_sector(0, s)) return std::nullopt;
  if (auto volume = parse_boot_record(s, 0)) return volume;
  const auto entry =
      std::span<const uint8_t>(s).subspan(fat::kPartitionTable, fat::kPartitionEntrySize);
  if (!has_signature(s) || entry[fat::kPartitionType] == 0) return std::nullopt;
  // entry is a view into s, so the start is taken out before the next read overwrites the buffer.
  const uint32_t start = load_le32(entry, fat::kPartitionStart);
  if (start == 0 || !device.read_sector(start, s)) return std::nullopt;
  return parse_boot_record(s, start);
}

// The root directory's sectors in order (FAT32: along its cluster chain).
std::optional<std::vector<uint32_t>> root_sectors(SectorDevice& device, const FatVolume& v) {
  std::vector<uint32_t> sectors;
  if (!v.fat32) {
    for (uint32_t i = 0; i < v.rootDirSectors; ++i) sectors.push_back(v.root_start() + i);
    return sectors;
  }
  Sector fat{};
  uint32_t cachedFatSector = 0;
  bool cached = false;
  uint32_t cluster = v.rootCluster;
  // A value below 2 or from 0x0FFFFFF7 up (bad cluster or end of chain) ends the walk without an
  // error, and the sectors gathered so far are used.
  for (uint32_t n = 0; n < kMaxRootClusters && cluster >= 2 && cluster < 0x0FFFFFF7; ++n) {
    for (uint32_t i = 0; i < v.sectorsPerCluster; ++i)
      sectors.push_back(v.cluster_sector(cluster) + i);
    // FAT32 entries take four bytes, 128 to a sector: cluster 300 is in the FAT's sector 2 at byte
    // 44 * 4 = 176. The sector is kept between rounds because neighbouring clusters usually share
    // it, and the mask below drops the four reserved top bits.
    const uint32_t fatSector = v.fat_start() + cluster / 128;
    if (!cached || fatSector != cachedFatSector) {
      if (!device.read_sector(fatSector, fat)) return std::nullopt;
      cachedFatSector = fatSector;
      cached = true;
    }
    cluster = load_le32(fat, (cluster % 128) * 4) & 0x0FFFFFFF;
  }
  return sectors;
}

// A long-name entry has the volume bit set as well, so it must be ruled out before that bit is
// tested.
bool is_label_entry(std::span<const uint8_t> e) {
  return e[0] != kEntryEnd && e[0] != kEntryFree && e[fat::kDirAttributes] != kAttrLongName &&
         (e[fat::kDirAttributes] & kAttrVolumeId) != 0;
}

struct EntryPlace {
  uint32_t sector = 0;
  size_t offset = 0;
};

// labelSector is filled only together with label. free is the first reusable slot met before the
// scan stopped.
struct RootScan {
  std::optional<EntryPlace> label;
  std::optional<EntryPlace> free;
  Sector labelSector{};
};

std::optional<RootScan> scan_root(SectorDevice& device, const FatVolume& v) {
  const auto sectors = root_sectors(device, v);
  if (!sectors) return std::nullopt;
  RootScan scan;
  Sector s{};
  for (const uint32_t sector : *sectors) {
    if (!device.read_sector(sector, s)) return std::nullopt;
    for (size_t at = 0; at < s.size(); at += kEntrySize) {
      const std::span<const uint8_t> entry(s.data() + at, kEntrySize);
      if (is_label_entry(entry)) {
        scan.label = EntryPlace{sector, at};
        scan.labelSector = s;
        return scan;
      }
      // The first deleted slot is remembered, but the scan goes on since a label may still follow.
      // The end marker also counts as a free slot, and nothing after it is looked at.
      if (!scan.free && (entry[0] == kEntryFree || entry[0] == kEntryEnd))
        scan.free = EntryPlace{sector, at};
      if (entry[0] == kEntryEnd) return scan;
    }
  }
  return scan;
}

std::string unpadded(std::span<const uint8_t> name) {
  std::string text(name.begin(), name.end());
  // 0xE5 as a first byte means a deleted entry, so a name that really starts with it is stored
  // with an escape byte, turned back here. Only trailing padding is removed below; blanks inside
  // the label stay.
  if (!text.empty() && static_cast<uint8_t>(text[0]) == fat::kDirEntryE5Escape)
    text[0] = static_cast<char>(0xE5);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

bool write_boot_label(SectorDevice& device, uint32_t sector, size_t offset,
                      std::span<const uint8_t, kLabelSize> name) {
  Sector s{};
  if (!device.read_sector(sector, s)) return false;
  std::copy(name.begin(), name.end(), s.begin() + static_cast<std::ptrdiff_t>(offset));
  return device.write_sector(sector, s);
}

// Needs scan.label or scan.free to be set, and scan.label when removing; write_fat_volume_label
// checks this before calling. The sector is read again and written back whole, so its other
// entries survive.
bool write_root_entry(SectorDevice& device, const RootScan& scan,
                      std::span<const uint8_t, kLabelSize> name, bool remove) {
  const EntryPlace place = scan.label ? *scan.label : *scan.free;
  Sector s{};
  if (!device.read_sector(place.sector, s)) return false;
  auto* entry = s.data() + place.offset;
  if (remove) {
    entry[0] = kEntryFree;
  } else {
    // A reused slot may still carry a deleted file's size and cluster, so it is cleared. An
    // existing label entry keeps its other fields.
    if (!scan.label) std::fill(entry, entry + kEntrySize, uint8_t{0});
    std::copy(name.begin(), name.end(), entry);
    entry[fat::kDirAttributes] = kAttrVolumeId;
  }
  return device.write_sector(place.sector, s);
}

}  // namespace

std::optional<std::string> read_fat_volume_label(SectorDevice& device) {
  const auto volume = find_volume(device);
  if (!volume) return std::nullopt;
  const auto scan = scan_root(device, *volume);
  if (!scan) return std::nullopt;
  if (!scan->label) return std::string{};
  return unpadded(std::span(scan->labelSector).subspan(scan->label->offset, kLabelSize));
}

bool write_fat_volume_label(SectorDevice& device, std::string_view label) {
  // A longer label is cut to 11 bytes instead of refused, and only the part that is kept gets
  // validated.
  label = label.substr(0, std::min(label.size(), kLabelSize));
  if (!IsValidVolumeLabel(label)) return false;
  const auto volume = find_volume(device);
  if (!volume) return false;
  const auto scan = scan_root(device, *volume);
  if (!scan) return false;
  const bool remove = label.empty();
  std::array<uint8_t, kLabelSize> name{};
  name.fill(' ');
  std::copy(label.begin(), label.end(), name.begin());
  if (name[0] == kEntryFree) name[0] = fat::kDirEntryE5Escape;
  if (remove) {
    // Removing a label that is not there is no failure; the boot record is still brought into line
    // below.
    if (scan->label && !write_root_entry(device, *scan, name, true)) return false;
  } else {
    if (!scan->label && !scan->free) return false;
    if (!write_root_entry(device, *scan, name, false)) return false;
  }
  // The boot record's copy says "NO NAME" when the volume has no label.
  static constexpr std::array<uint8_t, kLabelSize> kNoName{'N', 'O', ' ', 'N', 'A', 'M',
                                                           'E', ' ', ' ', ' ', ' '};
  const auto& bootName = remove ? kNoName : name;
  // The root directory is already changed here, so a false from the writes below means that only
  // the boot record copies may lag behind.
  if (volume->labelOffset == 0) return true;
  if (!write_boot_label(device, volume->first, volume->labelOffset, bootName)) return false;
  // The backup must lie within the reserved sectors; an offset beyond them would put the label
  // into the FAT or the data.
  if (volume->fat32 && volume->backupBoot != 0 && volume->backupBoot < volume->reserved)
    return write_boot_label(device, volume->first + volume->backupBoot, volume->labelOffset,
                            bootName);
  return true;
}

std::optional<std::string> read_fat_volume_type(SectorDevice& device) {
  const auto volume = find_volume(device);
  if (!volume) return std::nullopt;
  // The type follows from the cluster count alone, as every FAT driver tells it.
  const uint32_t metadata = volume->data_start() - volume->first;
  // Guards the unsigned subtraction below against wrapping. With 204800 sectors in total, 433 of
  // metadata and 4 per cluster, 51091 clusters remain, which makes FAT16.
  if (volume->totalSectors <= metadata) return std::nullopt;
  const uint32_t clusters = (volume->totalSectors - metadata) / volume->sectorsPerCluster;
  if (clusters < 4085) return std::string("FAT12");
  if (clusters < 65525) return std::string("FAT16");
  return std::string("FAT32");
}

}  // namespace ufdk::platform
