// Discovery of USB mass-storage LUNs over a fake sysfs tree, and the letters
// they are attached at.
#include <gtest/gtest.h>

#include "fake_sysfs.h"
#include "platform/drive_table.h"
#include "platform/linux/linux_host.h"
#include "platform/linux/usb_storage_sysfs.h"

namespace ufdk {
namespace {

using platform::usb::find_usb_mass_storage;
using platform::usb::usb_lun_of_node;
using testing::FakeSysfs;
using testing::LunSpec;

// A SCSI address is host:channel:target:LUN. The tests give each device its own host, so the
// address shows which one was found and in what order.
std::vector<std::string> addresses(const std::vector<platform::usb::UsbScsiLun>& luns) {
  std::vector<std::string> out;
  for (const auto& lun : luns) out.push_back(lun.scsiAddress);
  return out;
}

TEST(UsbDiscovery, TakesOnlyRemovableUsbMassStorageDisksAndCdRoms) {
  FakeSysfs sysfs;
  sysfs.add_lun({.usbName = "1-1", .host = 0, .block = "sdb", .sg = "sg1", .dev = "8:16"});
  // Both the usb-storage and the uas driver count as mass storage, and the result keeps the driver
  // name as its transport.
  sysfs.add_lun({.usbName = "1-2", .driver = "uas", .host = 1, .block = "sdc", .sg = "sg2"});
  // A CD-ROM, SCSI type 5, is taken even though its removable attribute is off. A disk needs that
  // attribute.
  sysfs.add_lun({.usbName = "1-3",
                 .host = 2,
                 .type = 5,
                 .removable = false,
                 .block = "sr0",
                 .sg = "sg3",
                 .dev = "11:0"});
  // Left out: a fixed disk in a USB enclosure, a SATA disk, a tape, a disk
  // behind a driver that is not mass storage, and a non-storage interface.
  sysfs.add_lun({.usbName = "1-4", .host = 3, .removable = false, .block = "sdd", .sg = "sg4"});
  // This disk is marked removable so that the missing USB parent is the only reason to leave it
  // out.
  sysfs.add_lun({.onUsb = false, .host = 4, .removable = true, .block = "sda", .sg = "sg0"});
  sysfs.add_lun({.usbName = "1-5", .host = 5, .type = 1, .block = "", .sg = "sg5"});
  sysfs.add_lun({.usbName = "1-6", .driver = "usbhid", .host = 6, .block = "sde", .sg = "sg6"});
  sysfs.add_lun({.usbName = "1-7", .interfaceClass = "03", .host = 7, .block = "sdf", .sg = "sg7"});

  const auto luns = find_usb_mass_storage(sysfs.roots());
  ASSERT_EQ(addresses(luns), (std::vector<std::string>{"0:0:0:0", "1:0:0:0", "2:0:0:0"}));
  EXPECT_EQ(luns[0].transport, "usb-storage");
  EXPECT_EQ(luns[0].blockName, "sdb");
  EXPECT_EQ(luns[0].sgName, "sg1");
  EXPECT_EQ(luns[0].usbName, "1-1");
  EXPECT_EQ(luns[1].transport, "uas");
  EXPECT_EQ(luns[2].scsiType, platform::usb::kScsiTypeCdRom);
  // The attribute in the tree says false, but a CD-ROM drive is reported as removable all the
  // same.
  EXPECT_TRUE(luns[2].removable);
}

TEST(UsbDiscovery, OrdersByBusPortPathAndLunNotByScsiHost) {
  FakeSysfs sysfs;
  // Host numbers follow plug order; the USB topology stays the same.
  sysfs.add_lun({.usbName = "2-1", .host = 0, .block = "sdb", .sg = "sg1"});
  // Port numbers must be compared as numbers: as text, 1-10 would sort before 1-2.
  sysfs.add_lun({.usbName = "1-10", .host = 1, .block = "sdc", .sg = "sg2"});
  // LUN 1 is added before LUN 0, so the order has to come from the sort and not from the order of
  // creation.
  sysfs.add_lun({.usbName = "1-2", .host = 2, .lun = 1, .block = "sdd", .sg = "sg3"});
  sysfs.add_lun({.usbName = "1-2", .host = 2, .lun = 0, .block = "sde", .sg = "sg4"});
  // 1-2.1 is port 1 of a hub on port 2, and a shorter path sorts before the longer one that
  // extends it.
  sysfs.add_lun({.usbName = "1-2.1", .host = 3, .block = "sdf", .sg = "sg5"});

  const auto luns = find_usb_mass_storage(sysfs.roots());
  std::vector<std::string> order;
  for (const auto& lun : luns) order.push_back(lun.usbName + "/" + std::to_string(lun.lun));
  EXPECT_EQ(order, (std::vector<std::string>{"1-2/0", "1-2/1", "1-2.1/0", "1-10/0", "2-1/0"}));
}

TEST(UsbDiscovery, MapsBlockGenericAndLinkedNodesToTheirLun) {
  FakeSysfs sysfs;
  sysfs.add_lun(
      {.usbName = "1-1", .host = 0, .block = "sdb", .sg = "sg1", .partitions = {{"sdb1", "8:17"}}});
  sysfs.add_lun({.onUsb = false, .host = 1, .block = "sda", .sg = "sg0"});
  std::filesystem::create_directories(sysfs.root() / "dev/disk/by-id");
  // From dev/disk/by-id the target ../../sdb leads to dev/sdb, so the link has to be resolved
  // before the node name is looked up.
  std::filesystem::create_symlink("../../sdb", sysfs.root() / "dev/disk/by-id/usb-Stick-0:0");

  const auto dev = sysfs.root() / "dev";
  // The block node, the generic node and the link must all lead to the same LUN.
  for (const char* node : {"sdb", "sg1", "disk/by-id/usb-Stick-0:0"}) {
    const auto lun = usb_lun_of_node(sysfs.roots(), dev / node);
    ASSERT_TRUE(lun) << node;
    EXPECT_EQ(lun->scsiAddress, "0:0:0:0") << node;
  }
  // A partition is not a LUN, and a SATA disk is never ours.
  EXPECT_FALSE(usb_lun_of_node(sysfs.roots(), dev / "sdb1"));
  // The node exists in the tree, but the disk is not behind USB. Its generic node is refused in
  // the same way.
  EXPECT_FALSE(usb_lun_of_node(sysfs.roots(), dev / "sda"));
  EXPECT_FALSE(usb_lun_of_node(sysfs.roots(), dev / "sg0"));
}

TEST(UsbDiscovery, CommandsGoThroughTheGenericNodeWhenThereIsOne) {
  FakeSysfs sysfs;
  sysfs.add_lun({.usbName = "1-1", .host = 0, .block = "sdb", .sg = "sg1"});
  // An empty generic name stands for a LUN without an sg node, and its commands then go to the
  // block node.
  sysfs.add_lun({.usbName = "1-2", .host = 1, .block = "sdc", .sg = ""});
  const auto luns = find_usb_mass_storage(sysfs.roots());
  ASSERT_EQ(luns.size(), 2u);
  EXPECT_EQ(platform::usb::pass_through_node(sysfs.roots(), luns[0]), sysfs.root() / "dev/sg1");
  EXPECT_EQ(platform::usb::pass_through_node(sysfs.roots(), luns[1]), sysfs.root() / "dev/sdc");
}

// The drive table is one instance for the whole process, so letters are released both before and
// after each test. Otherwise a letter left by one test would shift those the next one is given.
class UsbAttach : public ::testing::Test {
 protected:
  void SetUp() override { testing::detach_os_letters(); }
  void TearDown() override { testing::detach_os_letters(); }
  FakeSysfs sysfs;
  // This is the same table that the attach functions fill, which lets the tests check letters
  // directly.
  platform::DriveTable& table = platform::DriveTable::instance();
};

TEST_F(UsbAttach, AttachesEveryLunAtConsecutiveFreeLettersOnce) {
  sysfs.add_lun({.usbName = "1-1", .host = 0, .lun = 0, .block = "sdb", .sg = "sg1"});
  sysfs.add_lun({.usbName = "1-1", .host = 0, .lun = 1, .type = 5, .block = "sr0", .sg = "sg2"});
  sysfs.add_lun({.usbName = "1-3", .host = 1, .block = "sdc", .sg = "sg3"});
  // E is occupied beforehand by an unrelated device, so the search has to step over it.
  ASSERT_TRUE(table.attach_os_device('E', "/elsewhere", 0, "/elsewhere-parent"));

  const auto env = sysfs.environment();
  // Starting at D, the three LUNs take D, F and G. The result counts new letters only, so E is not
  // included.
  EXPECT_EQ(platform::attach_all_usb_luns(env, 'D'), 3);
  EXPECT_EQ(table.attached_letters(), (std::vector<char>{'D', 'E', 'F', 'G'}));
  const auto d = table.resolve_os_device('D');
  const auto f = table.resolve_os_device('F');
  const auto g = table.resolve_os_device('G');
  // The later lines read through all three results, so the test stops here if one is empty.
  ASSERT_TRUE(d && f && g);
  EXPECT_EQ(d->lun, 0u);
  EXPECT_EQ(f->lun, 1u);
  // The LUNs of one USB device share its device number; another device differs.
  EXPECT_EQ(d->deviceNumber, f->deviceNumber);
  EXPECT_NE(d->deviceNumber, g->deviceNumber);
  // E lies between the two letters but belongs to another device, so it is not listed.
  EXPECT_EQ(table.letters_of_device('D'), (std::vector<char>{'D', 'F'}));

  // Already attached LUNs are not attached again.
  EXPECT_EQ(platform::attach_all_usb_luns(env, 'D'), 0);
  EXPECT_EQ(table.attached_letters().size(), 4u);
}

TEST_F(UsbAttach, NoUsbDrivesAttachesNothing) {
  sysfs.add_lun({.onUsb = false, .host = 0, .block = "sda", .sg = "sg0"});
  EXPECT_EQ(platform::attach_all_usb_luns(sysfs.environment(), 'D'), 0);
  EXPECT_TRUE(table.attached_letters().empty());
}

TEST_F(UsbAttach, AttachByNodeRefusesWhatIsNotUsbMassStorage) {
  sysfs.add_lun({.usbName = "1-1", .host = 0, .block = "sdb", .sg = "sg1"});
  sysfs.add_lun({.onUsb = false, .host = 1, .block = "sda", .sg = "sg0"});
  const auto env = sysfs.environment();
  // The refusal must leave K free, because the next line attaches a USB disk there.
  EXPECT_FALSE(platform::attach_usb_lun(env, 'K', sysfs.root() / "dev/sda"));
  EXPECT_TRUE(platform::attach_usb_lun(env, 'K', sysfs.root() / "dev/sdb"));
  // The same LUN cannot show at a second letter, nor a letter hold two.
  EXPECT_FALSE(platform::attach_usb_lun(env, 'L', sysfs.root() / "dev/sg1"));
  EXPECT_FALSE(platform::attach_usb_lun(env, 'K', sysfs.root() / "dev/sdb"));
  EXPECT_EQ(table.attached_letters(), (std::vector<char>{'K'}));
  EXPECT_TRUE(table.detach('K'));
  EXPECT_TRUE(table.attached_letters().empty());
}

TEST_F(UsbAttach, FixedUsbDiskIsLeftOutOfTheSearchButTakenWhenNamed) {
  sysfs.add_lun({.usbName = "1-4", .host = 3, .removable = false, .block = "sdd", .sg = "sg4"});
  const auto env = sysfs.environment();
  // The automatic search skips a USB disk whose removable attribute is off, so that fixed disks
  // get no letter unless one is named.
  EXPECT_EQ(platform::attach_all_usb_luns(env, 'D'), 0);
  ASSERT_TRUE(platform::attach_usb_lun(env, 'M', sysfs.root() / "dev/sdd"));
  platform::LinuxHost host(env);
  ASSERT_TRUE(host.lun_of('M'));
  EXPECT_EQ(host.lun_of('M')->blockName, "sdd");
  // Once bound, the disk is reported as removable whatever its attribute says.
  EXPECT_EQ(host.drive_type('M'), platform::DriveType::Removable);
}

TEST_F(UsbAttach, HostAnswersDriveTypeAndDeviceNumberOfTheBoundLun) {
  sysfs.add_lun({.usbName = "1-1", .host = 0, .lun = 0, .block = "sdb", .sg = "sg1"});
  sysfs.add_lun({.usbName = "1-1", .host = 0, .lun = 1, .type = 5, .block = "sr0", .sg = "sg2"});
  // The host is built before the letters exist and still answers for them, since it looks them up
  // in the shared table at each call.
  platform::LinuxHost host(sysfs.environment());
  ASSERT_EQ(platform::attach_all_usb_luns(sysfs.environment(), 'F'), 2);
  EXPECT_EQ(host.drive_type('F'), platform::DriveType::Removable);
  EXPECT_EQ(host.drive_type('G'), platform::DriveType::CdRom);
  // An unbound letter gets a defined answer from each query: NoRootDir here, and an empty number
  // and a null volume below.
  EXPECT_EQ(host.drive_type('H'), platform::DriveType::NoRootDir);
  ASSERT_TRUE(host.storage_device_number('F'));
  // F and G are LUNs of one USB device, so the number identifies the device and not the LUN.
  EXPECT_EQ(host.storage_device_number('F'), host.storage_device_number('G'));
  EXPECT_FALSE(host.storage_device_number('H'));
  EXPECT_EQ(host.open_volume('H', platform::OpenMode::ReadWrite), nullptr);
}

TEST_F(UsbAttach, LetterFollowsItsLunWhenTheKernelRenamesTheNodes) {
  sysfs.add_lun({.usbName = "1-1", .host = 0, .block = "sdb", .sg = "sg1"});
  platform::LinuxHost host(sysfs.environment());
  ASSERT_EQ(platform::attach_all_usb_luns(sysfs.environment(), 'D'), 1);
  ASSERT_EQ(host.lun_of('D')->blockName, "sdb");

  // The device re-attaches at the same port under new names.
  std::filesystem::remove_all(sysfs.root() / "sys/devices");
  // The entries under the SCSI bus directory go too, so that no trace of the old address is left.
  // The empty directory is then put back for the next LUN to be added to.
  std::filesystem::remove_all(sysfs.root() / "sys/bus/scsi/devices");
  std::filesystem::create_directories(sysfs.root() / "sys/bus/scsi/devices");
  // The letter stays bound while its LUN is away, but it resolves to nothing.
  EXPECT_FALSE(host.lun_of('D'));
  // Host number, block name and generic name all change. Only the USB port 1-1 and the LUN stay
  // the same, and that is what the letter is matched by.
  sysfs.add_lun({.usbName = "1-1", .host = 3, .block = "sdc", .sg = "sg2"});
  // There is no new attach call in between: the lookup searches sysfs again and finds the LUN
  // under its new names.
  const auto lun = host.lun_of('D');
  ASSERT_TRUE(lun);
  EXPECT_EQ(lun->blockName, "sdc");
  EXPECT_EQ(lun->sgName, "sg2");
}

}  // namespace
}  // namespace ufdk
