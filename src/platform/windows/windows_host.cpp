// The operating system's side on Windows: volumes by drive letter, the drive
// and volume functions, and the device tree for safe removal.
#include <array>
#include <string>

#include "platform/host.h"
#include "platform/windows/device_eject.h"
#include "platform/windows/volume_device.h"
#include "platform/windows/win32.h"

namespace ufdk::platform {
namespace {

using windows::open_device;
using windows::root_path;
using windows::volume_path;

// MAX_PATH + 1, the largest buffer GetVolumeInformationA can use for either text.
constexpr DWORD kVolumeTextSize = 261;

// Holds a device instance number and no open handle, so waiting between attempts keeps nothing
// open that could itself hinder the removal.
class ParentDevice final : public RemovableDevice {
 public:
  explicit ParentDevice(uint32_t devInst) : devInst_(devInst) {}
  bool eject() override { return windows::request_eject(devInst_); }

 private:
  uint32_t devInst_;
};

// Keeps no state: each call resolves its letter afresh, so a letter that passes to another device
// between two calls is seen as the new device.
class WindowsHost final : public Host {
 public:
  std::unique_ptr<platform::PassThrough> open_volume(char letter, OpenMode mode) override {
    auto handle = open_device(volume_path(letter), mode);
    if (!handle.valid()) return nullptr;
    // The handle moves into the pass-through object, which closes it when the caller drops it.
    return std::make_unique<windows::VolumePassThrough>(std::move(handle));
  }

  DriveType drive_type(char letter) override {
    // The cast relies on DriveType having the numbers GetDriveTypeA returns; a number above
    // RamDisk becomes Unknown.
    const UINT type = GetDriveTypeA(root_path(letter).c_str());
    return type <= static_cast<UINT>(DriveType::RamDisk) ? static_cast<DriveType>(type)
                                                         : DriveType::Unknown;
  }

  std::optional<std::string> volume_label(char letter) override {
    std::array<char, kVolumeTextSize> label{};
    std::array<char, kVolumeTextSize> fileSystem{};
    DWORD maxComponent = 0, flags = 0;
    // A volume without a label succeeds with an empty string; nullopt means the volume could not
    // be read, for instance because the drive holds no medium.
    if (!GetVolumeInformationA(root_path(letter).c_str(), label.data(), kVolumeTextSize, nullptr,
                               &maxComponent, &flags, fileSystem.data(), kVolumeTextSize))
      return std::nullopt;
    return std::string(label.data());
  }

  std::optional<std::string> volume_file_system(char letter) override {
    std::array<char, kVolumeTextSize> fileSystem{};
    DWORD maxComponent = 0, flags = 0;
    if (!GetVolumeInformationA(root_path(letter).c_str(), nullptr, 0, nullptr, &maxComponent,
                               &flags, fileSystem.data(), kVolumeTextSize))
      return std::nullopt;
    return std::string(fileSystem.data());
  }

  bool set_volume_label(char letter, std::string_view label) override {
    // A string_view need not end in a zero byte, which the Windows call requires, so the text is
    // copied first.
    const std::string text(label);
    return SetVolumeLabelA(root_path(letter).c_str(), text.c_str()) != 0;
  }

  std::optional<uint32_t> storage_device_number(char letter) override {
    // The handle closes on return, so it is gone before an ejection is requested.
    const auto device = open_device(volume_path(letter), OpenMode::QueryOnly);
    if (!device.valid()) return std::nullopt;
    return windows::query_device_number(device.get());
  }

  // The parent of the device with the letter's storage device number, among
  // the disk or CD-ROM interfaces by the letter's drive type. Each attempt
  // asks for its ejection (or the removal of its subtree).
  std::unique_ptr<RemovableDevice> find_removable_device(char letter) override {
    const auto number = storage_device_number(letter);
    if (!number) return nullptr;
    // The drive type is needed beside the number because disks and CD-ROMs are counted separately:
    // disk 0 and CD-ROM 0 can both be present. For a disk with number 2, the search goes through
    // the disk interfaces until one answers 2.
    const uint32_t devInst = windows::FindDiskDevInst(*number, drive_type(letter));
    if (devInst == 0) return nullptr;
    const uint32_t parent = windows::FindParentDevInst(devInst);
    if (parent == 0) return nullptr;
    // Nothing has been ejected yet; that happens when the caller calls eject(), which may be
    // repeated on the same object.
    return std::make_unique<ParentDevice>(parent);
  }

  void sleep_ms(uint32_t milliseconds) override { Sleep(milliseconds); }
};

}  // namespace

Host& os_host() {
  // Built once, on the first call, and shared by all callers.
  static WindowsHost host;
  return host;
}

}  // namespace ufdk::platform
