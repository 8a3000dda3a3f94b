#include "areas/area_format.h"

#include "common/process_state.h"
#include "format/aligned_format.h"
#include "format/fat_time.h"
#include "format/fixed_writers.h"
#include "format/lun_area.h"
#include "transport/families.h"

namespace ufdk::areas {
namespace {

using transport::DeviceHandle;

// Where a new LUN's private area is written from: through the private-area
// writes on most families (on the cipher engine they encipher, as the area is
// read back through the engine). The TV7126 reaches its private area through
// the private-area address only while that area is shown, and addresses the
// hidden area there otherwise; the TV7140AA tells its shown area from the
// block's public size, which the new layout has already changed while the
// controller still serves the old one. On both the area is written as the
// sectors behind the public area of the same LUN (a layout is refused while
// their private area is shown).
struct PrivateRoute {
  bool throughPrivateWrites;
  uint32_t first;
};
PrivateRoute private_route(uint32_t publicSize) {
  const uint32_t fw = FWVersion();
  if (is_tv7126(fw) || is_chip_aa(fw)) return {false, publicSize};
  return {true, 0};
}

// The fixed-geometry FAT16 chain: master boot record, boot record, FATs and
// root directory. A failing step ends the chain; the result is not reported.
void FormatFixedFat16(DeviceHandle& handle, std::string_view label, uint32_t first, uint32_t length,
                      uint8_t lun, bool privateArea) {
  format::LunArea area(handle, lun, privateArea);
  const uint32_t partition = format::SetupMBA(area, 1, length, first);
  if (partition == 0) return;
  uint8_t reserved = 0;
  uint32_t fatSectors = 0;
  format::FatType type = format::FatType::Fat16;
  if (!format::SetupPBR_FAT16(area, partition, kNewLayoutVolumeSerial, label, reserved, fatSectors,
                              first, type))
    return;
  format::SetupFAT_FAT16(area, label, reserved, fatSectors, first, format::GetFatTimeStamp(), type);
}

uint32_t format_area(DeviceHandle& handle, std::string_view label, uint32_t first, uint32_t length,
                     uint8_t lun, bool privateArea) {
  if (length == 0) return 0;
  if (length >= kAlignedFormatThreshold)
    return format::_UFD_DoFormat(handle, label, format::kFileSystemChoiceAuto, first, length, lun,
                                 privateArea ? 1 : 0);
  FormatFixedFat16(handle, label, first, length, lun, privateArea);
  return 0;
}

}  // namespace

uint32_t FormatNewLun(DeviceHandle& handle, std::string_view label, uint8_t lun,
                      uint32_t publicSize, uint32_t privateSize) {
  if (const uint32_t r = format_area(handle, label, 0, publicSize, lun, false); r != 0) return r;
  const PrivateRoute route = private_route(publicSize);
  return format_area(handle, label, route.first, privateSize, lun, route.throughPrivateWrites);
}

}  // namespace ufdk::areas
