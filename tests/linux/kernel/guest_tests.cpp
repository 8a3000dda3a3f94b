// Runs inside the qemu guest against the virtual drive that the gadget
// presents through dummy_hcd and usb-storage: the exports reach it through
// /dev/sgN and the kernel's SCSI and USB stacks. Tests run in file order; the
// last one takes the device off the bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/ublock.h"
#include "e2e_drive.h"
#include "platform/host.h"
#include "platform/linux/linux_host.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace ufdk {
namespace {

namespace fs = std::filesystem;

// LUN record 0 (the CD-ROM) shows first, the data LUN after it.
constexpr char kCdLetter = 'D';
constexpr char kLetter = 'E';

void UFDK_CALL print_trace(const char* line, void*) {
  std::fprintf(stderr, "trace: %s", line);
}

std::string block_name() {
  const auto lun = dynamic_cast<platform::LinuxHost&>(platform::os_host()).lun_of(kLetter);
  return lun ? lun->blockName : std::string{};
}

int run(const std::string& command) {
  std::fprintf(stderr, "run: %s\n", command.c_str());
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Guest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { UFDK_SetTraceHandler(print_trace, nullptr); }
};

// The kernel's name of the one SCSI disk in the guest (the data LUN).
std::string first_scsi_disk() {
  for (const auto& entry : fs::directory_iterator("/sys/block"))
    if (entry.path().filename().string().rfind("sd", 0) == 0) return entry.path().filename();
  return {};
}

TEST_F(Guest, AttachesTheUsbDriveAndTheScanFindsIt) {
  // The data LUN by its node, then whatever else the machine has.
  const std::string disk = first_scsi_disk();
  ASSERT_FALSE(disk.empty());
  EXPECT_EQ(UFDK_AttachDrive(kLetter, ("/dev/" + disk + "1").c_str()), 0);  // no partition
  ASSERT_EQ(UFDK_AttachDrive(kLetter, ("/dev/" + disk).c_str()), 1);
  ASSERT_EQ(UFDK_AttachUsbDrives(kCdLetter), 1);
  EXPECT_EQ(UFDK_AttachUsbDrives(kCdLetter), 0);  // nothing new
  ASSERT_FALSE(block_name().empty());
  std::fprintf(stderr, "drive %c is /dev/%s\n", kLetter, block_name().c_str());
  EXPECT_EQ(platform::os_host().drive_type(kLetter), platform::DriveType::Removable);
  EXPECT_EQ(platform::os_host().drive_type(kCdLetter), platform::DriveType::CdRom);

  std::vector<UFDK_DiskInfo> records(25);
  int32_t reserved = 7;
  ASSERT_EQ(UFDK_ScanSupportedDisk(records.data(), &reserved), 2u);
  EXPECT_EQ(reserved, 0);
  EXPECT_EQ(records[0].Path[4], kCdLetter);
  EXPECT_EQ(records[0].DiskKind, UFDK_DISK_CDROM);
  EXPECT_EQ(records[0].LunIndex, 0);
  EXPECT_EQ(records[1].Path[4], kLetter);
  EXPECT_EQ(records[1].DiskKind, UFDK_DISK_REMOVABLE);
  EXPECT_EQ(records[1].LunIndex, 1);
  for (const auto& record : {records[0], records[1]}) EXPECT_STREQ(record.Serial, e2e::kSerial);

  char letters[25] = {};
  ASSERT_EQ(UFDK_GetCDROMLetter(letters), 1u);
  EXPECT_EQ(letters[0], kCdLetter);
  ASSERT_EQ(UFDK_GetRemovalLetter(letters), 1u);
  EXPECT_EQ(letters[0], kLetter);
}

TEST_F(Guest, TheOtherLetterOfTheDeviceIsFoundBySerialNumber) {
  EXPECT_EQ(UFDK_GetRelatedLetter(kLetter), kCdLetter);
  EXPECT_EQ(UFDK_GetRelatedLetter(kCdLetter), kLetter);
  EXPECT_EQ(UFDK_CheckRemovalArrival(kLetter), 1);
  EXPECT_EQ(UFDK_GetRelatedLetter('Q'), 0);
}

TEST_F(Guest, ToolAttachesAndListsTheUsbDrives) {
  if (run("command -v ufdk >/dev/null") != 0) GTEST_SKIP() << "no ufdk tool in the guest";
  ASSERT_EQ(run("ufdk --usb scan > /tmp/scan.txt"), 0);
  std::ifstream in("/tmp/scan.txt");
  const std::string listing((std::istreambuf_iterator<char>(in)), {});
  std::fprintf(stderr, "%s", listing.c_str());
  EXPECT_NE(listing.find(std::string(1, kCdLetter) + ":"), std::string::npos);
  EXPECT_NE(listing.find(std::string(1, kLetter) + ":"), std::string::npos);
  EXPECT_NE(listing.find(e2e::kSerial), std::string::npos);
}

TEST_F(Guest, IdentityAndSerialNumberRoundTripThroughTheConfigurationBlock) {
  char vid[5] = {}, pid[5] = {};
  ASSERT_EQ(UFDK_GetSysInfo(kLetter, vid, pid), 1);
  EXPECT_STREQ(vid, "1234");
  EXPECT_STREQ(pid, "5678");

  char serial[32] = {};
  ASSERT_EQ(UFDK_ReadSerialNumber(serial, kLetter), 1);
  EXPECT_STREQ(serial, e2e::kSerial);
  // The new number lands in the configuration block (the controller serves
  // the one it loaded until it reloads).
  ASSERT_EQ(UFDK_WriteSerialNumber("KERNELPATH0000000042", kLetter), 1);
  auto handle = transport::OpenUsb(kLetter);
  ASSERT_TRUE(handle);
  std::array<uint8_t, 512> block{};
  ASSERT_TRUE(controller::ReadUBlock(handle, block, controller::kMainSectorIndex));
  handle.close();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()) + 18), "KERNELPATH0000000042");
  ASSERT_EQ(UFDK_WriteSerialNumber(e2e::kSerial, kLetter), 1);
}

