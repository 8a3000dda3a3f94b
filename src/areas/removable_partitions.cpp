#include "areas/removable_partitions.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "common/failure_cause.h"
#include "common/process_state.h"
#include "common/result_codes.h"
#include "common/secure_wipe.h"
#include "common/trace.h"
#include "controller/capacity.h"
#include "controller/lun_memory.h"
#include "controller/memory_map.h"
#include "controller/status.h"
#include "controller/ublock.h"
#include "controller/ublock_layout.h"
#include "format/aligned_format.h"
#include "format/format_disk.h"
#include "format/lun_area.h"
#include "protection/data_key.h"
#include "protection/key_wrap.h"
#include "protection/password.h"
#include "protection/retry_limit.h"
#include "transport/commands.h"
#include "transport/families.h"
#include "transport/open_usb.h"

namespace ufdk::areas {
namespace {

using controller::kLunRecordCount;
using controller::UBlockBuffer;
using controller::UBlockSector;
using transport::DeviceHandle;

// The sizes the capacity writer leaves in the LUN's memory record.
struct SizeAddresses {
  uint16_t publicSize;
  uint16_t privateSize;
};
constexpr SizeAddresses kChipAbSizes{controller::memory_map::tv7140ab::kPublicSize,
                                     controller::memory_map::tv7140ab::kPrivateSize};
constexpr SizeAddresses kLunTableSizes{controller::memory_map::lun_records::kPublicSize,
                                       controller::memory_map::lun_records::kPrivateSize};
// The TV7126 re-division clears LUN 0's status byte first.
constexpr uint16_t kTv7126ClearedByte = controller::memory_map::lun_records::kStatus;

// Merged areas of more than 16 MB get the aligned formatter.
constexpr uint32_t kSectorsPerMb = 2048;
constexpr uint32_t kAlignedMergeMb = 16;

void write_memory_sizes(DeviceHandle& handle, SizeAddresses at, uint8_t lun, uint32_t publicSize,
                        uint32_t privateSize) {
  controller::WriteMemoryBe32(handle, controller::lun_memory_address(at.publicSize, lun),
                              publicSize);
  controller::WriteMemoryBe32(handle, controller::lun_memory_address(at.privateSize, lun),
                              privateSize);
}

// The capacity command; 41 when it fails (the command passes its own line).
uint32_t send_capacity(DeviceHandle& handle, uint32_t publicSize, uint32_t privateSize) {
  return transport::SendWriteCapacity(handle, publicSize, privateSize) ? kOk : kCapacityCommand;
}

// The sizes of LUN record `lun` in sector 0, written back. 0, 10 or 24.
uint32_t write_record_sizes(DeviceHandle& handle, uint32_t publicSize, uint32_t privateSize,
                            uint8_t lun) {
  UBlockBuffer block{};
  if (!controller::ReadUBlock(handle, block, controller::kMainSectorIndex)) return kUBlockRead;
  const auto record = UBlockSector(block, FWVersion()).lun_record(lun);
  record->set_public_size(publicSize);
  record->set_private_size(privateSize);
  if (!controller::WriteUBlock(handle, block, controller::kMainSectorIndex)) return kUBlockWrite;
  return kOk;
}

// Chip AA: the private bounds of its one LUN, then the command.
uint32_t write_chip_aa_capacity(DeviceHandle& handle, uint32_t publicSize, uint32_t privateSize) {
  UBlockBuffer block{};
  if (!controller::ReadUBlock(handle, block, controller::kMainSectorIndex)) return kUBlockRead;
  const UBlockSector sector(block, FWVersion());
  sector.set_private_start(publicSize);
  sector.set_private_size(privateSize);
  if (!controller::WriteUBlock(handle, block, controller::kMainSectorIndex)) return kUBlockWrite;
  return send_capacity(handle, publicSize, privateSize);
}

bool usable_lun(uint8_t lun) {
  return lun < kLunRecordCount;
}

std::string_view merge_label(std::optional<std::string_view> label) {
  if (label && label->size() <= kLabelLength) return *label;
  const VolumeLabelBuffer& current = Lun0Label();
  return {current.data(), strnlen(current.data(), current.size())};
}

void store_label(VolumeLabelBuffer& buffer, std::string_view label) {
  std::fill_n(buffer.begin(), kLabelLength, '\0');
  std::copy_n(label.begin(), std::min(label.size(), kLabelLength), buffer.begin());
}

// The cipher-engine TV7122: each private part of the new division gets a
// data key of its own, formatted under and wrapped under that part's password
// alone. A key shared with another record, or left under the empty password
// somewhere, would open a protected part without its password.
struct PrivateKeys {
  std::array<protection::DataKeyHalves, 2> halves;
  std::array<const protection::DataKeyHalves*, 2> forEntry{};  // by data entry
};

// Keys for the data entries with a private part; false when the secure
// random source gives none.
bool make_private_keys(const std::array<const RemovableLun*, 2>& entries, PrivateKeys& keys) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i] == nullptr || entries[i]->privateSectors == 0) continue;
    if (!protection::make_data_key(keys.halves[i])) return false;
    keys.forEntry[i] = &keys.halves[i];
  }
  return true;
}

