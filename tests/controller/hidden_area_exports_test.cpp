// The hidden-area exports against virtual drives of every family.
#include <gtest/gtest.h>

#include <numeric>

#include "support/trace_capture.h"
#include "support/virtual_drive_fixture.h"
#include "ufdk/ufdk.h"

namespace ufdk {
namespace {

// Both counts are in 512-byte sectors. The families that keep the hidden area at the end of the
// flash therefore have it at 65536 - 2048 = 63488.
constexpr uint32_t kTotal = 65536;
constexpr uint32_t kHidden = 2048;

struct FamilyCase {
  emu::Family family;
  uint32_t hiddenFlashStart;  // where the hidden area lies in the flash
};

class HiddenAreaExports : public testing::VirtualDriveTest,
                          public ::testing::WithParamInterface<FamilyCase> {
 protected:
  // Passing 0 for hidden gives a drive without a hidden area. The returned pointer lets a test
  // look at the flash and the LUN state behind the exports' back.
  std::shared_ptr<emu::VirtualDrive> attach_drive(bool writeProtect = false,
                                                  uint32_t hidden = kHidden) {
    auto o = options_for(GetParam().family, kTotal);
    o.hiddenSectors = hidden;
    o.writeProtect = writeProtect;
    return attach('E', o);
  }
  static std::vector<uint8_t> pattern(uint32_t sectors, uint8_t seed) {
    std::vector<uint8_t> b(size_t{sectors} * 512);
    // The values are uint8_t and wrap after 255, so with seed 7 the byte at offset 249 is 0 again.
    std::iota(b.begin(), b.end(), seed);
    return b;
  }
};

// The request covers sectors 2045 to 2047, the last three of the area, so it ends exactly on the
// bound.
TEST_P(HiddenAreaExports, SizeAndRoundTripAtTheFamilysPlace) {
  auto drive = attach_drive();
  ASSERT_TRUE(drive);
  EXPECT_EQ(UFDK_GetHiddenAreaSize('E'), kHidden);

  const auto data = pattern(3, 7);
  ASSERT_EQ(UFDK_WriteHiddenAreaSectors(data.data(), kHidden - 3, 3, 'E'), 1);
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(UFDK_ReadHiddenAreaSectors(back.data(), kHidden - 3, 3, 'E'), 1);
  EXPECT_EQ(back, data);
  // A write and a read shifted by the same amount would still agree with each other. Only the
  // direct look at the flash pins the place, which is 63488 + 2045 = 65533 where the area lies at
  // the end.
  EXPECT_EQ(drive->read_flash(GetParam().hiddenFlashStart + kHidden - 3, 3), data);
}

TEST_P(HiddenAreaExports, BoundsAreCheckedBeforeAnythingIsSent) {
  auto drive = attach_drive();
  ASSERT_TRUE(drive);
  std::vector<uint8_t> buffer(2 * 512);
  struct Case {
    uint32_t start, count;
    int result;
  };
  // A request passes when start + count is at most 2048: 2047 + 1 fits, 2048 + 0 is an accepted
  // empty request, and 2047 + 2 is refused. The last two cases would wrap to 1 in 32-bit addition
  // and look valid, and their huge counts would overrun the two-sector buffer.
  for (const Case c :
       {Case{kHidden - 1, 1, 1}, Case{kHidden, 1, 0}, Case{kHidden, 0, 1}, Case{kHidden - 1, 2, 0},
        Case{0x80000000u, 1, 0}, Case{0xFFFFFFFFu, 2, 0}, Case{2, 0xFFFFFFFFu, 0}}) {
    EXPECT_EQ(UFDK_ReadHiddenAreaSectors(buffer.data(), c.start, c.count, 'E'), c.result)
        << c.start << "+" << c.count;
    EXPECT_EQ(UFDK_WriteHiddenAreaSectors(buffer.data(), c.start, c.count, 'E'), c.result)
        << c.start << "+" << c.count;
  }
  // Accepted and refused calls alike must have closed the handles they opened.
  EXPECT_EQ(drive->open_handles(), 0);
}

// An empty request at the very end passes on a drive with a hidden area. Here even 0 + 0 is
// refused, because the size itself is 0.
TEST_P(HiddenAreaExports, NoHiddenAreaRefusesEveryRequest) {
  auto drive = attach_drive(false, 0);
  ASSERT_TRUE(drive);
  std::vector<uint8_t> buffer(512);
  EXPECT_EQ(UFDK_GetHiddenAreaSize('E'), 0u);
  EXPECT_EQ(UFDK_ReadHiddenAreaSectors(buffer.data(), 0, 0, 'E'), 0);
  EXPECT_EQ(UFDK_WriteHiddenAreaSectors(buffer.data(), 0, 1, 'E'), 0);
}

TEST_P(HiddenAreaExports, AProtectedDriveIsProtectedAgainAfterTheWrite) {
  auto drive = attach_drive(true);
  ASSERT_TRUE(drive);
  const auto data = pattern(1, 3);
  ASSERT_EQ(UFDK_WriteHiddenAreaSectors(data.data(), 5, 1, 'E'), 1);
  EXPECT_EQ(drive->read_flash(GetParam().hiddenFlashStart + 5, 1), data);
  // The emptiness check must be fatal, since the next line indexes the first LUN.
  ASSERT_FALSE(drive->luns().empty());
  EXPECT_TRUE(drive->luns()[0].writeProtected);
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, HiddenAreaExports,
                         ::testing::Values(FamilyCase{emu::Family::TV7140AA, kTotal - kHidden},
                                           FamilyCase{emu::Family::TV7140AB, 0},
                                           FamilyCase{emu::Family::TV7122, 0},
                                           FamilyCase{emu::Family::TV7126, 0},
                                           FamilyCase{emu::Family::TV7101, kTotal - kHidden}),
                         [](const auto& p) {
                           // The generated text becomes part of the test name, so it has to be
                           // unique for each case.
                           return std::string(emu::family_name(p.param.family));
                         });

class HiddenAreaThroughTheCdromLetter : public testing::VirtualDriveTest {};

// A CD-ROM letter keeps its protection in the LUN record's flags (mode 0).
TEST_F(HiddenAreaThroughTheCdromLetter, ProtectionOfTheRecordIsRestored) {
  auto o = options_for(emu::Family::TV7126, kTotal);
  o.hiddenSectors = kHidden;
  o.cdromSectors = 640;  // record 0, flagged 0x85: shown at E, protected
  auto drive = attach('E', o);
  ASSERT_TRUE(drive);
  // This guards the setup: without a CD-ROM at LUN 0 the checks below would not exercise the
  // record's flags.
  ASSERT_TRUE(drive->luns()[0].cdrom);
  std::vector<uint8_t> data(512, 0x6B);
  ASSERT_EQ(UFDK_WriteHiddenAreaSectors(data.data(), 7, 1, 'E'), 1);
  EXPECT_EQ(drive->read_flash(7, 1), data);
  // The LUN table starts at byte 60 for this family, so this is the flags byte of record 0. 0x85
  // is 0x05 with the protect bit 0x80 back in place after the write.
  EXPECT_EQ(drive->read_ublock_sector(1)[60], 0x85);
  EXPECT_TRUE(drive->luns()[0].writeProtected);
}

// No drive is attached at Q. Each export has to return 0 and trace the failure under its own name.
TEST(HiddenAreaExportsOpenFailure, EachExportsLine) {
  testing::TraceCapture trace;
  std::vector<uint8_t> buffer(512);
  EXPECT_EQ(UFDK_GetHiddenAreaSize('Q'), 0u);
  EXPECT_EQ(UFDK_ReadHiddenAreaSectors(buffer.data(), 0, 1, 'Q'), 0);
  EXPECT_EQ(UFDK_WriteHiddenAreaSectors(buffer.data(), 0, 1, 'Q'), 0);
  EXPECT_TRUE(trace.contains("UFDK_GetHiddenAreaSize: Disk Q: could not be opened\n"));
  EXPECT_TRUE(trace.contains("UFDK_ReadHiddenAreaSectors: Disk Q: could not be opened\n"));
  EXPECT_TRUE(trace.contains("UFDK_WriteHiddenAreaSectors: Disk Q: could not be opened\n"));
}

}  // namespace
}  // namespace ufdk
