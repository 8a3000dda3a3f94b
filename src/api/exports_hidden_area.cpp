// Raw sectors of the hidden area.
#include <cstdint>
#include <span>

#include "api/trace.h"
#include "controller/area_access.h"
#include "controller/capacity.h"
#include "controller/status.h"
#include "transport/commands.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace {

using ufdk::DbgTrace;
using ufdk::transport::DeviceHandle;

// Accepted when the area exists and [start, start + count) lies inside it,
// compared without wrap-around.
bool inside_hidden_area(uint32_t size, uint32_t startSector, uint32_t count) {
  return size != 0 && startSector <= size && count <= size - startSector;
}

// The caller's buffer of count sectors, when it can be described at all.
bool buffer_usable(const void* buffer, uint32_t count) {
  if (count == 0) return true;
  return buffer != nullptr && uint64_t{count} * ufdk::transport::kSectorSize <= SIZE_MAX;
}

size_t byte_count(uint32_t count) {
  return size_t{count} * ufdk::transport::kSectorSize;
}

}  // namespace

// The handle closes when it leaves scope, on every path.

extern "C" UFDK_API uint32_t UFDK_CALL UFDK_GetHiddenAreaSize(char letter) {
  DeviceHandle handle = ufdk::transport::OpenUsb(letter);
  if (!handle) {
    DbgTrace("UFDK_GetHiddenAreaSize: Disk %c: could not be opened\n", letter);
    return 0;
  }
  return ufdk::controller::_UFDReadHiddenCapacity(handle);
}

extern "C" UFDK_API int UFDK_CALL UFDK_ReadHiddenAreaSectors(uint8_t* buffer, uint32_t startSector,
                                                             uint32_t count, char letter) {
  DeviceHandle handle = ufdk::transport::OpenUsb(letter);
  if (!handle) {
    DbgTrace("UFDK_ReadHiddenAreaSectors: Disk %c: could not be opened\n", letter);
    return 0;
  }
  const uint32_t size = ufdk::controller::_UFDReadHiddenCapacity(handle);
  if (!inside_hidden_area(size, startSector, count) || !buffer_usable(buffer, count)) {
    DbgTrace("UFDK_ReadHiddenAreaSectors: the value out of bound of capacity or StartSector\n");
    return 0;
  }
  return ufdk::controller::_UFD_ReadHiddenData(handle, std::span(buffer, byte_count(count)),
                                               startSector, count)
             ? 1
             : 0;
}

extern "C" UFDK_API int UFDK_CALL UFDK_WriteHiddenAreaSectors(const uint8_t* buffer,
                                                              uint32_t startSector, uint32_t count,
                                                              char letter) {
  using namespace ufdk::controller;
  DeviceHandle handle = ufdk::transport::OpenUsb(letter);
  if (!handle) {
    DbgTrace("UFDK_WriteHiddenAreaSectors: Disk %c: could not be opened\n", letter);
    return 0;
  }
  const uint32_t size = _UFDReadHiddenCapacity(handle);
  if (!inside_hidden_area(size, startSector, count) || !buffer_usable(buffer, count)) {
    DbgTrace("UFDK_WriteHiddenAreaSectors: the value out of bound of capacity or StartSector\n");
    return 0;
  }
  // Protection is lifted around the write and restored in the same mode; the
  // toggle's own result does not decide the export's.
  const bool lifted = IsWriteProtect(handle);
  const uint8_t mode = IsCDROMDrive(letter) ? 0 : 1;
  if (lifted) SetWriteProtection(handle, 0, mode, 0);
  const bool written =
      USBWriteHiddenData(handle, std::span(buffer, byte_count(count)), startSector, count);
  if (lifted) SetWriteProtection(handle, 1, mode, 0);
  return written ? 1 : 0;
}