bool wrap_private_keys(DeviceHandle& handle, const std::array<const RemovableLun*, 2>& entries,
                       const std::array<uint8_t, 2>& entryLuns, const PrivateKeys& keys) {
  std::array<protection::NewKeyRecord, 2> parts{};
  size_t count = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (keys.forEntry[i] == nullptr) continue;
    parts[count++] = {entryLuns[i], entries[i]->password, entries[i]->hint, keys.forEntry[i]};
  }
  return protection::WriteNewKeyRecords(handle, std::span(parts).first(count));
}

// True when the LUN needs no password or got it and its allowance. On the
// cipher engine the key record already holds it.
bool give_password(DeviceHandle& handle, const RemovableLun& lun, uint8_t lunIndex, bool cipher) {
  if (lun.privateSectors == 0) return true;
  if (!cipher && !protection::ChangePassword(handle, "", lun.password, lun.hint, lunIndex))
    return false;
  return protection::WritePasswordTriesLeft(handle, lunIndex, kNewPasswordTries) == kOk;
}

bool has_size(const RemovableLun& lun) {
  return uint64_t{lun.publicSectors} + lun.privateSectors != 0;
}

// The LUN indexes the data LUNs of the new division take: one after the other
// from behind the CD-ROM, for those with a size only. A LUN without a size
// gets no index (none).
constexpr uint8_t kNoLun = 0xFF;
std::array<uint8_t, 2> data_lun_indexes(bool withCdrom, const RemovableLun& lun0,
                                        const RemovableLun& lun1) {
  uint8_t next = withCdrom ? 1 : 0;
  std::array<uint8_t, 2> indexes{kNoLun, kNoLun};
  if (has_size(lun0)) indexes[0] = next++;
  if (has_size(lun1)) indexes[1] = next;
  return indexes;
}

// Every private part must land where the family keeps a password for it; a
// TV7140AB has two password records for three LUN records. Each password
// must fit its field whole (8 characters on TV7140AA and TV7101): cut, it
// would never be accepted.
bool passwords_have_records(DeviceHandle& handle, const std::array<uint8_t, 2>& indexes,
                            const RemovableLun& lun0, const RemovableLun& lun1) {
  UBlockBuffer block{};
  if (!controller::ReadUBlock(handle, block, controller::kMainSectorIndex)) return false;
  const UBlockSector sector(block, FWVersion());
  const auto longest = protection::LongestPassword(FWVersion());
  const std::array<const RemovableLun*, 2> luns{&lun0, &lun1};
  for (size_t i = 0; i < luns.size(); ++i) {
    if (luns[i]->privateSectors == 0) continue;
    if (!longest || luns[i]->password.size() > *longest) {
      DbgTrace("UFDK_SetRemovableDrivePartitions: password longer than the drive keeps\n");
      return false;
    }
    if (!sector.has_lun_table()) continue;
    if (!sector.password_record_for_lun(indexes[i])) {
      note_failure(Result::kNotSupported);
      DbgTrace("UFDK_SetRemovableDrivePartitions: no password record for LUN %u\n",
               unsigned{indexes[i]});
      return false;
    }
  }
  return true;
}