TEST_F(Guest, HiddenSectorsRoundTripInChunksAboveTheKernelTransferSize) {
  const uint32_t hidden = UFDK_GetHiddenAreaSize(kLetter);
  ASSERT_GT(hidden, 300u);
  // 300 sectors: three requests of at most 128, each over the sg node.
  std::vector<uint8_t> out(300 * 512), in(300 * 512);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 512);
  ASSERT_EQ(UFDK_WriteHiddenAreaSectors(out.data(), 10, 300, kLetter), 1);
  ASSERT_EQ(UFDK_ReadHiddenAreaSectors(in.data(), 10, 300, kLetter), 1);
  EXPECT_EQ(in, out);
}

TEST_F(Guest, HiddenStoreKeepsAFileThroughPutGetAndRemove) {
  ASSERT_EQ(UFDK_InitHidden(0, kLetter), 1);
  std::vector<char> content(100 * 1024 + 17);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  std::ofstream("/tmp/put.bin", std::ios::binary).write(content.data(), content.size());

  ASSERT_EQ(UFDK_WriteDataToHidden("/tmp/put.bin", "notes.bin", 1, kLetter, nullptr), 1u);
  std::vector<uint8_t> names(256);
  ASSERT_NE(UFDK_GetDataList(names.data(), static_cast<uint32_t>(names.size()), kLetter), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(names.data()), "notes.bin");
  EXPECT_EQ(UFDK_GetFileSize("notes.bin", 0, kLetter), (content.size() + 511) / 512);

  ASSERT_EQ(UFDK_ReadDataFromHidden("/tmp/got.bin", "notes.bin", 1, kLetter, nullptr), 1u);
  std::ifstream in("/tmp/got.bin", std::ios::binary);
  const std::vector<char> got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, content);

  ASSERT_EQ(UFDK_DeleteDataInHidden("notes.bin", 1, kLetter, nullptr), 1u);
  EXPECT_EQ(UFDK_GetFileSize("notes.bin", 0, kLetter), 36u);
}

TEST_F(Guest, VolumeLabelIsReadAndWrittenOnTheBlockDevice) {
  const std::string node = "/dev/" + block_name();
  if (run("command -v mkfs.fat >/dev/null") != 0) GTEST_SKIP() << "no mkfs.fat in the guest";
  ASSERT_EQ(run("mkfs.fat -F 16 -n PUBLIC " + node + " >/dev/null"), 0);
  platform::Host& host = platform::os_host();
  EXPECT_EQ(host.volume_label(kLetter), "PUBLIC");
  ASSERT_TRUE(host.set_volume_label(kLetter, "STICK"));
  EXPECT_EQ(host.volume_label(kLetter), "STICK");
  EXPECT_EQ(run("fsck.fat -n " + node + " >/dev/null"), 0);
}

