#include "controller/hidden_sectors.h"

#include "common/process_state.h"
#include "common/trace.h"
#include "controller/area_access.h"
#include "controller/capacity.h"
#include "controller/status.h"
#include "controller/ublock.h"

namespace ufdk::controller {

bool hidden_request_fits(uint32_t size, uint32_t startSector, uint32_t count) {
  return size != 0 && startSector <= size && count <= size - startSector;
}

namespace {

// The main sector and the hidden-area size, read once for the whole call and
// passed down; a block that cannot be read gives size 0, which refuses all.
struct HiddenArea {
  UBlockBuffer block{};
  uint32_t size = 0;
  ConstUBlockSector sector() const { return ConstUBlockSector(block, FWVersion()); }
};

HiddenArea read_hidden_area(transport::DeviceHandle& handle) {
  HiddenArea area;
  if (ReadMainSector(handle, area.block, "_UFDReadHiddenCapacity: ReadUBlock fail\n")) {
    area.size = hidden_capacity_of(handle, area.sector());
  }
  return area;
}

}  // namespace

bool ReadHiddenAreaSectors(transport::DeviceHandle& handle, std::span<uint8_t> buffer,
                           uint32_t startSector, uint32_t count) {
  const HiddenArea area = read_hidden_area(handle);
  if (!hidden_request_fits(area.size, startSector, count)) {
    DbgTrace("UFDK_ReadHiddenAreaSectors: the value out of bound of capacity or StartSector\n");
    return false;
  }
  return read_hidden_data(handle, area.sector(), buffer, startSector, count);
}

bool WriteHiddenAreaSectors(transport::DeviceHandle& handle, std::span<const uint8_t> buffer,
                            uint32_t startSector, uint32_t count) {
  const HiddenArea area = read_hidden_area(handle);
  if (!hidden_request_fits(area.size, startSector, count)) {
    DbgTrace("UFDK_WriteHiddenAreaSectors: the value out of bound of capacity or StartSector\n");
    return false;
  }
  // A CD-ROM letter keeps its protection in the LUN flags (mode 0); any other
  // in the drive's own setting (mode 1). The toggle's result does not decide
  // the write's.
  const bool lifted = IsWriteProtect(handle);
  // The host is asked about the letter only when there is protection to lift.
  const uint8_t mode = lifted && IsCDROMDrive(handle.letter()) ? 0 : 1;
  if (lifted) SetWriteProtection(handle, 0, mode, 0);
  const bool written = write_hidden_data(handle, area.sector(), buffer, startSector, count);
  if (lifted) SetWriteProtection(handle, 1, mode, 0);
  return written;
}

}  // namespace ufdk::controller
