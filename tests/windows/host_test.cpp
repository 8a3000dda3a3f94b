// The Windows host against the volumes Wine (or Windows) really has: letters
// without a volume, a volume that is no drive of ours, and the library's road
// from an export down to DeviceIoControl and back.
#include "platform/host.h"

#include <gtest/gtest.h>

#include <string>

#include "common/process_state.h"
#include "platform/windows/win32.h"
#include "support/trace_capture.h"
#include "transport/commands.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace ufdk::platform {
namespace {

// A letter no volume uses on this machine.
char free_letter() {
  const DWORD used = GetLogicalDrives();
  for (char letter = 'Z'; letter >= 'D'; --letter)
    if ((used & (1u << (letter - 'A'))) == 0) return letter;
  return 0;
}

// The volume the system runs from (C: as a rule).
char system_letter() {
  char dir[MAX_PATH] = {};
  GetWindowsDirectoryA(dir, MAX_PATH);
  return dir[0];
}

TEST(WindowsHost, ALetterWithoutAVolumeHasNothing) {
  const char letter = free_letter();
  ASSERT_NE(letter, 0);
  Host& host = os_host();
  EXPECT_EQ(host.open_volume(letter, OpenMode::ReadWrite), nullptr);
  EXPECT_EQ(host.open_volume(letter, OpenMode::QueryOnly), nullptr);
  EXPECT_EQ(host.drive_type(letter), DriveType::NoRootDir);
  EXPECT_EQ(host.volume_label(letter), std::nullopt);
  EXPECT_EQ(host.volume_file_system(letter), std::nullopt);
  EXPECT_FALSE(host.set_volume_label(letter, "NONAME"));
  EXPECT_EQ(host.storage_device_number(letter), std::nullopt);
  EXPECT_FALSE(host.eject_device(letter));
}

TEST(WindowsHost, TheSystemVolumeIsAFixedDriveWithALabelAndAFileSystem) {
  const char letter = system_letter();
  Host& host = os_host();
  EXPECT_EQ(host.drive_type(letter), DriveType::Fixed);
  EXPECT_TRUE(host.volume_label(letter).has_value());
  const auto fileSystem = host.volume_file_system(letter);
  ASSERT_TRUE(fileSystem.has_value());
  EXPECT_FALSE(fileSystem->empty());
}

// C: answers no vendor command: the ioctl fails, its error code reaches the
// command's line, and the family gate refuses the drive.
TEST(WindowsHost, AVolumeThatIsNoDriveOfOursIsRefusedWithThePlatformsError) {
  const char letter = system_letter();
  auto volume = os_host().open_volume(letter, OpenMode::ReadWrite);
  if (!volume) GTEST_SKIP() << letter << ": cannot be opened for reading and writing here";
  std::array<uint8_t, 512> buffer{};
  const auto status = volume->send(platform::PassThroughRequest::from_device({0xCA}, buffer, 2));
  EXPECT_FALSE(status.ok);
  EXPECT_NE(status.errorCode, 0u);
  volume.reset();

  testing::TraceCapture trace;
  FWVersion() = 0x12345678;
  transport::DeviceHandle handle = transport::OpenUsb(letter);
  EXPECT_FALSE(handle.valid());
  EXPECT_EQ(FWVersion(), 0u);
  EXPECT_TRUE(
      trace.contains("ReadFWVersion: SPTD fail, code:" + std::to_string(status.errorCode) + "\n"));
  EXPECT_TRUE(trace.contains("OpenUsb: Invalid firmware\n"));
}

// Without virtual drives the scan sweeps the real letters under the named
// mutex and finds none of ours.
TEST(WindowsHost, AScanOfTheRealLettersFindsNothing) {
  std::array<UFDK_DiskInfo, 25> records{};
  int32_t reserved = 7;
  EXPECT_EQ(UFDK_ScanSupportedDisk(records.data(), &reserved), 0u);
  EXPECT_EQ(reserved, 0);
  char letters[25] = {};
  EXPECT_EQ(UFDK_GetRemovalLetter(letters), 0u);
  EXPECT_EQ(UFDK_GetCDROMLetter(letters), 0u);
}

}  // namespace
}  // namespace ufdk::platform
