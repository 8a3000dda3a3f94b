// The CD-ROM LUN beside a USB disk node, found in a sysfs tree laid out as
// the kernel lays it out.
#include "provision/cdrom_node.h"

#include "tool/tool_session.h"

namespace ufdk::tool::provision {
namespace {

class CdromNode : public tooltest::ToolSession {
 protected:
  // A SCSI device H:0:0:L under a USB interface (or a SATA port) with its
  // block device `name`, linked from class/block and given a /dev node.
  void add_lun(const std::string& parent, const std::string& host, int lun,
               const std::string& name) {
    const auto device = root() / "sys/devices" / parent / ("host" + host) /
                        ("target" + host + ":0:0") / (host + ":0:0:" + std::to_string(lun));
    std::filesystem::create_directories(device / "block" / name);
    std::filesystem::create_directory_symlink(device, device / "block" / name / "device");
    std::filesystem::create_directories(root() / "sys/class/block");
    std::filesystem::create_directory_symlink(device / "block" / name,
                                              root() / "sys/class/block" / name);
    std::filesystem::create_directories(root() / "dev");
    tooltest::write_file(root() / "dev" / name, "");
  }
  std::filesystem::path root() const { return path("root"); }
  SysfsPaths paths() const { return {root() / "sys", root() / "dev"}; }
};

TEST_F(CdromNode, TheSrNodeUnderTheSameUsbInterface) {
  const std::string first = "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0";
  const std::string second = "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0";
  add_lun(first, "6", 0, "sdb");
  add_lun(first, "6", 1, "sr0");
  add_lun(second, "7", 0, "sdc");
  add_lun(second, "7", 1, "sr1");
  add_lun("pci0000:00/0000:00:17.0/ata1", "0", 0, "sda");

  const auto usb = usb_interface_of(paths(), root() / "dev/sdc");
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->filename(), "1-2:1.0");
  EXPECT_EQ(cdrom_node_of(paths(), *usb), root() / "dev/sr1");
  EXPECT_EQ(cdrom_node_of(paths(), *usb_interface_of(paths(), root() / "dev/sdb")),
            root() / "dev/sr0");

  // Every LUN of the drive in LUN order; a partition is no LUN.
  const auto device = std::filesystem::canonical(root() / "sys/class/block/sdb");
  std::filesystem::create_directories(device / "sdb1");
  std::filesystem::create_directory_symlink(device / "sdb1", root() / "sys/class/block/sdb1");
  EXPECT_EQ(lun_nodes_of(paths(), *usb_interface_of(paths(), root() / "dev/sdb")),
            (std::vector<std::filesystem::path>{root() / "dev/sdb", root() / "dev/sr0"}));

  EXPECT_FALSE(usb_interface_of(paths(), root() / "dev/sda")) << "not behind USB";
  EXPECT_FALSE(usb_interface_of(paths(), root() / "dev/sr0")) << "not a disk node";
  EXPECT_FALSE(usb_interface_of(paths(), root() / "dev/absent"));
}

TEST_F(CdromNode, NoneWhereTheDriveShowsNoCdrom) {
  const std::string only = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0";
  add_lun(only, "8", 0, "sdd");
  add_lun("pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.01", "9", 1,
          "sr2");  // a name that shares the head
  const auto usb = usb_interface_of(paths(), root() / "dev/sdd");
  ASSERT_TRUE(usb);
  EXPECT_FALSE(cdrom_node_of(paths(), *usb));
}

}  // namespace
}  // namespace ufdk::tool::provision
