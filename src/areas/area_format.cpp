#include "areas/area_format.h"

#include <array>

#include "api/process_state.h"
#include "controller/area_access.h"
#include "format/aligned_format.h"
#include "format/aligned_layout.h"
#include "format/area_writer.h"
#include "format/fat_time.h"
#include "format/fixed_writers.h"
#include "transport/commands.h"
#include "transport/families.h"

namespace ufdk::areas {
namespace {

using transport::DeviceHandle;

// One area of one LUN as the formatters write it: sector numbers count from
// the area's sector 0, as the area writes do.
class LunArea final : public format::AreaWriter {
 public:
  LunArea(DeviceHandle& handle, uint8_t lun, bool privateArea)
      : handle_(handle), lun_(lun), private_(privateArea) {}

  bool write(uint32_t sector, std::span<const uint8_t> data) override {
    const uint32_t count = sectors_in(data.size());
    return private_ ? controller::USBWritePrivateData(handle_, data, sector, count, lun_)
                    : controller::USBWritePublicData(handle_, data, sector, count, lun_);
  }
  bool read(uint32_t sector, std::span<uint8_t> data) override {
    const uint32_t count = sectors_in(data.size());
    return private_ ? controller::USBReadPrivateData(handle_, data, sector, count, lun_)
                    : controller::USBReadPublicData(handle_, data, sector, count, lun_);
  }
  bool private_area() const override { return private_; }
  uint32_t visible_capacity() override { return transport::ReadVisibleCapacity(handle_); }
  uint32_t last_error() const override { return handle_.last_error(); }

 private:
  static uint32_t sectors_in(size_t bytes) {
    return static_cast<uint32_t>(bytes / transport::kSectorSize);
  }
  DeviceHandle& handle_;
  uint8_t lun_;
  bool private_;
};

uint32_t allocation_unit(DeviceHandle& handle) {
  // The fixed unit applies when the memory cannot be read.
  std::array<uint8_t, 512> memory{};
  transport::ReadMemory(handle, 0, memory);
  return format::allocation_unit(FWVersion(), memory);
}

// Where a new LUN's private area is written from: through the private-area
// writes on most families (on the cipher engine they encipher, as the area is
// read back through the engine). The TV7126 reaches its private area through
// the private-area address only while that area is shown, and addresses the
// hidden area there otherwise, so there the area is written as the sectors
// behind the public area of the same LUN.
struct PrivateRoute {
  bool throughPrivateWrites;
  uint32_t first;
};
PrivateRoute private_route(uint32_t publicSize) {
  if (is_tv7126(FWVersion())) return {false, publicSize};
  return {true, 0};
}

uint32_t format_area(DeviceHandle& handle, std::string_view label, uint32_t first, uint32_t length,
                     uint8_t lun, bool privateArea) {
  if (length == 0) return 0;
  if (length >= kAlignedFormatThreshold)
    return FormatAligned(handle, label, first, length, lun, privateArea);
  FormatFixedFat16(handle, label, first, length, lun, privateArea);
  return 0;
}

}  // namespace

uint32_t FormatAligned(DeviceHandle& handle, std::string_view label, uint32_t first,
                       uint32_t length, uint8_t lun, bool privateArea) {
  LunArea area(handle, lun, privateArea);
  return format::_UFD_DoFormat(area, label, format::kFileSystemChoiceAuto, first, length,
                               allocation_unit(handle));
}

void FormatFixedFat16(DeviceHandle& handle, std::string_view label, uint32_t first, uint32_t length,
                      uint8_t lun, bool privateArea) {
  LunArea area(handle, lun, privateArea);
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

uint32_t FormatFixedVolume(DeviceHandle& handle, bool fat16, std::string_view label, uint32_t first,
                           uint32_t length, uint8_t lun, bool privateArea) {
  LunArea area(handle, lun, privateArea);
  return format::SetupVolume(area, fat16 ? 1 : 0, label, length, first, format::GetFatTimeStamp());
}

uint32_t FormatNewLun(DeviceHandle& handle, std::string_view label, uint8_t lun,
                      uint32_t publicSize, uint32_t privateSize) {
  if (const uint32_t r = format_area(handle, label, 0, publicSize, lun, false); r != 0) return r;
  const PrivateRoute route = private_route(publicSize);
  return format_area(handle, label, route.first, privateSize, lun, route.throughPrivateWrites);
}

}  // namespace ufdk::areas
