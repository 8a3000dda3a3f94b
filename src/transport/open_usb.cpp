#include "transport/open_usb.h"

#include "common/process_state.h"
#include "common/trace.h"
#include "transport/commands.h"
#include "transport/families.h"

namespace ufdk::transport {

DeviceHandle OpenVolume(char letter) {
  const auto normalized = platform::normalize_letter(letter);
  if (!normalized) return {};
  platform::Host& host = platform::host_for(*normalized);
  auto device = host.open_volume(*normalized, platform::OpenMode::ReadWrite);
  if (!device) return {};
  return DeviceHandle(std::move(device), &host, *normalized);
}

DeviceHandle OpenUsb(char letter) {
  DeviceHandle handle = OpenVolume(letter);
  if (!handle) return {};
  FWVersion() = ReadFWVersion(handle);
  if (const auto match = identify_family(FWVersion(), ChipFamilyMask)) {
    UBlockUnit() = match->ublockUnit;
    return handle;
  }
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
