#include "transport/open_usb.h"

#include "common/failure_cause.h"
#include "common/process_state.h"
#include "common/trace.h"
#include "transport/commands.h"
#include "transport/families.h"

namespace ufdk::transport {

DeviceHandle OpenVolume(char letter) {
  auto opened = platform::open_volume_for(letter);
  if (!opened.device) {
    note_failure(Result::kNoDrive);  // unless the host told more
    return {};
  }
  return DeviceHandle(std::move(opened.device), opened.host, *platform::normalize_letter(letter));
}

DeviceHandle OpenUsb(char letter) {
  DeviceHandle handle = OpenVolume(letter);
  if (!handle) return {};
  FWVersion() = ReadFWVersion(handle);
  if (const auto match = identify_family(FWVersion(), ChipFamilyMask)) {
    UBlockUnit() = match->ublockUnit;
    handle.remember_ublock_sectors();
    return handle;
  }
  note_failure(Result::kNotSupportedDrive);
  DbgTrace("OpenUsb: Invalid firmware\n");
  handle.close();
  return {};
}

DeviceHandle OpenUsbOrTrace(char letter, const char* lineStart) {
  DeviceHandle handle = OpenUsb(letter);
  if (!handle) DbgTrace("%s Disk %c: could not be opened\n", lineStart, letter);
  return handle;
}

}  // namespace ufdk::transport
