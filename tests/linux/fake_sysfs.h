// A sysfs tree and /dev in a temporary directory, shaped as the kernel lays
// them out for SCSI devices behind USB (and elsewhere), for discovery tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/drive_table.h"
#include "platform/linux/linux_host.h"

namespace ufdk::testing {

// Builds a directory tree that looks like sysfs, /dev and mountinfo, so that discovery code can
// run without hardware. A LunSpec describes one SCSI LUN, and FakeSysfs turns it into directories,
// attribute files and links below a temporary root. Tests hand roots() or environment() to the
// code under test, and add LUNs or mounts to the same tree. LUNs that share a USB name and host
// number end up under one device, as those of a real stick do.
struct LunSpec {
  std::string usbName = "1-1";  // USB device: bus 1, port 1
  std::string driver = "usb-storage";
  std::string interfaceClass = "08";
  bool onUsb = true;  // false: a disk behind a SATA controller
  uint32_t host = 0, lun = 0;
  uint32_t type = 0;
  bool removable = true;
  std::string block = "sdb";
  std::string sg = "sg1";
  std::string dev = "8:16";
  std::vector<std::pair<std::string, std::string>> partitions = {};  // name, "M:m"
};

// Owns the temporary tree: the constructor makes it and the destructor deletes it, so paths taken
// from it are dead afterwards.
class FakeSysfs {
 public:
  FakeSysfs() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/ufdk-sysfs-XXXXXX";
    root_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(root_ / "sys/bus/scsi/devices");
    std::filesystem::create_directories(root_ / "sys/block");
    std::filesystem::create_directories(root_ / "dev");
    // These directories are the targets of the "driver" links that add_lun makes; a driver name
    // not listed here would leave its link dangling.
    for (const char* driver : {"usb-storage", "uas", "usbhid"})
      std::filesystem::create_directories(root_ / "sys/bus/usb/drivers" / driver);
    write(root_ / "proc/self/mountinfo", "");
  }
  ~FakeSysfs() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // A copy would share the root, and the first of the two destroyed would delete the tree under
  // the other.
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  const std::filesystem::path& root() const { return root_; }
  platform::usb::SysfsRoots roots() const { return {root_ / "sys", root_ / "dev"}; }
  platform::LinuxEnvironment environment() const {
    return {roots(), root_ / "proc/self/mountinfo", "udisksctl"};
  }

  std::filesystem::path usb_device_dir(const std::string& usbName) const {
    // The bus number is what stands before the dash: "1-1" gives usb1/1-1.
    const std::string bus = usbName.substr(0, usbName.find('-'));
    return root_ / "sys/devices/pci0000:00/0000:00:01.0" / ("usb" + bus) / usbName;
  }

  // Adds one LUN; answers its SCSI device directory.
  std::filesystem::path add_lun(const LunSpec& spec) {
    const std::string address = std::to_string(spec.host) + ":0:0:" + std::to_string(spec.lun);
    std::filesystem::path parent;
    if (spec.onUsb) {
      const auto device = usb_device_dir(spec.usbName);
      write(device / "busnum", spec.usbName.substr(0, spec.usbName.find('-')));
      write(device / "devnum", "2");
      write(device / "remove", "");
      const auto interface = device / (spec.usbName + ":1.0");
      write(interface / "bInterfaceClass", spec.interfaceClass);
      std::error_code ec;
      // A second LUN of the same device finds the link already there; the error lands in ec and is
      // ignored. The first LUN's driver therefore stays, whatever a later spec names.
      std::filesystem::create_directory_symlink(root_ / "sys/bus/usb/drivers" / spec.driver,
                                                interface / "driver", ec);
      parent = interface;
    } else {
      parent = root_ / "sys/devices/pci0000:00/0000:00:1f.2/ata1";
    }
    // Host 0 and LUN 1 give host0/target0:0:0/0:0:0:1. Channel and target are fixed at 0, so host
    // and LUN alone must tell devices apart.
    const auto scsi = parent / ("host" + std::to_string(spec.host)) /
                      ("target" + std::to_string(spec.host) + ":0:0") / address;
    write(scsi / "type", std::to_string(spec.type));
    if (!spec.block.empty()) std::filesystem::create_directories(scsi / "block" / spec.block);
    if (!spec.sg.empty()) std::filesystem::create_directories(scsi / "scsi_generic" / spec.sg);
    std::error_code ec;
    std::filesystem::create_directory_symlink(scsi, root_ / "sys/bus/scsi/devices" / address, ec);
    // An empty block name describes a LUN without a disk node; its sg node can still exist.
    if (!spec.block.empty()) {
      // A plain directory here, not a link into the device tree as in real sysfs. The attributes
      // exist only on this side; the block directory under the SCSI device just supplies the name.
      const auto block = root_ / "sys/block" / spec.block;
      write(block / "removable", spec.removable ? "1" : "0");
      write(block / "dev", spec.dev);
      // Left empty, it means that nothing is stacked on the disk; a test can put an entry in it.
      std::filesystem::create_directories(block / "holders");
      write(root_ / "dev" / spec.block, "");
      for (const auto& [name, dev] : spec.partitions) {
        write(block / name / "partition", "1");
        write(block / name / "dev", dev);
        std::filesystem::create_directories(block / name / "holders");
        write(root_ / "dev" / name, "");
      }
    }
    if (!spec.sg.empty()) write(root_ / "dev" / spec.sg, "");
    return scsi;
  }

  // Appends, so several mounts can be listed. The device is given as major:minor, such as "8:16",
  // matching the dev attribute. The mount point is written as it is, so a space in it must already
  // be escaped as \040, as the kernel does.
  void mount(const std::string& dev, const std::string& mountPoint) {
    std::ofstream(root_ / "proc/self/mountinfo", std::ios::app)
        << "36 25 " << dev << " / " << mountPoint << " rw,relatime - vfat /dev/x rw\n";
  }

  // Creates missing parents, replaces old content and ends the text with a newline, as sysfs
  // attributes do. A file written with "1" therefore reads back as "1\n".
  static void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
  }
  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path root_;
};

// Drops every letter bound to an operating-system device (the table is
// process-wide).
inline void detach_os_letters() {
  // Letters that resolve to no operating-system device, such as those of virtual drives, are left
  // attached.
  for (char letter = 'A'; letter <= 'Z'; ++letter)
    if (platform::DriveTable::instance().resolve_os_device(letter))
      platform::DriveTable::instance().detach(letter);
}

}  // namespace ufdk::testing
