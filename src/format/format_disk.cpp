#include "format/format_disk.h"

#include <array>

#include "common/call_cancel.h"
#include "common/failure_cause.h"
#include "common/process_state.h"
#include "common/trace.h"
#include "controller/capacity.h"
#include "controller/status.h"
#include "controller/ublock.h"
#include "controller/ublock_layout.h"
#include "format/aligned_format.h"
#include "format/fixed_layout.h"
#include "format/lun_area.h"
#include "platform/host.h"
#include "protection/data_key.h"
#include "transport/commands.h"
#include "transport/families.h"

namespace ufdk::format {
namespace {

using transport::DeviceHandle;

// The LUN of the families without LUN records.
constexpr uint8_t kSingleLun = 0;
// From 512 MB on the fixed-geometry pass writes FAT32.
constexpr uint32_t kFat32Threshold = 1048576;

// The label the host reports for the letter now; empty when it cannot say.
std::string current_label(DeviceHandle& handle) {
  platform::Host& host =
      handle.host() != nullptr ? *handle.host() : platform::host_for(handle.letter());
  return host.volume_label(handle.letter()).value_or(std::string{});
}

// The public area's length. While the private area is shown the visible
// capacity is the private area's, which would give the public area a volume
// of the wrong size; the capacity query answers the public size either way.
uint32_t public_area_sectors(DeviceHandle& handle, uint8_t lun) {
  return controller::ReadPublicCapacity(handle, lun);
}

void trace_unreadable_block(DeviceHandle& handle) {
  DbgTrace("UFDK_FormatDisk: Disk %c: ReadUBlock fail\n", handle.letter());
}

// The data LUN the letter shows. Record 0 is the CD-ROM on a drive that has
// one, so LUN 0 would put the volume over the CD-ROM image.
std::optional<uint8_t> lun_to_format(DeviceHandle& handle) {
  if (!has_lun_records(FWVersion())) return kSingleLun;
  const uint8_t lun = controller::GetActiveLun(handle);
  if (lun == controller::kUnknownLun) {
    DbgTrace("UFDK_FormatDisk: Disk %c: LUN unknown\n", handle.letter());
    return std::nullopt;
  }
  const auto cdrom = controller::ReadCdromFlag(handle, lun);
  if (!cdrom) {
    trace_unreadable_block(handle);
    return std::nullopt;
  }
  if (*cdrom) {
    DbgTrace("UFDK_FormatDisk: Disk %c: is CDROM\n", handle.letter());
    return std::nullopt;
  }
  return lun;
}

// Whether the first pass failed in a way that matters: an area below its
// threshold is refused by design and the second pass formats it alone.
bool first_pass_failed(uint32_t result, uint32_t sectors) {
  return result != 0 && sectors >= kAlignedFormatMinSectors;
}

// A format asked to end once it has begun writing leaves neither the old
// volume nor a half-made one: its master boot record is cleared, so the area
// holds no partition and no boot sector at its start, and the drive
// re-attaches so the host forgets what it had mounted. One that wrote
// nothing yet leaves the old volume as it was.
bool abandon_format(DeviceHandle& handle, uint8_t lun, bool privateArea, uint32_t first,
                    uint64_t writesBefore) {
  if (area_writes_sent() == writesBefore) return false;
  if (!clear_master_boot_record(handle, lun, privateArea, first))
    DbgTrace("UFDK_FormatDisk: Disk %c: master boot record not cleared\n", handle.letter());
  transport::ReplugUSB(handle);
  return false;
}

}  // namespace

bool public_area_reachable(DeviceHandle& handle) {
  const uint32_t fw = FWVersion();
  if (!is_chip_aa(fw) && !is_tv7126(fw)) return true;
  return !controller::IsPrivateArea(handle);
}

std::optional<FormatBounds> private_area_bounds(DeviceHandle& handle, uint8_t lun) {
  controller::UBlockBuffer block{};
  if (!controller::ReadUBlock(handle, block, controller::kMainSectorIndex)) return std::nullopt;
  const controller::ConstUBlockSector sector(block, FWVersion());
  FormatBounds bounds;
  const auto record = sector.lun_record(lun);
  if (!record) {
    // TV7140AA and TV7101: the block's own private-area size.
    bounds.sectors = sector.private_size();
    return bounds;
  }
  bounds.sectors = record->private_size();
  // The private-area writes already add the LUN's start and public size on
  // every family but the TV7126, whose private-area address reaches the
  // private area only while it is shown; otherwise its volume begins at the
  // private area's place behind the public area.
  if (is_tv7126(FWVersion()) && !controller::IsPrivateArea(handle))
    bounds.first = record->start() + record->public_size();
  return bounds;
}

bool FormatDisk(DeviceHandle& handle, bool privateArea) {
  const auto lun = lun_to_format(handle);
  if (!lun) return false;
  // A refusal leaves protection as it was.
  if (!privateArea && !public_area_reachable(handle)) {
    note_failure(Result::kWrongAreaShown);
    DbgTrace("UFDK_FormatDisk: Disk %c: public area out of reach while the private area is shown\n",
             handle.letter());
    return false;
  }
  // Without the data key a cipher-engine private area would be written under
  // a key its record does not hold, and never read again.
  if (privateArea && !protection::private_key_at_hand(handle)) {
    note_failure(Result::kWrongAreaShown);  // log in first, as the sizing says
    DbgTrace("UFDK_FormatDisk: Disk %c: data key not loaded\n", handle.letter());
    return false;
  }
  // Asked to end before anything is written: the old volume stays.
  if (call_cancel_asked()) return false;
  FormatBounds bounds;
  const std::string label = current_label(handle);
  if (privateArea) {
    const auto found = private_area_bounds(handle, *lun);
    if (!found) {
      trace_unreadable_block(handle);
      return false;
    }
    bounds = *found;
    // A LUN without a private part has nothing to format; answering success
    // would tell the caller a volume exists that does not.
    if (bounds.sectors == 0) {
      note_failure(Result::kNotSupported);
      DbgTrace("UFDK_FormatDisk: Disk %c: no private area\n", handle.letter());
      return false;
    }
  } else {
    bounds.sectors = public_area_sectors(handle, *lun);
  }
  if (bounds.sectors != 0 && !controller::area_fits_flash(handle, bounds.sectors)) {
    DbgTrace("UFDK_FormatDisk: Disk %c: area larger than the flash\n", handle.letter());
    return false;
  }
  // Lifted only once the format is sure to go ahead; it is not switched back.
  if (controller::IsWriteProtect(handle)) controller::SetWriteProtection(handle, 0, 0, *lun);
  // An area of no size has nothing to format; a length of 0 would make the
  // fixed-geometry pass take the size of whatever area is shown.
  bool formatted = true;
  if (bounds.sectors != 0) {
    const uint8_t privateFlag = privateArea ? 1 : 0;
    const uint64_t writesBefore = area_writes_sent();
    const uint32_t aligned = _UFD_DoFormat(handle, label, kFileSystemChoiceAuto, bounds.first,
                                           bounds.sectors, *lun, privateFlag);
    if (call_cancel_asked())
      return abandon_format(handle, *lun, privateArea, bounds.first, writesBefore);
    const uint8_t fat16 = bounds.sectors >= kFat32Threshold ? 0 : 1;
    const uint32_t fixed =
        SetupVolume(handle, *lun, fat16, label, bounds.sectors, bounds.first, privateFlag);
    // Asked after the last write: the volume is whole and the format done.
    if (fixed != 0 && call_cancel_asked())
      return abandon_format(handle, *lun, privateArea, bounds.first, writesBefore);
    formatted = !first_pass_failed(aligned, bounds.sectors) && fixed == 0;
  }
  // The drive re-attaches whatever the passes did, so the host sees the area
  // as it now is.
  const bool reattached = transport::ReplugUSB(handle);
  return formatted && reattached;
}

bool area_formattable(uint32_t sectors) {
  if (sectors == 0) return true;
  if (sectors >= kAlignedFormatMinSectors) return size_class_has_type(sectors);
  return fixed_layout_for_area(true, sectors).has_value();
}

uint32_t FormatNewArea(DeviceHandle& handle, std::string_view label, uint32_t first,
                       uint32_t length, uint8_t lun, bool privateArea) {
  if (length == 0) return 0;
  if (length >= kAlignedFormatMinSectors)
    return _UFD_DoFormat(handle, label, kFileSystemChoiceAuto, first, length, lun,
                         privateArea ? 1 : 0);
  // The fixed-geometry FAT16 chain; a failed step is the call's result.
  return SetupVolume(handle, lun, 1, label, length, first, privateArea ? 1 : 0);
}

}  // namespace ufdk::format
