#include "controller/hidden_sectors.h"

#include "common/trace.h"
#include "controller/area_access.h"
#include "controller/capacity.h"
#include "controller/status.h"

namespace ufdk::controller {

bool hidden_request_fits(uint32_t size, uint32_t startSector, uint32_t count) {
  return size != 0 && startSector <= size && count <= size - startSector;
}

bool ReadHiddenAreaSectors(transport::DeviceHandle& handle, std::span<uint8_t> buffer,
                           uint32_t startSector, uint32_t count) {
  if (!hidden_request_fits(_UFDReadHiddenCapacity(handle), startSector, count)) {
    DbgTrace("UFDK_ReadHiddenAreaSectors: the value out of bound of capacity or StartSector\n");
    return false;
  }
  return _UFD_ReadHiddenData(handle, buffer, startSector, count);
}

bool WriteHiddenAreaSectors(transport::DeviceHandle& handle, std::span<const uint8_t> buffer,
                            uint32_t startSector, uint32_t count) {
  if (!hidden_request_fits(_UFDReadHiddenCapacity(handle), startSector, count)) {
    DbgTrace("UFDK_WriteHiddenAreaSectors: the value out of bound of capacity or StartSector\n");
    return false;
  }
  // A CD-ROM letter keeps its protection in the LUN flags (mode 0); any other
  // in the drive's own setting (mode 1). The toggle's result does not decide
  // the write's.
  const bool lifted = IsWriteProtect(handle);
  const uint8_t mode = IsCDROMDrive(handle.letter()) ? 0 : 1;
  if (lifted) SetWriteProtection(handle, 0, mode, 0);
  const bool written = USBWriteHiddenData(handle, buffer, startSector, count);
  if (lifted) SetWriteProtection(handle, 1, mode, 0);
  return written;
}

}  // namespace ufdk::controller
