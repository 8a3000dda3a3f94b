#include "format/format_disk.h"

#include <array>

#include "api/process_state.h"
#include "api/trace.h"
#include "controller/capacity.h"
#include "controller/status.h"
#include "controller/ublock.h"
#include "controller/ublock_layout.h"
#include "format/aligned_format.h"
#include "format/lun_area.h"
#include "platform/host.h"
#include "transport/commands.h"
#include "transport/families.h"

namespace ufdk::format {
namespace {

using transport::DeviceHandle;

constexpr uint8_t kFormatLun = 0;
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
uint32_t public_area_sectors(DeviceHandle& handle) {
  return controller::ReadPublicCapacity(handle, kFormatLun);
}

// On the TV7140AA and TV7126 the public area and the shown private area share
// their addresses: while the private area is shown, the public-area writes
// reach the private area, and a format would overwrite its data.
bool public_area_reachable(DeviceHandle& handle) {
  const uint32_t fw = FWVersion();
  if (!is_chip_aa(fw) && !is_tv7126(fw)) return true;
  return !controller::IsPrivateArea(handle);
}

}  // namespace

std::optional<FormatBounds> private_area_bounds(DeviceHandle& handle) {
  controller::UBlockBuffer block{};
  if (!controller::ReadUBlock(handle, block, controller::kMainSectorIndex)) return std::nullopt;
  const controller::ConstUBlockSector sector(block, FWVersion());
  FormatBounds bounds;
  const auto record = sector.lun_record(kFormatLun);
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
  if (controller::IsWriteProtect(handle)) controller::SetWriteProtection(handle, 0, 0, 0);
  FormatBounds bounds;
  const std::string label = current_label(handle);
  if (privateArea) {
    const auto found = private_area_bounds(handle);
    if (!found) {
      DbgTrace("UFDK_FormatDisk: Disk %c: ReadUBlock fail\n", handle.letter());
      return false;
    }
    bounds = *found;
  } else {
    if (!public_area_reachable(handle)) {
      DbgTrace(
          "UFDK_FormatDisk: Disk %c: public area out of reach while the private area is shown\n",
          handle.letter());
      return false;
    }
    bounds.sectors = public_area_sectors(handle);
  }
  // An area of no size has nothing to format; a length of 0 would make the
  // fixed-geometry pass take the size of whatever area is shown.
  if (bounds.sectors != 0) {
    const uint8_t privateFlag = privateArea ? 1 : 0;
    _UFD_DoFormat(handle, label, kFileSystemChoiceAuto, bounds.first, bounds.sectors, kFormatLun,
                  privateFlag);
    const uint8_t fat16 = bounds.sectors >= kFat32Threshold ? 0 : 1;
    SetupVolume(handle, kFormatLun, fat16, label, bounds.sectors, bounds.first, privateFlag);
  }
  transport::ReplugUSB(handle);
  return true;
}

}  // namespace ufdk::format
