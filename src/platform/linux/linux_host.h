// The operating system's side on Linux. There are no drive letters: a letter
// reaches a device only when one of its LUNs was attached there (by device
// node or by UFDK_AttachUsbDrives). The binding names the USB interface and
// LUN, so the letter follows the device when the kernel renames its nodes
// after a re-attach.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/host.h"
#include "platform/linux/usb_storage_sysfs.h"

namespace ufdk::platform {

struct LinuxEnvironment {
  usb::SysfsRoots roots;
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::string udisksctl = "udisksctl";  // looked up in PATH when it has no slash
};

class LinuxHost final : public Host {
 public:
  explicit LinuxHost(LinuxEnvironment environment = {}) : env_(std::move(environment)) {}

  std::unique_ptr<platform::PassThrough> open_volume(char letter, OpenMode mode) override;
  DriveType drive_type(char letter) override;
  std::optional<std::string> volume_label(char letter) override;
  bool set_volume_label(char letter, std::string_view label) override;
  std::optional<std::string> volume_file_system(char letter) override;
  std::optional<uint32_t> storage_device_number(char letter) override;
  // The USB device of the letter's LUN; each eject() is one attempt, which
  // the caller repeats (three attempts, 500 ms apart).
  std::unique_ptr<RemovableDevice> find_removable_device(char letter) override;
  void sleep_ms(uint32_t milliseconds) override;

  // The LUN a letter is bound to, as it shows now; nullopt when unbound or gone.
  std::optional<usb::UsbScsiLun> lun_of(char letter) const;
  const LinuxEnvironment& environment() const { return env_; }

 private:
  LinuxEnvironment env_;
};

// Attaching real LUNs (behind UFDK_AttachDrive and UFDK_AttachUsbDrives).
bool attach_usb_lun(const LinuxEnvironment& env, char letter, const std::filesystem::path& node);
int attach_all_usb_luns(const LinuxEnvironment& env, char firstLetter);

}  // namespace ufdk::platform
