// Finding USB mass-storage LUNs in sysfs. Only LUNs found here are ever sent
// a vendor command: SCSI disks and CD-ROMs behind the usb-storage or uas
// driver. The search for drives takes disks only when they report removable
// media (a USB hard disk is not one of ours); a disk named by its node is
// taken either way, since the caller chose it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ufdk::platform::usb {

// Where sysfs and the device nodes live (tests point them at a fake tree).
struct SysfsRoots {
  std::filesystem::path sys = "/sys";
  std::filesystem::path dev = "/dev";
};

inline constexpr uint32_t kScsiTypeDisk = 0;
inline constexpr uint32_t kScsiTypeCdRom = 5;

struct UsbScsiLun {
  std::string scsiAddress;  // "H:C:T:L"
  uint32_t lun = 0;
  uint32_t scsiType = 0;
  bool removable = false;
  std::string blockName;               // "sdb", "sr0"; empty without a block driver
  std::string sgName;                  // "sg1"; empty without the sg driver
  std::string transport;               // "usb-storage" or "uas"
  std::filesystem::path scsiDevice;    // sysfs directory of the SCSI device
  std::filesystem::path usbInterface;  // sysfs directory of the USB interface
  std::filesystem::path usbDevice;     // sysfs directory of the USB device
  std::string usbName;                 // "1-1.2": bus and ports
};

// Every USB mass-storage disk or CD-ROM LUN, ordered by USB bus, port path,
// interface and LUN (the same order every time for the same topology).
enum class FixedDisks : uint8_t { Skip, Include };
std::vector<UsbScsiLun> find_usb_mass_storage(const SysfsRoots& roots,
                                              FixedDisks fixed = FixedDisks::Skip);

// The LUN behind a device node (/dev/sdX, /dev/srN or /dev/sgN, or a link to
// one); nullopt when the node is not a LUN of USB mass storage.
std::optional<UsbScsiLun> usb_lun_of_node(const SysfsRoots& roots,
                                          const std::filesystem::path& node);

// The node commands go through: /dev/sgN where it exists, else the block node.
std::filesystem::path pass_through_node(const SysfsRoots& roots, const UsbScsiLun& lun);
std::filesystem::path block_node(const SysfsRoots& roots, const UsbScsiLun& lun);

// "M:m" of the LUN's block device and of each of its partitions.
std::vector<std::string> block_device_numbers(const SysfsRoots& roots, const UsbScsiLun& lun);
// Whether anything (device mapper, md) is stacked on the LUN or a partition.
bool has_holders(const SysfsRoots& roots, const UsbScsiLun& lun);

}  // namespace ufdk::platform::usb