bool division_acceptable(const RemovableSizes& present, const RemovablePartition& first,
                         const RemovablePartition& second) {
  // Summed without wrap-around, so that no pair of sizes passes by overflowing.
  const uint64_t presentTotal = uint64_t{present.lun0Size} + present.lun1Size;
  const uint64_t newTotal = uint64_t{first.TotalSectors} + second.TotalSectors;
  return presentTotal == newTotal && first.PrivateSectors <= first.TotalSectors &&
         second.PrivateSectors <= second.TotalSectors;
}

RemovableLun lun_of(const RemovablePartition& partition) {
  RemovableLun lun;
  lun.publicSectors = partition.TotalSectors - partition.PrivateSectors;
  lun.privateSectors = partition.PrivateSectors;
  lun.password = partition.PasswordText.substr(0, protection::kLongestPassword);
  lun.hint = partition.HintText.substr(0, protection::kLongestHint);
  return lun;
}

// More than one data LUN beside the CD-ROM: merge them first. Whether a
// merge ran; nothing when it failed.
std::optional<bool> merge_if_divided(DeviceHandle& handle, char letter, std::string_view label) {
  int dataLuns = ReadLunCount(handle);
  uint8_t cdromIndex = 0;
  if (controller::IsCDROM(handle, &cdromIndex)) --dataLuns;
  if (dataLuns <= 1) return false;
  if (!_ResetRemovableDrivePartitions(letter, label)) return std::nullopt;
  return true;
}

bool set_division(DeviceHandle& handle, const PartitionEntry& hidden, const PartitionEntry& cdrom,
                  const RemovableLun& lun0, const RemovableLun& lun1, char letter);

// The hidden area and CD-ROM a new division keeps, from one read of the
// block; false when a read fails (a 0 taken for "no such area" would leave
// the area out of the new division).
bool read_kept_areas(DeviceHandle& handle, PartitionEntry& hidden, PartitionEntry& cdrom) {
  UBlockBuffer block{};
  if (!controller::ReadUBlock(handle, block, controller::kMainSectorIndex)) return false;
  const UBlockSector sector(block, FWVersion());
  const auto hiddenSize = controller::checked_hidden_capacity_of(handle, sector);
  if (!hiddenSize) return false;
  hidden.PublicSectors = *hiddenSize;
  cdrom.PublicSectors = controller::cdrom_capacity_of(sector);
  return true;
}

// The layout request of a division: the entries with a size, in the order
// hidden, CD-ROM, LUN 0, LUN 1, and which LUN each data entry came from.
struct DivisionRequest {
  DivisionRequest(const PartitionEntry& hidden, const PartitionEntry& cdrom,
                  const RemovableLun& lun0, const RemovableLun& lun1) {
    if (hidden.PublicSectors != 0) all[count++] = hidden;
    if (cdrom.PublicSectors != 0) all[count++] = cdrom;
    size_t data = 0;
    for (const RemovableLun* lun : {&lun0, &lun1}) {
      if (!has_size(*lun)) continue;
      all[count++] = {kDataEntry, lun->publicSectors, lun->privateSectors, 0};
      dataLuns[data] = lun;
      fromSecond[data] = lun == &lun1;
      ++data;
    }
  }
  std::span<const PartitionEntry> entries() const { return std::span(all).first(count); }
  // The LUN index each data entry lands on, from the indexes of both records.
  std::array<uint8_t, 2> lunOf(const std::array<uint8_t, 2>& indexes) const {
    return {indexes[fromSecond[0] ? 1 : 0], indexes[fromSecond[1] ? 1 : 0]};
  }

  std::array<PartitionEntry, 4> all{};
  size_t count = 0;
  std::array<const RemovableLun*, 2> dataLuns{};  // by data entry
  std::array<bool, 2> fromSecond{};
};

}  // namespace

