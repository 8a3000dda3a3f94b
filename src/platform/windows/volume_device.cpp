#include "platform/windows/volume_device.h"

#include "platform/windows/sptd_block.h"

namespace ufdk::platform::windows {

static_assert(IOCTL_STORAGE_GET_DEVICE_NUMBER == 0x002D1080);
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);

std::string volume_path(char letter) {
  // Without a trailing backslash this names the volume device itself; with one it would name the
  // root directory.
  return std::string("\\\\.\\") + letter + ':';
}

std::string root_path(char letter) {
  return std::string(1, letter) + ":\\";
}

Win32Handle open_device(const std::string& path, OpenMode mode) {
  // Access 0 is enough to ask for the device number, but the pass-through ioctl needs a handle
  // with both read and write access.
  const DWORD access = mode == OpenMode::ReadWrite ? GENERIC_READ | GENERIC_WRITE : 0;
  // Sharing for write is needed because a mounted volume is already open elsewhere.
  return Win32Handle(CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
}

std::optional<uint32_t> query_device_number(HANDLE device) {
  STORAGE_DEVICE_NUMBER number{};
  DWORD returned = 0;
  if (!DeviceIoControl(device, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number,
                       &returned, nullptr))
    return std::nullopt;
  return static_cast<uint32_t>(number.DeviceNumber);
}

platform::PassThroughStatus VolumePassThrough::send(const platform::PassThroughRequest& request) {
  SptdBlock block = build_sptd_block(request);
  DWORD returned = 0;
  // The same block goes in and comes back (status and sense, not examined).
  if (!DeviceIoControl(handle_.get(), IOCTL_SCSI_PASS_THROUGH_DIRECT, &block, sizeof block, &block,
                       sizeof block, &returned, nullptr)) {
    const auto error = static_cast<uint32_t>(GetLastError());
    return {false, error, platform::refusal_of_windows_error(error)};
  }
  return {true, 0};
}

}  // namespace ufdk::platform::windows
