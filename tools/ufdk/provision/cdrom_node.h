// The CD-ROM LUN of a USB drive named by its disk node, as the kernel shows
// it: the sr node under the same USB interface. Read back by verification,
// since the library offers no read of the CD-ROM area.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace ufdk::tool::provision {

struct SysfsPaths {
  std::filesystem::path sys = "/sys";
  std::filesystem::path dev = "/dev";
};

// The sysfs directory of the USB interface behind a disk node (/dev/sdX);
// nullopt when the node is no SCSI disk behind USB. Taken before the drive
// re-attaches: the interface stays where the drive is plugged in, its disk's
// name may not.
std::optional<std::filesystem::path> usb_interface_of(const SysfsPaths& paths,
                                                      const std::filesystem::path& node);

// The nodes (/dev/srN, /dev/sdX) of every LUN the kernel shows under that
// interface, in LUN order: the order of the drive's LUN records.
std::vector<std::filesystem::path> lun_nodes_of(const SysfsPaths& paths,
                                                const std::filesystem::path& usbInterface);

// The /dev/srN node of the CD-ROM LUN under that interface, if one shows.
std::optional<std::filesystem::path> cdrom_node_of(const SysfsPaths& paths,
                                                   const std::filesystem::path& usbInterface);

}  // namespace ufdk::tool::provision