RemovableSizes GetRemovableDrivePartitions(DeviceHandle& handle) {
  RemovableSizes sizes;
  handle.remember_ublock_sectors_at_once();  // every size comes from the main sector
  // With the CD-ROM in record 0 the data LUNs are LUN indexes 1 and 2.
  const bool cdromFirst = controller::IsCDROM(handle, 0);
  const uint8_t firstData = cdromFirst ? 1 : 0;
  sizes.lun0Size = controller::ReadLUN0Capacity(handle);
  sizes.lun0PrivateSize = controller::ReadPrivateCapacity(handle, firstData);
  // The families without LUN records have no LUN 1; their private-size
  // sources would answer LUN 0's size for it.
  if (has_lun_records(FWVersion()) && !controller::IsCDROM(handle, 1)) {
    sizes.lun1Size = controller::_UFD_ReadLUN1Capacity(handle);
    sizes.lun1PrivateSize =
        controller::ReadPrivateCapacity(handle, static_cast<uint8_t>(firstData + 1));
  }
  return sizes;
}

bool SetRemovableDrivePartitions(char letter, const RemovablePartition& first,
                                 const RemovablePartition& second) {
  const StackWipe passwordCopies;
  const RemovableLun lun0 = lun_of(first);
  const RemovableLun lun1 = second.TotalSectors != 0 ? lun_of(second) : RemovableLun{};
  PartitionEntry hidden{kHiddenEntry, 0, 0, kPartitionStamp};
  PartitionEntry cdrom{kCdromEntry, 0, 0, 0};
  // One handle for the checks, the merge's question and the new layout: the
  // main sector is read once for all of them while nothing is written.
  DeviceHandle handle = transport::OpenUsb(letter);
  if (!handle) return false;
  handle.remember_ublock_sectors_at_once();
  {
    const RemovableSizes present = GetRemovableDrivePartitions(handle);
    if (!division_acceptable(present, first, second)) {
      note_failure(Result::kBadArgument);
      return false;
    }
    // Every refusal comes before the merge, the first write: the new layout
    // is computed and checked whole from what the drive has now.
    if (!format::public_area_reachable(handle)) {
      note_failure(Result::kWrongAreaShown);
      DbgTrace("UFDK_SetRemovableDrivePartitions: Disk %c: private area shown\n", letter);
      return false;
    }
    if (!read_kept_areas(handle, hidden, cdrom)) return false;
    const bool withCdrom = cdrom.PublicSectors != 0;
    if (!passwords_have_records(handle, data_lun_indexes(withCdrom, lun0, lun1), lun0, lun1))
      return false;
    const DivisionRequest request(hidden, cdrom, lun0, lun1);
    if (const uint32_t r = CheckLayout(handle, request.entries()); r != kOk) {
      note_failure(result_of_code(r));
      return false;
    }
  }
  const std::optional<bool> merged = merge_if_divided(handle, letter, first.VolumeLabel);
  if (!merged) return false;
  store_label(Lun0Label(), first.VolumeLabel);
  store_label(Lun1Label(), second.VolumeLabel);
  // The merge changed the drive through a handle of its own: what this one
  // read is the drive's no longer.
  if (*merged) {
    handle.close();
    return _SetRemovableDrivePartitions(hidden, cdrom, lun0, lun1, letter);
  }
  return set_division(handle, hidden, cdrom, lun0, lun1, letter);
}

bool _SetRemovableDrivePartitions(const PartitionEntry& hidden, const PartitionEntry& cdrom,
                                  const RemovableLun& lun0, const RemovableLun& lun1, char letter) {
  DeviceHandle handle = transport::OpenUsbOrTrace(letter, "_SetRemovableDrivePartitions");
  if (!handle) return false;
  return set_division(handle, hidden, cdrom, lun0, lun1, letter);
}