// The size the kernel holds for the disk, after an open has let it check for
// a medium change (and re-read the capacity when the device reports one).
uint64_t kernel_sectors() {
  const std::string name = block_name();
  if (const int fd = ::open(("/dev/" + name).c_str(), O_RDONLY); fd >= 0) ::close(fd);
  std::ifstream in("/sys/block/" + name + "/size");
  uint64_t sectors = 0;
  in >> sectors;
  return sectors;
}

TEST_F(Guest, LoginAndLogoutSwitchWhatTheKernelReads) {
  if (run("command -v mkfs.fat >/dev/null") != 0) GTEST_SKIP() << "no mkfs.fat in the guest";
  const std::string node = "/dev/" + block_name();
  platform::Host& host = platform::os_host();
  ASSERT_EQ(kernel_sectors(), e2e::kPublicSectors);
  ASSERT_EQ(UFDK_ChangePassword("", "secret", "usual", kLetter), 1);
  EXPECT_EQ(UFDK_CheckPasswdExist(kLetter), 1);

  EXPECT_EQ(UFDK_LoginPrivateArea(kLetter, "wrong"), 0);
  EXPECT_EQ(UFDK_IsPrivateArea(kLetter), 0);
  ASSERT_EQ(UFDK_LoginPrivateArea(kLetter, "secret"), 1);
  EXPECT_EQ(UFDK_IsPrivateArea(kLetter), 1);
  EXPECT_EQ(kernel_sectors(), e2e::kPrivateSectors);
  ASSERT_EQ(run("mkfs.fat -F 16 -n PRIVATE " + node + " >/dev/null"), 0);
  EXPECT_EQ(host.volume_label(kLetter), "PRIVATE");

  ASSERT_EQ(UFDK_LogoutPrivateArea(kLetter), 1);
  EXPECT_EQ(UFDK_IsPrivateArea(kLetter), 0);
  EXPECT_EQ(kernel_sectors(), e2e::kPublicSectors);
  EXPECT_EQ(host.volume_label(kLetter), "STICK");  // the public volume's own

  // A second login finds the formatted private area and labels it.
  ASSERT_EQ(UFDK_LoginPrivateArea(kLetter, "secret"), 1);
  EXPECT_EQ(kernel_sectors(), e2e::kPrivateSectors);
  EXPECT_EQ(host.volume_label(kLetter), "LockedSpace");
  EXPECT_EQ(run("fsck.fat -n " + node + " >/dev/null"), 0);
  ASSERT_EQ(UFDK_LogoutPrivateArea(kLetter), 1);
  EXPECT_EQ(host.volume_label(kLetter), "STICK");
}

// The first partition's node, once the kernel has re-read the table after
// the drive re-attached; empty when it does not come within five seconds.
std::string first_partition() {
  const std::string name = block_name();
  for (int i = 0; i < 50; ++i) {
    kernel_sectors();  // an open lets the kernel notice the re-attach
    if (fs::exists("/sys/block/" + name + "/" + name + "1")) return "/dev/" + name + "1";
    ::usleep(100 * 1000);
  }
  return {};
}

TEST_F(Guest, FormattedAreasAreVolumesTheKernelAndFsckAccept) {
  if (run("command -v fsck.fat >/dev/null") != 0) GTEST_SKIP() << "no fsck.fat in the guest";
  platform::Host& host = platform::os_host();
  ASSERT_EQ(UFDK_FormatDisk(kLetter, 0), 1);
  std::string partition = first_partition();
  ASSERT_FALSE(partition.empty()) << "no partition after formatting the public area";
  EXPECT_EQ(run("fsck.fat -n " + partition), 0);
  EXPECT_EQ(host.volume_label(kLetter), "STICK");  // the label is kept

  ASSERT_EQ(UFDK_FormatPrivateDisk(kLetter), 1);
  ASSERT_EQ(UFDK_LoginPrivateArea(kLetter, "secret"), 1);
  EXPECT_EQ(kernel_sectors(), e2e::kPrivateSectors);
  partition = first_partition();
  ASSERT_FALSE(partition.empty()) << "no partition in the formatted private area";
  EXPECT_EQ(run("fsck.fat -n " + partition), 0);
  ASSERT_EQ(UFDK_LogoutPrivateArea(kLetter), 1);
  EXPECT_EQ(kernel_sectors(), e2e::kPublicSectors);

  // The removal test below mounts the whole disk as one volume again (-I: over
  // the partition table the format wrote).
  ASSERT_EQ(run("mkfs.fat -I -F 16 -n STICK /dev/" + block_name() + " >/dev/null"), 0);
}

