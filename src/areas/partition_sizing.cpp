#include "areas/partition_sizing.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "areas/area_format.h"
#include "common/failure_cause.h"
#include "common/process_state.h"
#include "common/result_codes.h"
#include "common/trace.h"
#include "controller/capacity.h"
#include "controller/status.h"
#include "controller/ublock.h"
#include "controller/ublock_layout.h"
#include "discovery/identity.h"
#include "format/format_disk.h"
#include "protection/data_key.h"
#include "protection/password.h"
#include "protection/retry_limit.h"
#include "transport/commands.h"
#include "transport/families.h"

namespace ufdk::areas {
namespace {

using controller::kLunRecordCount;
using controller::UBlockBuffer;
using controller::UBlockSector;
using transport::DeviceHandle;

// The request as the walk finds it: the data entries in their order.
struct Request {
  const PartitionEntry* hidden = nullptr;
  const PartitionEntry* cdrom = nullptr;
  std::array<const PartitionEntry*, kLunRecordCount> data{};
  size_t dataCount = 0;
  uint64_t sum = 0;  // every size of every entry taken, without wrap-around
};

uint32_t take_request(std::span<const PartitionEntry> entries, Request& request) {
  for (const PartitionEntry& entry : entries) {
    switch (entry.Kind) {
      case kHiddenEntry:
        if (entry.Stamp == 0) return kLayoutHiddenWithoutStamp;
        if (request.hidden != nullptr) return kLayoutSecondHidden;
        request.hidden = &entry;
        break;
      case kCdromEntry:
        if (request.cdrom != nullptr) return kLayoutSecondCdrom;
        request.cdrom = &entry;
        break;
      case kDataEntry:
      case kFlaggedDataEntry:
        if (request.dataCount < request.data.size()) request.data[request.dataCount] = &entry;
        ++request.dataCount;
        break;
      default:
        continue;
    }
    request.sum += uint64_t{entry.PublicSectors} + entry.PrivateSectors;
  }
  return kOk;
}

// The LUN records left for data LUNs: three, or two beside the CD-ROM; the
// families without records keep one data LUN.
size_t data_records(uint32_t fw, bool withCdrom) {
  if (!is_known_family(fw)) return 0;
  if (!has_lun_records(fw)) return 1;
  return kLunRecordCount - (withCdrom ? 1u : 0u);
}

uint32_t total_of(const PartitionEntry& entry) {
  return entry.PublicSectors + entry.PrivateSectors;
}

uint8_t data_flags(const PartitionEntry& entry) {
  return entry.Kind == kFlaggedDataEntry ? controller::LunRecord::kWriteProtectBit : 0;
}

uint8_t cdrom_flags(uint32_t fw) {
  using controller::LunRecord;
  if (is_tv7126(fw)) return LunRecord::kCdromBits | LunRecord::kWriteProtectBit;
  return LunRecord::kCdromBits;
}

// The old layout and everything that belonged to it: LUN records or the
// short password, both password records, the stamp and the reserved bytes.
void clear_layout_fields(const UBlockSector& sector) {
  if (sector.has_lun_table()) {
    for (uint8_t i = 0; i < kLunRecordCount; ++i)
      std::ranges::fill(sector.lun_record(i)->bytes(), 0);
    for (uint8_t r = 0; r < controller::kPasswordRecordCount; ++r)
      std::ranges::fill(sector.password_record(r)->bytes(), 0);
  } else if (family_of(sector.fw_version())) {
    std::ranges::fill(sector.short_password(), 0);
    std::ranges::fill(sector.short_hint().first(2), 0);
  }
  sector.set_partition_stamp(0);
  sector.clear_partition_reserved();
}

// Families with LUN records: the hidden area first, then the data LUNs one
// after the other, then the CD-ROM behind them all (its record comes first).
void lay_records(const UBlockSector& sector, const Request& request) {
  const uint8_t firstData = request.cdrom != nullptr ? 1 : 0;
  sector.set_lun_count(static_cast<uint8_t>(request.dataCount + firstData));
  uint32_t start = request.hidden != nullptr ? request.hidden->PublicSectors : 0;
  if (request.hidden != nullptr) sector.lun_record(firstData)->set_start(start);
  for (size_t i = 0; i < request.dataCount; ++i) {
    const PartitionEntry& entry = *request.data[i];
    const auto record = sector.lun_record(static_cast<uint8_t>(firstData + i));
    record->set_flags(data_flags(entry));
    record->set_start(start);
    record->set_public_size(entry.PublicSectors);
    record->set_private_size(entry.PrivateSectors);
    start += total_of(entry);
  }
  if (request.cdrom == nullptr) return;
  const auto record = sector.lun_record(0);
  record->set_flags(cdrom_flags(sector.fw_version()));
  record->set_start(start);
  record->set_public_size(request.cdrom->PublicSectors);
  record->set_private_size(0);
}

// Families with one data LUN: its flags and sizes; the private start only
// when there is a private area, so that 69..72 keep what they held otherwise.
// A private size left as it was would keep the old private area, its
// password now cleared, open to anyone.
void lay_single_lun(const UBlockSector& sector, const Request& request) {
  if (request.dataCount == 0) return;
  const PartitionEntry& entry = *request.data[0];
  sector.set_lun_zero_flags(data_flags(entry));
  sector.set_public_size(entry.PublicSectors);
  if (entry.PrivateSectors == 0) {
    sector.set_private_size(0);
    return;
  }
  sector.set_private_start(entry.PublicSectors);
  sector.set_private_size(entry.PrivateSectors);
}

// The TV7140AA tells the shown area only by the visible size: with a public
// and a private area of one size it could never tell them apart again.
bool parts_indistinguishable(uint32_t fw, const Request& request) {
  if (!is_chip_aa(fw) || request.dataCount == 0) return false;
  const PartitionEntry& entry = *request.data[0];
  return entry.PrivateSectors != 0 && entry.PublicSectors == entry.PrivateSectors;
}

std::string_view label_of(const VolumeLabelBuffer& label) {
  return {label.data(), strnlen(label.data(), label.size())};
}

// Data LUN 0 and 1 get a file system each; further ones are not formatted.
// A data LUN given a key is formatted under it.
uint32_t format_data_luns(DeviceHandle& handle, const Request& request,
                          std::span<const protection::DataKeyHalves* const> keys) {
  const uint8_t firstLun = request.cdrom != nullptr ? 1 : 0;
  const std::array<std::string_view, 2> labels = {label_of(Lun0Label()), label_of(Lun1Label())};
  const size_t formatted = std::min(request.dataCount, labels.size());
  for (size_t i = 0; i < formatted; ++i) {
    const PartitionEntry& entry = *request.data[i];
    if (i < keys.size() && keys[i] != nullptr) protection::write_data_key_halves(handle, *keys[i]);
    const uint32_t r = FormatNewLun(handle, labels[i], static_cast<uint8_t>(firstLun + i),
                                    entry.PublicSectors, entry.PrivateSectors);
    if (r != kOk) return r;
  }
  return kOk;
}

// The areas the layout formats (those of data LUNs 0 and 1) must each take a
// sound volume: a refusal found by the formatter would come after the block.
bool data_areas_formattable(const Request& request) {
  const size_t formatted = std::min<size_t>(request.dataCount, 2);
  for (size_t i = 0; i < formatted; ++i) {
    const PartitionEntry& entry = *request.data[i];
    if (!format::area_formattable(entry.PublicSectors) ||
        !format::area_formattable(entry.PrivateSectors))
      return false;
  }
  return true;
}

// After the request's checks and before the block is read: the formatting
// writes would otherwise be refused once the block is rewritten, leaving the
// old areas under cleared passwords. Protection stays off, as after a format.
void lift_write_protection(DeviceHandle& handle) {
  if (controller::IsWriteProtect(handle))
    controller::SetWriteProtection(handle, 0, 0, controller::GetActiveLun(handle));
}

// The password of the first data LUN, which a sizing keeps for the new
// private part: its text and hint where the family keeps text, or on the
// cipher-engine TV7122 the LUN whose key record opens with it.
struct OwnerPassword {
  bool set = false;
  bool cipher = false;
  uint8_t lun = 0;
  protection::StoredPassword stored;
};

// False when a read it decides by fails, or when a cipher-engine private
// part would be formatted while no data key is loaded.
bool read_owner_password(DeviceHandle& handle, OwnerPassword& owner) {
  UBlockBuffer block{};
  if (!controller::ReadUBlock(handle, block, controller::kMainSectorIndex)) return false;
  const UBlockSector sector(block, FWVersion());
  const auto first = sector.lun_record(0);
  owner.lun = first && first->cdrom_record() ? 1 : 0;
  const auto set = controller::ReadPasswordSet(handle, owner.lun);
  if (!set) return false;
  owner.set = *set;
  if (!owner.set) return true;
  if (is_tv7122(FWVersion())) {
    const auto engine = controller::ReadAesEnable(handle);
    if (!engine) return false;
    owner.cipher = *engine;
  }
  if (owner.cipher) {
    if (protection::private_key_at_hand(handle)) return true;
    note_failure(Result::kWrongAreaShown);  // log in first
    DbgTrace("UFDK_SettingPartitionSize: Disk %c: data key not loaded\n", handle.letter());
    return false;
  }
  return protection::ReadStoredPassword(handle, owner.lun, owner.stored);
}

// The new private part of LUN `newLun` opens with the owner's password only,
// with a new allowance. On the cipher engine the loaded key is the one the
// owner's record wraps: that record moves to the new LUN's place.
bool keep_owner_password(DeviceHandle& handle, const OwnerPassword& owner, uint8_t newLun) {
  if (owner.cipher) {
    // The data key leaves controller memory with the old layout; a login
    // loads it again.
    protection::clear_data_key(handle);
    if (owner.lun != newLun && !protection::MoveKeyRecord(handle, owner.lun, newLun)) return false;
  } else if (!protection::ChangePassword(handle, "", owner.stored.password_text(),
                                         owner.stored.hint_text(), newLun)) {
    return false;
  }
  return protection::WritePasswordTriesLeft(handle, newLun, kNewPasswordTries) == kOk;
}

uint32_t check_request(DeviceHandle& handle, std::span<const PartitionEntry> entries,
                       Request& request) {
  if (const uint32_t r = take_request(entries, request); r != kOk) return r;
  const uint32_t fw = FWVersion();
  // The block has no room for more; nothing is read or written.
  if (request.dataCount > data_records(fw, request.cdrom != nullptr))
    return kLayoutTooManyDataEntries;
  if (parts_indistinguishable(fw, request)) return kLayoutEqualParts;
  // A total that cannot be read is no room at all.
  const uint32_t total = controller::ReadTotalCapacity(handle);
  if (total == 0 || request.sum > total) return kLayoutTooLarge;
  if (request.cdrom != nullptr && data_records(fw, false) == 1) return kLayoutCdromNotServed;
  if (!data_areas_formattable(request)) return kLayoutAreaUnformattable;
  return kOk;
}

}  // namespace

uint32_t CheckLayout(DeviceHandle& handle, std::span<const PartitionEntry> entries) {
  Request request;
  return check_request(handle, entries, request);
}

uint32_t LayoutPartitions(DeviceHandle& handle, std::span<const PartitionEntry> entries,
                          std::span<const protection::DataKeyHalves* const> privateKeys) {
  Request request;
  if (const uint32_t r = check_request(handle, entries, request); r != kOk) return r;
  const uint32_t fw = FWVersion();
  lift_write_protection(handle);

  UBlockBuffer block{};
  if (!controller::ReadUBlock(handle, block, controller::kMainSectorIndex)) return kUBlockRead;
  const UBlockSector sector(block, fw);
  clear_layout_fields(sector);
  if (sector.has_lun_table()) {
    lay_records(sector, request);
  } else {
    lay_single_lun(sector, request);
  }
  if (request.hidden != nullptr) sector.set_partition_stamp(request.hidden->Stamp);
  sector.set_partition_layout_tag(UBlockSector::kPartitionLayoutTag);
  if (!controller::WriteUBlock(handle, block, controller::kMainSectorIndex)) return kUBlockWrite;
  return format_data_luns(handle, request, privateKeys);
}

bool SettingPartitionSize(DeviceHandle& handle, uint32_t cdromSize, uint32_t spareSize,
                          uint32_t hiddenSize) {
  // The checks and the layout each read the main sector: once for all.
  handle.remember_ublock_sectors_at_once();
  if (!format::public_area_reachable(handle)) {
    note_failure(Result::kWrongAreaShown);
    DbgTrace("UFDK_SettingPartitionSize: Disk %c: private area shown\n", handle.letter());
    return false;
  }
  // A total that cannot be read is refused here: its 0 would leave no rest.
  const uint32_t total = controller::ReadTotalCapacity(handle);
  if (total == 0) return false;
  std::array<PartitionEntry, 3> entries{};
  size_t count = 0;
  if (hiddenSize != 0) entries[count++] = {kHiddenEntry, hiddenSize, 0, kPartitionStamp};
  if (cdromSize != 0) entries[count++] = {kCdromEntry, cdromSize, 0, 0};
  // Sizes above the total wrap the rest around; the layout then refuses it.
  const uint32_t rest = total - hiddenSize - cdromSize - spareSize;
  OwnerPassword owner;
  if (rest != 0) {
    if (!read_owner_password(handle, owner)) return false;
    entries[count++] =
        owner.set ? PartitionEntry{kDataEntry, 0, rest, 0} : PartitionEntry{kDataEntry, rest, 0, 0};
  }
  const auto request = std::span(entries).first(count);
  if (const uint32_t r = CheckLayout(handle, request); r != kOk) {
    note_failure(result_of_code(r));
    return false;
  }
  if (const uint32_t r = LayoutPartitions(handle, request); r != kOk) {
    note_failure(result_of_code(r));
    return false;
  }
  const uint8_t newLun = cdromSize != 0 ? 1 : 0;
  if (owner.set && !keep_owner_password(handle, owner, newLun)) return false;
  std::array<char, discovery::kSerialNumberLength> serial{};
  if (discovery::ReadSerialNumber(handle, serial) != kOk) return false;
  return transport::ReloadUBlock(handle);
}

PartitionSizes GetPartitionSize(DeviceHandle& handle) {
  PartitionSizes sizes;
  handle.remember_ublock_sectors_at_once();  // every size comes from the main sector
  const uint8_t lun = controller::GetActiveLun(handle);
  sizes.publicSize = controller::ReadPublicCapacity(handle, lun);
  sizes.cdromSize = controller::ReadCDROMCapacity(handle);
  sizes.hiddenSize = controller::_UFDReadHiddenCapacity(handle);
  return sizes;
}

}  // namespace ufdk::areas