namespace {

bool set_division(DeviceHandle& handle, const PartitionEntry& hidden, const PartitionEntry& cdrom,
                  const RemovableLun& lun0, const RemovableLun& lun1, char letter) {
  // The layout lifts write protection once the request has passed its checks.
  const DivisionRequest request(hidden, cdrom, lun0, lun1);
  // The passwords go where the data entries land: a LUN without a size takes
  // no record, so a second record alone becomes the first data LUN.
  const auto indexes = data_lun_indexes(cdrom.PublicSectors != 0, lun0, lun1);
  bool cipher = false;
  if (is_tv7122(FWVersion())) {
    const auto engine = controller::ReadAesEnable(handle);
    if (!engine) return false;
    cipher = *engine;
  }
  PrivateKeys keys;
  if (cipher && !make_private_keys(request.dataLuns, keys)) {
    DbgTrace("_SetRemovableDrivePartitions: Disk %c: no data key could be made\n", letter);
    return false;
  }
  if (const uint32_t r =
          LayoutPartitions(handle, request.entries(),
                           cipher ? std::span<const protection::DataKeyHalves* const>(keys.forEntry)
                                  : std::span<const protection::DataKeyHalves* const>());
      r != kOk) {
    note_failure(result_of_code(r));
    return false;
  }

  bool keysWrapped = true;
  if (cipher) {
    // The formatting key leaves controller memory; a login loads it again.
    protection::clear_data_key(handle);
    keysWrapped = wrap_private_keys(handle, request.dataLuns, request.lunOf(indexes), keys);
    if (!keysWrapped)
      DbgTrace("_SetRemovableDrivePartitions: Disk %c: key records not written\n", letter);
  }
  // Both are tried, so that one failure leaves no other private part open.
  const bool lun0Set = give_password(handle, lun0, indexes[0], cipher);
  const bool lun1Set = give_password(handle, lun1, indexes[1], cipher);
  const bool reloaded = transport::ReloadUBlock(handle);
  return keysWrapped && lun0Set && lun1Set && reloaded;
}

}  // namespace

bool _ResetRemovableDrivePartitions(char letter, std::optional<std::string_view> label) {
  if (controller::IsCDROMDrive(letter)) {
    note_failure(Result::kNotSupported);
    DbgTrace("_ResetRemovableDrivePartitions: Disk %c: is CDROM\n", letter);
    return false;
  }
  DeviceHandle handle = transport::OpenUsbOrTrace(letter, "_ResetRemovableDrivePartitions:");
  if (!handle) return false;
  // A LUN that cannot be told has no record, memory or area to merge into.
  const uint8_t lun = controller::GetActiveLun(handle);
  if (!usable_lun(lun)) return false;
  if (controller::IsWriteProtect(handle)) controller::SetWriteProtection(handle, 0, 0, lun);

  const uint32_t total =
      controller::ReadLUN0Capacity(handle) + controller::_UFD_ReadLUN1Capacity(handle);
  WriteCapacity(handle, total, 0, lun);
  const std::string_view name = merge_label(label);
  const uint32_t r =
      total / kSectorsPerMb > kAlignedMergeMb
          ? format::_UFD_DoFormat(handle, name, format::kFileSystemChoiceAuto, 0, total, lun, 0)
          : format::SetupVolume(handle, lun, 1, name, total, 0, 0);
  if (r != kOk) return false;

  controller::ToggleLunRefresh(handle, lun);
  return true;
}

uint32_t WriteCapacity(DeviceHandle& handle, uint32_t publicSize, uint32_t privateSize,
                       uint8_t lun) {
  const uint32_t fw = FWVersion();
  if (is_chip_aa(fw)) return write_chip_aa_capacity(handle, publicSize, privateSize);
  if (is_tv7101(fw)) return send_capacity(handle, publicSize, privateSize);
  if (!has_lun_records(fw) || !usable_lun(lun)) return kUnknownChip;

  if (const uint32_t r = write_record_sizes(handle, publicSize, privateSize, lun); r != kOk)
    return r;
  if (is_tv7126(fw)) transport::WriteMemory(handle, kTv7126ClearedByte, 0);
  write_memory_sizes(handle, is_tv7140ab(fw) ? kChipAbSizes : kLunTableSizes, lun, publicSize,
                     privateSize);
  return kOk;
}

uint8_t ReadLunCount(DeviceHandle& handle) {
  UBlockBuffer block{};
  if (!controller::ReadUBlock(handle, block, controller::kMainSectorIndex)) return 0;
  const UBlockSector sector(block, FWVersion());
  const auto family = family_of(FWVersion());
  if (!family) return 0;
  if (sector.has_lun_table()) return sector.lun_count();
  return 1;
}

}  // namespace ufdk::areas
