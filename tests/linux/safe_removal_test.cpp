// Safe removal of a USB device over a fake sysfs: the mount veto, the sysfs
// route and the udisks2 route.
#include "platform/linux/safe_removal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake_sysfs.h"
#include "support/trace_capture.h"

namespace ufdk {
namespace {

using testing::FakeSysfs;

// The tree holds two USB devices: 1-1 with LUNs sdb and sdc, and 1-2 with the single LUN sdd.
// Discovery sorts by USB path and then LUN, so attaching from E gives E = sdb, F = sdc and G =
// sdd. The tests rely on these letters, so a LUN added here can shift them.
class SafeRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    // The letter table outlives a single test, so leftovers are dropped before the new letters are
    // given out.
    testing::detach_os_letters();
    sysfs.add_lun({.usbName = "1-1",
                   .host = 0,
                   .lun = 0,
                   .block = "sdb",
                   .sg = "sg1",
                   .dev = "8:16",
                   .partitions = {{"sdb1", "8:17"}}});
    sysfs.add_lun(
        {.usbName = "1-1", .host = 0, .lun = 1, .block = "sdc", .sg = "sg2", .dev = "8:32"});
    sysfs.add_lun({.usbName = "1-2", .host = 1, .block = "sdd", .sg = "sg3", .dev = "8:48"});
    ASSERT_EQ(platform::attach_all_usb_luns(sysfs.environment(), 'E'), 3);
  }
  void TearDown() override { testing::detach_os_letters(); }

  // This attribute reads as a bare newline until the sysfs route writes "1" to it, which is how
  // the tests tell whether a removal was tried.
  std::filesystem::path remove_attribute(const std::string& usbName) const {
    return sysfs.usb_device_dir(usbName) / "remove";
  }
  // A stand-in for udisksctl that records its arguments, one a line.
  std::string fake_udisksctl(int exitStatus) const {
    const auto script = sysfs.root() / "udisksctl";
    // One argument a line lets a test tell separate arguments from one joined string. The exit
    // comes last, so the arguments are recorded for a failing status too.
    FakeSysfs::write(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " +
                                 (sysfs.root() / "udisks-args").string() + "\nexit " +
                                 std::to_string(exitStatus));
    ::chmod(script.c_str(), 0755);
    return script.string();
  }

  FakeSysfs sysfs;
  testing::TraceCapture trace;
};

TEST_F(SafeRemoval, MountedVolumeOfAnyLunVetoesTheAttempt) {
  // The partition of the device's other LUN is mounted: both letters refuse.
  sysfs.mount("8:17", "/media/stick");
  platform::LinuxHost host(sysfs.environment());
  EXPECT_FALSE(host.eject_device('F'));
  // The mounted partition sdb1 belongs to E's own disk, while F is sdc, so F is refused only
  // because the check covers the whole USB device.
  EXPECT_FALSE(host.eject_device('E'));
  EXPECT_TRUE(
      trace.contains("EjectDevice: Disk F: vetoed, device 8:17 is mounted on /media/stick\n"));
  EXPECT_EQ(FakeSysfs::read(remove_attribute("1-1")), "\n");
  // Another device is not held back by it.
  EXPECT_TRUE(host.eject_device('G'));
}

TEST_F(SafeRemoval, StackedDeviceVetoesTheAttempt) {
  // The kernel lists what is stacked on a block device under its holders directory. Here the
  // holder sits on the partition, yet the trace names the disk sdb.
  std::filesystem::create_directories(sysfs.root() / "sys/block/sdb/sdb1/holders/dm-0");
  platform::LinuxHost host(sysfs.environment());
  EXPECT_FALSE(host.eject_device('E'));
  EXPECT_TRUE(trace.contains("EjectDevice: Disk E: vetoed, sdb is in use by a stacked device\n"));
}

TEST_F(SafeRemoval, RemovesTheUsbDeviceThroughSysfsWhenItMay) {
  platform::LinuxHost host(sysfs.environment());
  EXPECT_TRUE(host.eject_device('F'));
  EXPECT_EQ(FakeSysfs::read(remove_attribute("1-1")), "1");
  EXPECT_EQ(FakeSysfs::read(remove_attribute("1-2")), "\n");
  EXPECT_TRUE(trace.contains("EjectDevice: Disk F: removed USB device 1-1 through sysfs\n"));
}

TEST_F(SafeRemoval, PowersOffThroughUdisksWithoutTheSysfsRoute) {
  // Without the remove attribute the sysfs route is closed, and the udisks2 route has to take
  // over.
  std::filesystem::remove(remove_attribute("1-1"));
  auto env = sysfs.environment();
  env.udisksctl = fake_udisksctl(0);
  platform::LinuxHost host(env);
  EXPECT_TRUE(host.eject_device('F'));
  // The device's first block node, as separate arguments (no shell line).
  const auto node = (sysfs.root() / "dev/sdb").string();
  // F is sdc, but the node passed is sdb, the first block node of the same USB device.
  EXPECT_EQ(FakeSysfs::read(sysfs.root() / "udisks-args"),
            "power-off\n-b\n" + node + "\n--no-user-interaction\n");
  EXPECT_TRUE(trace.contains("EjectDevice: Disk F: powered off " + node + " through udisks2\n"));
}

TEST_F(SafeRemoval, FailedPowerOffIsAFailedAttempt) {
  std::filesystem::remove(remove_attribute("1-1"));
  auto env = sysfs.environment();
  env.udisksctl = fake_udisksctl(1);
  platform::LinuxHost host(env);
  EXPECT_FALSE(host.eject_device('E'));
  EXPECT_TRUE(trace.contains("EjectDevice: Disk E: udisks2 power-off of " +
                             (sysfs.root() / "dev/sdb").string() + " failed, status:1\n"));

  // A program that cannot be started must count as a failed attempt, just as a nonzero exit does.
  env.udisksctl = (sysfs.root() / "no-such-program").string();
  platform::LinuxHost without(env);
  EXPECT_FALSE(without.eject_device('E'));
}

TEST_F(SafeRemoval, UnboundOrVanishedLetterIsNotEjected) {
  platform::LinuxHost host(sysfs.environment());
  EXPECT_FALSE(host.eject_device('Q'));
  // G stays bound in the letter table, but its USB device is gone from sysfs.
  std::filesystem::remove_all(sysfs.usb_device_dir("1-2"));
  EXPECT_FALSE(host.eject_device('G'));
}

TEST(MountTable, FindsTheFirstMountOfAnyGivenDevice) {
  FakeSysfs sysfs;
  sysfs.mount("8:1", "/");
  sysfs.mount("8:33", "/media/usb\\040stick");
  const auto mountinfo = sysfs.root() / "proc/self/mountinfo";
  const auto found = platform::find_mount(mountinfo, {"8:32", "8:33"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->device, "8:33");
  EXPECT_EQ(found->mountPoint, "/media/usb\\040stick");
  // Device numbers are compared whole: 8:16 begins with the mounted 8:1 and still must not match.
  EXPECT_FALSE(platform::find_mount(mountinfo, {"8:16"}));
  EXPECT_FALSE(platform::find_mount(sysfs.root() / "missing", {"8:1"}));
}

}  // namespace
}  // namespace ufdk
