#include "hiddenstore/device_area.h"

#include "controller/area_access.h"
#include "controller/capacity.h"
#include "controller/status.h"
#include "hiddenstore/store_layout.h"
#include "transport/commands.h"

namespace ufdk::hiddenstore {
namespace {

// The store's writers lift protection in mode 1, for LUN 0.
constexpr uint8_t kProtectionOff = 0;
// FormatDisk passes mode 0 and the LUN being formatted to the same call.
constexpr uint8_t kStoreProtectionMode = 1;
constexpr uint8_t kLun0 = 0;

}  // namespace

uint32_t DeviceHiddenArea::capacity() {
  return controller::_UFDReadHiddenCapacity(handle_);
}

bool DeviceHiddenArea::read(uint32_t firstSector, uint32_t count, std::span<uint8_t> buffer) {
  // The buffer must hold at least `count` sectors, as first() requires; anything beyond them is
  // left untouched.
  return controller::_UFD_ReadHiddenData(handle_, buffer.first(size_t{count} * kSectorSize),
                                         firstSector, count);
}

bool DeviceHiddenArea::write(uint32_t firstSector, uint32_t count,
                             std::span<const uint8_t> buffer) {
  return controller::USBWriteHiddenData(handle_, buffer.first(size_t{count} * kSectorSize),
                                        firstSector, count);
}

bool DeviceHiddenArea::synchronize() {
  return transport::SynchronizeCache(handle_);
}

bool DeviceHiddenArea::write_protected() {
  return controller::IsWriteProtect(handle_);
}

void DeviceHiddenArea::lift_write_protection() {
  // No result is handed back, so a caller that depends on the outcome has to ask write_protected()
  // afterwards.
  controller::SetWriteProtection(handle_, kProtectionOff, kStoreProtectionMode, kLun0);
}

}  // namespace ufdk::hiddenstore