// ufdk provision on the USB drive the kernel shows, with the drive's own
// division (so the tests after it find the sizes they know): every step
// through the sg node, the CD-ROM read back from the kernel's sr node.
TEST_F(Guest, ToolProvisionsTheUsbDriveThroughTheKernel) {
  if (run("command -v ufdk >/dev/null") != 0) GTEST_SKIP() << "no ufdk tool in the guest";
  const fs::path dir = "/tmp/provision";
  fs::create_directories(dir);
  const auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  };
  std::string image(size_t{e2e::kCdromSectors} * 512, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 512);
  write("cd.img", image);
  write("key.bin", std::string(3000, 'k'));
  write("secrets.txt", "kernel-pw\nkernel hint\n");
  write("recipe.json", R"({"hidden_sectors": )" + std::to_string(e2e::kHiddenSectors) +
                           R"(, "cdrom": {"image": "cd.img"},
    "luns": [{"sectors": "rest", "private_sectors": )" +
                           std::to_string(e2e::kPrivateSectors) + R"(, "label": "STICK"}],
    "serial": {"pattern": "KRN%05u", "start": 1, "state": "serial.state"},
    "hidden_files": [{"name": "key.bin", "source": "key.bin"}]})");
  const int status =
      run("ufdk provision " + (dir / "recipe.json").string() + " --usb --yes --secrets-file " +
          (dir / "secrets.txt").string() + " --report " + (dir / "report.json").string() + " > " +
          (dir / "out.txt").string() + " 2>&1");
  std::ifstream out(dir / "out.txt"), report(dir / "report.json");
  const std::string said((std::istreambuf_iterator<char>(out)), {});
  const std::string json((std::istreambuf_iterator<char>(report)), {});
  std::fprintf(stderr, "%s%s", said.c_str(), json.c_str());
  EXPECT_EQ(status, 0);
  EXPECT_NE(said.find(": passed, serial KRN00001"), std::string::npos);
  EXPECT_NE(json.find("\"cdrom_sha256\""), std::string::npos);

  char serial[32] = {};
  ASSERT_EQ(UFDK_ReadSerialNumber(serial, kLetter), 1);
  EXPECT_STREQ(serial, "KRN00001");
  EXPECT_EQ(kernel_sectors(), e2e::kPublicSectors);
  // The removal test below mounts the whole disk as one volume, as before.
  ASSERT_EQ(run("mkfs.fat -I -F 16 -n STICK /dev/" + block_name() + " >/dev/null"), 0);
}

