/*
 * Finds the device instance behind a storage device number and asks Plug and Play to remove a
 * device. The search walks the present interfaces of one class, opens each for queries and
 * compares its number with the wanted one. The caller then steps up to the parent and passes that
 * to the eject request. Instance 0 means none throughout, so callers must test for it between the
 * steps.
 */
#include "platform/windows/device_eject.h"

#include <array>

#include "platform/windows/volume_device.h"
#include "platform/windows/win32.h"
// After windows.h:
#include <cfgmgr32.h>
#include <setupapi.h>

namespace ufdk::platform::windows {
namespace {

// {53F56307-B6BF-11D0-94F2-00A0C91EFB8B} and {53F56308-...}: the disk and
// CD-ROM device interface classes.
constexpr GUID kDiskInterfaceClass = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr GUID kCdRomInterfaceClass = {
    0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

constexpr DWORD kMaxDetailSize = 1024;
constexpr ULONG kVetoNameLength = MAX_PATH;

class DeviceInfoList {
 public:
  explicit DeviceInfoList(HDEVINFO set) : set_(set) {}
  ~DeviceInfoList() {
    if (valid()) SetupDiDestroyDeviceInfoList(set_);
  }
  DeviceInfoList(const DeviceInfoList&) = delete;
  DeviceInfoList& operator=(const DeviceInfoList&) = delete;
  bool valid() const { return set_ != INVALID_HANDLE_VALUE; }
  HDEVINFO get() const { return set_; }

 private:
  HDEVINFO set_;
};

// The device instance behind one interface when its device number matches.
std::optional<DEVINST> match_interface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& iface,
                                       uint32_t deviceNumber) {
  // The first call passes no buffer and is expected to fail; it only reports the size needed. The
  // size stays 0 when even that is not available, and the interface is skipped.
  DWORD size = 0;
  SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &size, nullptr);
  if (size == 0 || size > kMaxDetailSize) return std::nullopt;

  // The detail structure declares just the first character of its path. The union puts room for
  // the rest behind it and keeps the structure's alignment.
  union {
    SP_DEVICE_INTERFACE_DETAIL_DATA_A detail;
    std::array<BYTE, kMaxDetailSize> bytes;
  } storage{};
  // This is the size of the fixed structure, not of the whole buffer; the call rejects any other
  // value.
  storage.detail.cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, &storage.detail, size, nullptr, &info))
    return std::nullopt;

  const Win32Handle device = open_device(storage.detail.DevicePath, OpenMode::QueryOnly);
  if (!device.valid()) return std::nullopt;
  const auto number = query_device_number(device.get());
  if (!number || *number != deviceNumber) return std::nullopt;
  return info.DevInst;
}

// Success counts only when no veto was reported either, so the caller must set veto to
// PNP_VetoTypeUnknown before each request.
bool accepted(CONFIGRET result, PNP_VETO_TYPE veto) {
  return result == CR_SUCCESS && veto == PNP_VetoTypeUnknown;
}

}  // namespace

uint32_t FindDiskDevInst(uint32_t deviceNumber, DriveType driveType) {
  const GUID& interfaceClass =
      driveType == DriveType::CdRom ? kCdRomInterfaceClass : kDiskInterfaceClass;
  // DIGCF_PRESENT leaves out devices Windows remembers but that are not plugged in. The wrapper
  // frees the list on every return below.
  const DeviceInfoList set(SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr,
                                                DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
  if (!set.valid()) return 0;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    // The end of the list and a failed enumeration both end the search with 0.
    if (!SetupDiEnumDeviceInterfaces(set.get(), nullptr, &interfaceClass, index, &iface)) return 0;
    if (const auto devInst = match_interface(set.get(), iface, deviceNumber))
      return static_cast<uint32_t>(*devInst);
  }
}

uint32_t FindParentDevInst(uint32_t devInst) {
  DEVINST parent = 0;
  if (CM_Get_Parent(&parent, static_cast<DEVINST>(devInst), 0) != CR_SUCCESS) return 0;
  return static_cast<uint32_t>(parent);
}

bool request_eject(uint32_t devInst) {
  const auto device = static_cast<DEVINST>(devInst);
  std::array<WCHAR, kVetoNameLength> vetoName{};
  PNP_VETO_TYPE veto = PNP_VetoTypeUnknown;
  // Passing room for the veto type and name makes Windows report a refusal here instead of showing
  // its own message to the user.
  if (accepted(CM_Request_Device_EjectW(device, &veto, vetoName.data(), kVetoNameLength, 0), veto))
    return true;
  // The refused eject may have left a veto type behind, which would make a successful removal look
  // refused.
  veto = PNP_VetoTypeUnknown;
  return accepted(CM_Query_And_Remove_SubTreeW(device, &veto, vetoName.data(), kVetoNameLength, 0),
                  veto);
}

}  // namespace ufdk::platform::windows
