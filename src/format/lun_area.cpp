#include "format/lun_area.h"

#include <array>

#include "common/call_cancel.h"
#include "common/process_state.h"
#include "common/result_codes.h"
#include "controller/area_access.h"
#include "format/aligned_format.h"
#include "format/aligned_layout.h"
#include "format/fat_time.h"
#include "format/fixed_writers.h"
#include "transport/commands.h"

namespace ufdk::format {
namespace {

// Rounds down, so callers must pass whole sectors; a trailing part would not be counted.
uint32_t sectors_in(size_t bytes) {
  return static_cast<uint32_t>(bytes / kSectorSize);
}

thread_local uint64_t writes_sent = 0;

}  // namespace

uint64_t area_writes_sent() {
  return writes_sent;
}

// Each write is a safe point of a format: one asked to end writes no more.
bool LunArea::write(uint32_t sector, std::span<const uint8_t> data) {
  if (call_cancel_asked()) return false;
  ++writes_sent;
  const uint32_t count = sectors_in(data.size());
  return private_ ? controller::USBWritePrivateData(handle_, data, sector, count, lun_)
                  : controller::USBWritePublicData(handle_, data, sector, count, lun_);
}

bool LunArea::write_zeros(uint32_t sector, std::span<const uint8_t> zeros) {
  if (call_cancel_asked()) return false;
  ++writes_sent;
  const uint32_t count = sectors_in(zeros.size());
  return private_ ? controller::USBWritePrivateZeros(handle_, zeros, sector, count, lun_)
                  : controller::USBWritePublicData(handle_, zeros, sector, count, lun_);
}

bool LunArea::read(uint32_t sector, std::span<uint8_t> data) {
  const uint32_t count = sectors_in(data.size());
  return private_ ? controller::USBReadPrivateData(handle_, data, sector, count, lun_)
                  : controller::USBReadPublicData(handle_, data, sector, count, lun_);
}

bool clear_master_boot_record(transport::DeviceHandle& handle, uint8_t lun, bool privateArea,
                              uint32_t first) {
  const std::array<uint8_t, kSectorSize> zeros{};
  return privateArea ? controller::USBWritePrivateData(handle, zeros, first, 1, lun)
                     : controller::USBWritePublicData(handle, zeros, first, 1, lun);
}

// Neither the LUN nor the private flag takes part: the answer is for whatever area the drive shows
// at the moment, which may not be the one this object writes to.
uint32_t LunArea::visible_capacity() {
  return transport::ReadVisibleCapacity(handle_);
}

uint32_t read_allocation_unit(transport::DeviceHandle& handle) {
  // The read's result is not looked at: a failed read leaves the buffer zero,
  // and a zero unit takes the fixed one.
  std::array<uint8_t, 512> memory{};
  transport::ReadMemory(handle, 0, memory);
  return allocation_unit(FWVersion(), memory);
}

uint32_t _UFD_DoFormat(transport::DeviceHandle& handle, std::string_view label, uint32_t choice,
                       uint32_t first, uint32_t areaSectors, uint8_t lun, uint8_t privateArea) {
  // Refused before the drive is asked anything.
  if (!size_class_has_type(areaSectors)) return kReadFail;
  LunArea area(handle, lun, privateArea != 0);
  const uint32_t unit = read_allocation_unit(handle);
  return _UFD_DoFormat(area, label, choice, first, areaSectors, unit);
}

uint32_t SetupVolume(transport::DeviceHandle& handle, uint8_t lun, uint8_t fat16,
                     std::string_view label, uint32_t length, uint32_t first,
                     uint32_t privateArea) {
  LunArea area(handle, lun, privateArea != 0);
  // The time is taken once, here, and ends up in the root directory's label entry.
  return SetupVolume(area, fat16, label, length, first, GetFatTimeStamp());
}

}  // namespace ufdk::format