// A second virtual drive on bus n, plugged in as a person would: a gadget of
// its own bound to the bus's device controller.
bool plug_gadget(int n) {
  const std::string i = std::to_string(n), g = "/sys/kernel/config/usb_gadget/ufdk" + i;
  return run("mkdir -p " + g + "/strings/0x409 " + g + "/configs/c.1/strings/0x409 " + g +
             "/functions/ffs.ufdk" + i + " && echo 0x1234 > " + g + "/idVendor && echo 0x5678 > " +
             g + "/idProduct && echo E2E000" + i + " > " + g +
             "/strings/0x409/serialnumber && ln -s " + g + "/functions/ffs.ufdk" + i + " " + g +
             "/configs/c.1/ && mkdir -p /dev/ffs" + i + " && mount -t functionfs ufdk" + i +
             " /dev/ffs" + i + " && (/bin/ufdk_usb_gadget /dev/ffs" + i + " /tmp/drive" + i +
             ".img /tmp/gadget" + i + ".log /tmp/gadget" + i +
             ".ready &) && for t in $(seq 100); do [ -e /tmp/gadget" + i +
             ".ready ] && break; sleep 0.1; done && echo dummy_udc." + i + " > " + g + "/UDC") == 0;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ufdk provision --watch: two drives plugged in after the watch started are
// provisioned as they arrive, the drive that was there is left alone, and an
// interrupt ends the watch with the report of both.
TEST_F(Guest, WatchProvisionsTheDrivesPluggedInAfterItStarted) {
  if (run("command -v ufdk >/dev/null") != 0) GTEST_SKIP() << "no ufdk tool in the guest";
  const fs::path dir = "/tmp/watch";
  fs::create_directories(dir);
  std::ofstream(dir / "secrets.txt") << "watch-pw\nwatch hint\n";
  // The drives' own shape (a CD-ROM in record 0 and one data LUN): the gadget
  // shows the kernel the LUNs it had when it was plugged in.
  std::ofstream(dir / "cd.img", std::ios::binary)
      << std::string(size_t{e2e::kCdromSectors} * 512, 'c');
  std::ofstream(dir / "recipe.json")
      << R"({"hidden_sectors": )" << e2e::kHiddenSectors
      << R"(, "cdrom": {"image": "cd.img"}, "luns": [{"sectors": "rest", "private_sectors": )"
      << e2e::kPrivateSectors << R"(, "label": "WATCHED"}],
    "serial": {"pattern": "WAT%03u", "start": 1, "state": "serial.state"}})";
  char before[32] = {};
  ASSERT_EQ(UFDK_ReadSerialNumber(before, kLetter), 1);
  ASSERT_EQ(
      run("ufdk provision " + (dir / "recipe.json").string() + " --watch --yes --secrets-file " +
          (dir / "secrets.txt").string() + " --report " + (dir / "report.json").string() + " > " +
          (dir / "out.txt").string() + " 2>&1 & echo $! > " + (dir / "pid").string()),
      0);
  for (int t = 0; t < 50 && count_of(read_text(dir / "out.txt"), "watching") == 0; ++t)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(plug_gadget(1));
  ASSERT_TRUE(plug_gadget(2));
  std::string report;
  for (int t = 0; t < 900 && count_of(report, "\"result\": \"passed\"") < 2; ++t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    report = read_text(dir / "report.json");
  }
  const std::string pid = read_text(dir / "pid");
  run("kill -INT " + pid.substr(0, pid.find('\n')));
  for (int t = 0; t < 200 && fs::exists("/proc/" + pid.substr(0, pid.find('\n'))); ++t)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string said = read_text(dir / "out.txt");
  std::fprintf(stderr, "%s%s", said.c_str(), report.c_str());
  EXPECT_EQ(count_of(report, "\"result\": \"passed\""), 2u);
  EXPECT_EQ(count_of(said, ": passed, serial WAT00"), 2u);
  EXPECT_NE(said.find("stopping"), std::string::npos);
  EXPECT_EQ(read_text(dir / "serial.state"), "3\n");
  char after[32] = {};
  ASSERT_EQ(UFDK_ReadSerialNumber(after, kLetter), 1);
  EXPECT_STREQ(after, before) << "the drive that was there before the watch was touched";
}

TEST_F(Guest, SafeRemovalTakesTheDeviceOffTheBus) {
  const std::string name = block_name();
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(fs::exists("/sys/block/" + name));
  ASSERT_TRUE(fs::exists("/sys/block/sr0"));
  // A mounted volume vetoes all three attempts.
  ASSERT_EQ(run("mkdir -p /mnt/stick && mount -t vfat /dev/" + name + " /mnt/stick"), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(UFDK_DoSafeRemove(kLetter), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_TRUE(fs::exists("/sys/block/" + name));
  ASSERT_EQ(run("umount /mnt/stick"), 0);

  // Removing through the CD-ROM letter takes the whole device away.
  ASSERT_EQ(UFDK_DoSafeRemove(kCdLetter), 1);
  EXPECT_FALSE(fs::exists("/sys/block/" + name));
  EXPECT_FALSE(fs::exists("/sys/block/sr0"));
  EXPECT_EQ(platform::os_host().open_volume(kLetter, platform::OpenMode::ReadWrite), nullptr);
}

}  // namespace
}  // namespace ufdk
