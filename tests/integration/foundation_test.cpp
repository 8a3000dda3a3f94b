// The foundation against virtual drives of every family: open by letter,
// identification, configuration sectors, memory, data, status, reload and
// persistence of the image across processes.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <vector>

#include "common/process_state.h"
#include "common/byte_order.h"
#include "platform/emulated/emulated_host.h"
#include "support/trace_capture.h"
#include "support/virtual_drive_fixture.h"
#include "transport/commands.h"
#include "transport/open_usb.h"

namespace ufdk {
namespace {

using transport::DeviceHandle;
using transport::OpenUsb;

// Attaches image-backed virtual drives to letters, opens them with OpenUsb and checks the
// transport calls by reading back what they wrote. Opening also fills process-wide words such as
// FWVersion and UBlockUnit, which live outside the handle and keep their value after it closes or
// fails to open. Configuration sectors, memory and data go through the handle, so a reload, which
// invalidates it, has to be followed by a new open. The drive object stays reachable beside the
// handle, for counting open handles and planting faults.
struct FamilyCase {
  emu::Family family;
  uint32_t fw;
  uint8_t ublockUnit;
};

class EveryFamily : public testing::VirtualDriveTest,
                    public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(EveryFamily, OpensIdentifiesAndServesBlockMemoryAndData) {
  auto drive = attach('E', options_for(GetParam().family));
  ASSERT_TRUE(drive);
  // Attached as 'E' and opened as 'e': the letter's case must not matter.
  DeviceHandle handle = OpenUsb('e');
  ASSERT_TRUE(handle.valid());
  EXPECT_EQ(FWVersion(), GetParam().fw);
  EXPECT_EQ(UBlockUnit(), GetParam().ublockUnit);

  std::array<uint8_t, 512> sector{};
  // The unit comes from the open just done (16 or 1 by family), so this call is only meaningful
  // after OpenUsb has succeeded.
  ASSERT_TRUE(transport::ReadUBlockPage(handle, sector, UBlockUnit()));
  EXPECT_EQ(load_le16(sector, 2), 0x1234);  // factory VID
  // One byte changes and the whole sector is compared afterwards, so a write that disturbed its
  // neighbours would show too.
  sector[6] = 'Z';
  ASSERT_TRUE(transport::WriteUBlockPage(handle, sector, UBlockUnit()));
  std::array<uint8_t, 512> again{};
  ASSERT_TRUE(transport::ReadUBlockPage(handle, again, UBlockUnit()));
  EXPECT_EQ(again, sector);

  // WriteMemory stores a single byte, while ReadMemory fills the buffer from the address on, so
  // the byte comes back at index 0.
  ASSERT_TRUE(transport::WriteMemory(handle, 0x9100, 0x5A));
  std::array<uint8_t, 512> memory{};
  ASSERT_TRUE(transport::ReadMemory(handle, 0x9100, memory));
  EXPECT_EQ(memory[0], 0x5A);

  std::vector<uint8_t> data(3 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // Start sector 10, count 3: the buffer must hold count * 512 bytes, here 1536.
  ASSERT_TRUE(transport::USBWriteData(handle, data, 10, 3));
  std::vector<uint8_t> back(3 * 512);
  ASSERT_TRUE(transport::USBReadData(handle, back, 10, 3));
  EXPECT_EQ(back, data);

  EXPECT_GT(transport::ReadVisibleCapacity(handle), 0u);
  // Closed by hand while the drive pointer is still held, so that its handle count can be checked
  // for a leak.
  handle.close();
  EXPECT_EQ(drive->open_handles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, EveryFamily,
                         ::testing::Values(FamilyCase{emu::Family::TV7140AA, 0x16030801, 16},
                                           FamilyCase{emu::Family::TV7140AB, 0x16031109, 16},
                                           FamilyCase{emu::Family::TV7122, 0x28060300, 1},
                                           FamilyCase{emu::Family::TV7126, 0x28070200, 1},
                                           FamilyCase{emu::Family::TV7101, 0x05020000, 1}),
                         [](const auto& testInfo) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and needs them to be unique, so family_name has to keep to
                           // that.
                           return std::string(emu::family_name(testInfo.param.family));
                         });

class Foundation : public testing::VirtualDriveTest {};

TEST_F(Foundation, MissingDriveLeavesTheControllerWordAlone) {
  // A marker value: an open that finds no drive, or is given no letter at all, must return before
  // it stores a version.
  FWVersion() = 0x12345678;
  EXPECT_FALSE(OpenUsb('Q').valid());
  EXPECT_FALSE(OpenUsb('#').valid());
  EXPECT_EQ(FWVersion(), 0x12345678u);
}

TEST_F(Foundation, UnsupportedControllerIsRefusedAndClosed) {
  auto options = options_for(emu::Family::TV7140AA);
  // The family is a supported one and only the version word differs, so the refusal rests on that
  // word alone.
  options.fwVersion = 0x16030000;
  auto drive = attach('E', options);
  ASSERT_TRUE(drive);
  // The capture has to exist before the open whose trace line it is to catch.
  testing::TraceCapture trace;
  EXPECT_FALSE(OpenUsb('E').valid());
  EXPECT_TRUE(trace.contains("OpenUsb: Invalid firmware\n"));
  // Unlike a missing drive, a refused one has already answered, so its version stays in the word
  // although the handle is invalid.
  EXPECT_EQ(FWVersion(), 0x16030000u);
  EXPECT_EQ(drive->open_handles(), 0);
}

TEST_F(Foundation, LettersAreCheckedAndLunsShowAtConsecutiveFreeLetters) {
  auto options = options_for(emu::Family::TV7122);
  // A nonzero CD-ROM size gives the device a second LUN: attached at G, the CD-ROM shows at G and
  // the data LUN at H.
  options.cdromSectors = 4096;
  const auto image = temp_.file("cd.img");
  std::string error;
  ASSERT_TRUE(emu::VirtualDrive::create(image, options, &error)) << error;
  EXPECT_EQ(UFDK_AttachDrive('1', image.string().c_str()), 0);
  EXPECT_EQ(UFDK_AttachDrive('G', nullptr), 0);
  EXPECT_EQ(UFDK_AttachDrive('G', temp_.file("absent.img").string().c_str()), 0);
  ASSERT_EQ(UFDK_AttachDrive('g', image.string().c_str()), 1);
  // The export was called directly instead of through attach(), so the letter is entered in the
  // fixture's list by hand.
  attached_.push_back('G');
  EXPECT_EQ(UFDK_AttachDrive('G', image.string().c_str()), 0);  // taken
  EXPECT_EQ(platform::host_for('G').drive_type('G'), platform::DriveType::CdRom);
  EXPECT_EQ(platform::host_for('H').drive_type('H'), platform::DriveType::Removable);
  EXPECT_EQ(platform::host_for('I').drive_type('I'), platform::DriveType::NoRootDir);
  // Detaching either letter takes the whole device away: after 'h' goes, G no longer opens and has
  // nothing left to detach.
  EXPECT_EQ(UFDK_DetachDrive('h'), 1);
  EXPECT_FALSE(OpenUsb('G').valid());
  EXPECT_EQ(UFDK_DetachDrive('G'), 0);
}

TEST_F(Foundation, ReloadServesTheStoredBlockOnlyAfterwards) {
  auto drive = attach('E', options_for(emu::Family::TV7122));
  ASSERT_TRUE(drive);
  DeviceHandle handle = OpenUsb('E');
  const uint32_t before = transport::ReadVisibleCapacity(handle);
  std::array<uint8_t, 512> sector{};
  ASSERT_TRUE(transport::ReadUBlockPage(handle, sector, 1));
  // Record 0 of the LUN table at 60: public size at 60 + 5.
  const uint32_t smaller = load_be32(sector, 65) - 1024;
  store_be32(sector, 65, smaller);
  ASSERT_TRUE(transport::WriteUBlockPage(handle, sector, 1));
  // The block is stored, but the controller still answers from the one it loaded earlier.
  EXPECT_EQ(transport::ReadVisibleCapacity(handle), before);

  // Earlier sleeps are dropped so that the list compared below holds just the reload's single wait
  // of 5000.
  platform::EmulatedHost::instance().clear_recorded_sleeps();
  const uint64_t generation = drive->attach_generation();
  EXPECT_TRUE(transport::ReloadUBlock(handle));
  EXPECT_FALSE(handle.valid());
  EXPECT_EQ(platform::EmulatedHost::instance().recorded_sleeps(), std::vector<uint32_t>{5000});
  EXPECT_GT(drive->attach_generation(), generation);

  // The reload left the old handle invalid; the smaller size can only be read through a new one.
  handle = OpenUsb('E');
  ASSERT_TRUE(handle.valid());
  EXPECT_EQ(transport::ReadVisibleCapacity(handle), smaller);
}

#ifndef _WIN32  // fork
TEST_F(Foundation, StateSurvivesFromOneProcessToTheNext) {
  auto drive = attach('E', options_for(emu::Family::TV7126));
  ASSERT_TRUE(drive);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status, since a failed assertion there would not reach the
  // parent's test run. It leaves with _exit, which skips the destructors and exit handlers
  // inherited from the parent.
  if (child == 0) {
    DeviceHandle handle = OpenUsb('E');
    std::vector<uint8_t> data(512, 0xC3);
    const bool ok = handle.valid() && transport::USBWriteData(handle, data, 77, 1) &&
                    transport::WriteMemory(handle, 0x9200, 0x42);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS means something only after a normal exit, hence WIFEXITED first.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // A fresh object reads the image anew, as the next process would.
  const auto image = drive->image_path();
  // The path was copied out beforehand because the pointer is gone from here on. Both this pointer
  // and the letter's attachment are given up before the image is attached again.
  drive.reset();
  UFDK_DetachDrive('E');
  ASSERT_EQ(UFDK_AttachDrive('E', image.string().c_str()), 1);
  DeviceHandle handle = OpenUsb('E');
  std::vector<uint8_t> back(512);
  ASSERT_TRUE(transport::USBReadData(handle, back, 77, 1));
  EXPECT_EQ(back, std::vector<uint8_t>(512, 0xC3));
  std::array<uint8_t, 512> memory{};
  ASSERT_TRUE(transport::ReadMemory(handle, 0x9200, memory));
  EXPECT_EQ(memory[0], 0x42);
}
#endif

TEST_F(Foundation, InjectedFailuresReachTheCaller) {
  auto drive = attach('E', options_for(emu::Family::TV7122));
  ASSERT_TRUE(drive);
  DeviceHandle handle = OpenUsb('E');
  // The fault hits the second 0xD8 command. 300 sectors go out as 128, 128 and 44, so the failing
  // request starts at sector 128 with count 128, as the trace line says, and 31 comes back as its
  // code.
  drive->fail_nth_command(0xD8, 2, 0x07, 31);
  std::vector<uint8_t> data(300 * 512);
  testing::TraceCapture trace;
  EXPECT_FALSE(transport::USBReadData(handle, data, 0, 300));
  EXPECT_TRUE(trace.contains("USBReadData: SPTD fail, code:31, dwAddr:128, dwCount:128\n"));

  drive->clear_faults();
  // Two sector writes succeed and the third is cut off, so a three-sector write must report
  // failure even though part of it was stored.
  drive->cut_power_after_sector_writes(2);
  std::vector<uint8_t> three(3 * 512, 1);
  EXPECT_FALSE(transport::USBWriteData(handle, three, 0, 3));
}

}  // namespace
}  // namespace ufdk
