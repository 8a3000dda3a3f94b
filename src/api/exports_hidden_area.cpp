// Raw sectors of the hidden area.
#include <cstdint>
#include <span>

#include "api/export_guard.h"
#include "controller/capacity.h"
#include "controller/hidden_sectors.h"
#include "transport/commands.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace {

using ufdk::transport::DeviceHandle;

// The caller's buffer of count sectors, when it can be described at all.
bool buffer_usable(const void* buffer, uint32_t count) {
  // With no sectors asked for, a null buffer is acceptable, since it becomes an empty span.
  if (count == 0) return true;
  // The product is formed in 64 bits, so a large count cannot wrap before it is compared with
  // SIZE_MAX. This matters where size_t has 32 bits.
  return buffer != nullptr && uint64_t{count} * ufdk::transport::kSectorSize <= SIZE_MAX;
}

// Multiplies in size_t, which may wrap where that is 32 bits wide, so call it only after
// buffer_usable has accepted the same count.
size_t byte_count(uint32_t count) {
  return size_t{count} * ufdk::transport::kSectorSize;
}

}  // namespace

// Each handle closes when it leaves scope, on every path.

extern "C" UFDK_API uint32_t UFDK_CALL UFDK_GetHiddenAreaSize(char letter) {
  return ufdk::api::guarded_query(true, 0u, [&] {
    DeviceHandle handle = ufdk::transport::OpenUsbOrTrace(letter, "UFDK_GetHiddenAreaSize:");
    if (!handle) return 0u;
    return ufdk::controller::_UFDReadHiddenCapacity(handle);
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_ReadHiddenAreaSectors(uint8_t* buffer, uint32_t startSector,
                                                             uint32_t count, char letter) {
  return ufdk::api::guarded(buffer_usable(buffer, count), 0, [&] {
    DeviceHandle handle = ufdk::transport::OpenUsbOrTrace(letter, "UFDK_ReadHiddenAreaSectors:");
    if (!handle) return 0;
    const std::span<uint8_t> sectors(buffer, byte_count(count));
    return ufdk::controller::ReadHiddenAreaSectors(handle, sectors, startSector, count) ? 1 : 0;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_WriteHiddenAreaSectors(const uint8_t* buffer,
                                                              uint32_t startSector, uint32_t count,
                                                              char letter) {
  return ufdk::api::guarded(buffer_usable(buffer, count), 0, [&] {
    DeviceHandle handle = ufdk::transport::OpenUsbOrTrace(letter, "UFDK_WriteHiddenAreaSectors:");
    if (!handle) return 0;
    const std::span<const uint8_t> sectors(buffer, byte_count(count));
    return ufdk::controller::WriteHiddenAreaSectors(handle, sectors, startSector, count) ? 1 : 0;
  });
}
