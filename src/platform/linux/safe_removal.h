// Taking a USB mass-storage device off the bus: refused while a volume of it
// is mounted (or something is stacked on it); otherwise its data is synced and
// the device removed through its sysfs `remove` attribute when this process
// may write it, else powered off through udisks2.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/linux_host.h"
#include "platform/linux/usb_storage_sysfs.h"

namespace ufdk::platform {

struct MountedVolume {
  std::string device;  // "M:m"
  std::string mountPoint;
};

// The first mount (from a mountinfo file) of any of the given devices.
std::optional<MountedVolume> find_mount(const std::filesystem::path& mountinfo,
                                        const std::vector<std::string>& deviceNumbers);

// Every LUN of the USB device that `lun` belongs to.
std::vector<usb::UsbScsiLun> luns_of_usb_device(const LinuxEnvironment& env,
                                                const usb::UsbScsiLun& lun);

// A mounted volume on any of the given LUNs.
std::optional<MountedVolume> mounted_volume(const LinuxEnvironment& env,
                                            const std::vector<usb::UsbScsiLun>& luns);

// The argument vector of the udisks2 power-off of a block device.
std::vector<std::string> udisks_power_off_command(const LinuxEnvironment& env,
                                                  const std::filesystem::path& blockNode);

// One attempt; `letter` names the drive in trace lines.
bool eject_usb_device(const LinuxEnvironment& env, const usb::UsbScsiLun& lun, char letter);

}  // namespace ufdk::platform
