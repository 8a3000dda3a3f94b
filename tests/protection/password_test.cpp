// Passwords and hints through the exports on virtual drives of every family:
// where each family keeps them, how long they may be, and the refusals.
#include "protection/password.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "controller/status.h"
#include "protected_drive.h"
#include "support/trace_capture.h"
#include "ufdk/ufdk.h"

namespace ufdk::testing {
namespace {

// Limits and places for one family. The hint follows the password field directly, so hintAt is
// passwordAt + longestPassword: 43 + 8 = 51, or 129 + 16 = 145.
struct FamilyCase {
  emu::Family family;
  size_t longestPassword;
  size_t longestHint;
  size_t passwordAt;  // in sector 0, for LUN 0
  size_t hintAt;
  const char* tooLongLine;
};

// Single-password families keep 8 + 8 bytes at 43; the others password
// record 0 at 129 (16 bytes, then a 32-byte hint).
const FamilyCase kFamilies[] = {
    {emu::Family::TV7140AA, 8, 8, 43, 51, "CheckPassword: >8\n"},
    {emu::Family::TV7140AB, 16, 32, 129, 145, "CheckPassword: >16\n"},
    {emu::Family::TV7122, 16, 32, 129, 145, "CheckPassword: >16\n"},
    {emu::Family::TV7126, 16, 32, 129, 145, "CheckPassword: >16\n"},
    {emu::Family::TV7101, 8, 8, 43, 51, "CheckPassword: >8\n"},
};

// Longer than either password field (8 or 16 bytes) and without a repeated letter, so a cut at the
// wrong place shows.
const std::string k20 = "abcdefghijklmnopqrst";
// Longer than either hint field, 8 or 32 bytes.
const std::string k40 = "The hint is forty characters long, look.";

class EveryFamily : public ProtectedDrive, public ::testing::WithParamInterface<FamilyCase> {};

// A password is set only as it will be typed: one longer than the field is
// refused with nothing written (cut, it would never be accepted again). A
// hint is cut to its field.
TEST_P(EveryFamily, APasswordLongerThanTheFieldIsRefusedUnwrittenAndOneThatFitsIsAccepted) {
  const FamilyCase& c = GetParam();
  make(c.family);
  const std::string fits = k20.substr(0, c.longestPassword);
  const auto untouched = sector0();
  TraceCapture trace;
  for (const std::string& tooLong : {k20.substr(0, c.longestPassword + 1), k20 + k40}) {
    EXPECT_EQ(UFDK_ChangePassword("", tooLong.c_str(), "h", 'E'), 0) << tooLong;
    EXPECT_EQ(sector0(), untouched) << tooLong;
  }
  EXPECT_TRUE(trace.contains("ChangePassword: password longer than " +
                             std::to_string(c.longestPassword) + " characters\n"));
  EXPECT_EQ(UFDK_CheckPasswdExist('E'), 0);

  ASSERT_EQ(UFDK_ChangePassword("", fits.c_str(), k40.c_str(), 'E'), 1);
  EXPECT_EQ(UFDK_CheckPasswdExist('E'), 1);
  // A text that fills its field has no terminator in the block.
  const auto block = sector0();
  EXPECT_EQ(text_at(block, c.passwordAt, c.longestPassword), fits);
  EXPECT_EQ(text_at(block, c.hintAt, c.longestHint), k40.substr(0, c.longestHint));

  set_tries_left(3);
  EXPECT_EQ(UFDK_CheckPassword(fits.c_str(), 'E'), 1);
  EXPECT_EQ(tries_left(), 3);
  const std::string oneTooMany = k20.substr(0, c.longestPassword + 1);
  EXPECT_EQ(UFDK_CheckPassword(oneTooMany.c_str(), 'E'), 0);
  EXPECT_TRUE(trace.contains(c.tooLongLine));
  EXPECT_TRUE(trace.contains("UFDK_CheckPassword: Wrong password\n"));
  EXPECT_EQ(tries_left(), 2);
  EXPECT_EQ(UFDK_ChangePassword(fits.c_str(), oneTooMany.c_str(), "", 'E'), 0);
  EXPECT_EQ(UFDK_LoginPrivateArea('E', fits.c_str()), 1);
  EXPECT_EQ(tries_left(), 2);

  char hint[64];
  std::memset(hint, 0, sizeof hint);
  ASSERT_EQ(UFDK_GetHints(hint, sizeof hint, 'E'), 1);
  EXPECT_EQ(std::string(hint), k40.substr(0, c.longestHint));
}

TEST_P(EveryFamily, HintCopiesAtMostMaxLengthBytesWithoutTerminator) {
  make(GetParam().family);
  ASSERT_EQ(UFDK_ChangePassword("", "pw", "sixchr", 'E'), 1);
  // The '#' bytes left over show what was not written: 4 cuts the hint, 10 copies just its 6
  // characters, and 0 or -1 copies nothing but still returns 1.
  for (const auto& [maxLength, expected] :
       {std::pair{4, "sixc####"}, {10, "sixchr##"}, {0, "########"}, {-1, "########"}}) {
    char hint[9] = "########";
    ASSERT_EQ(UFDK_GetHints(hint, maxLength, 'E'), 1);
    EXPECT_STREQ(hint, expected) << maxLength;
  }
}

TEST_P(EveryFamily, NoPasswordMatchesTheEmptyOneButTheExportRefusesWithoutCounting) {
  make(GetParam().family);
  set_tries_left(3);
  {
    // The direct check does not ask whether a password is set, so with none stored "" matches and
    // "x" fails. The handle goes out of scope before the export opens the drive itself.
    auto handle = transport::OpenUsb('E');
    EXPECT_TRUE(protection::CheckPassword(handle, "", 0));
    EXPECT_FALSE(protection::CheckPassword(handle, "x", 0));
  }
  TraceCapture trace;
  EXPECT_EQ(UFDK_CheckPassword("", 'E'), 0);
  EXPECT_TRUE(trace.contains("UFDK_CheckPassword: Password not set\n"));
  // Still 3: neither the direct refusal of "x" nor the export's own refusal is counted.
  EXPECT_EQ(tries_left(), 3);
}

TEST_P(EveryFamily, ChangeNeedsTheOldPasswordAndARefusalCounts) {
  make(GetParam().family);
  ASSERT_EQ(UFDK_ChangePassword("", "first", "h1", 'E'), 1);
  // Two attempts: the refused change takes one, the outdated "first" at the end takes the other.
  // The successful change and check between them do not refill the count, or that last refusal
  // would not wipe.
  set_tries_left(2);
  TraceCapture trace;
  EXPECT_EQ(UFDK_ChangePassword("wrong", "second", "h2", 'E'), 0);
  EXPECT_TRUE(trace.contains("UFDK_ChangePassword: Disk E: password is incorrect\n"));
  EXPECT_EQ(tries_left(), 1);
  EXPECT_EQ(UFDK_ChangePassword("first", "second", "h2", 'E'), 1);
  EXPECT_EQ(UFDK_CheckPassword("second", 'E'), 1);
  EXPECT_EQ(UFDK_CheckPassword("first", 'E'), 0);  // the last allowed attempt: wipes
  EXPECT_EQ(UFDK_CheckPasswdExist('E'), 0);
}

// A division gives each private part its password: one its field cannot
// keep whole is refused before the drive is touched.
TEST_P(EveryFamily, ADivisionWhosePasswordTheFieldCannotKeepIsRefusedUntouched) {
  const FamilyCase& c = GetParam();
  make(c.family);
  UFDK_RemovablePartition part{};
  part.TotalSectors = kPublicSectors + kPrivateSectors;
  part.PrivateSectors = kPrivateSectors;
  std::strcpy(part.VolumeLabel, "PART");
  UFDK_RemovablePartition none{};
  const auto before = sector0();
  const auto flash = drive_->read_flash(0, kTotalSectors);
  const std::string tooLong = k20.substr(0, std::min<size_t>(c.longestPassword + 1, 16));
  if (tooLong.size() > c.longestPassword) {
    std::strcpy(part.PasswordText, tooLong.c_str());
    EXPECT_EQ(UFDK_SetRemovableDrivePartitions(&part, &none, 'E'), 0);
    EXPECT_EQ(sector0(), before);
    EXPECT_TRUE(drive_->read_flash(0, kTotalSectors) == flash);
  }
  const std::string fits = k20.substr(0, c.longestPassword);
  std::strcpy(part.PasswordText, fits.c_str());
  ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&part, &none, 'E'), 1);
  EXPECT_EQ(UFDK_LoginPrivateArea('E', fits.c_str()), 1);
}

INSTANTIATE_TEST_SUITE_P(Families, EveryFamily, ::testing::ValuesIn(kFamilies), [](const auto& p) {
  return std::string(emu::family_name(p.param.family));
});

class PasswordRecords : public ProtectedDrive {};

// Record 0 of the TV7126's table is the CD-ROM: LUN 1 (the data LUN) and LUN
// 0 both use password record 0.
TEST_F(PasswordRecords, Tv7126WithTheCdromInRecordZeroUsesRecordZeroForLunOne) {
  // Attached by hand, since make() has no way to ask for a CD-ROM.
  auto o = options_for(emu::Family::TV7126, kTotalSectors);
  o.cdromSectors = 2048;
  ASSERT_TRUE(attach('E', o));  // E: the CD-ROM, F: the data LUN
  ASSERT_EQ(UFDK_ChangePassword("", "lun one", "its hint", 'F'), 1);
  // drive_ is not set in this test, so the block is read by opening the image file, which serves
  // both E: and F:.
  auto block = emu::VirtualDrive::open(temp_.file("E.img"), nullptr)->read_ublock_sector(0);
  EXPECT_EQ(text_at(block, 129, 8), std::string("lun one\0", 8));
  EXPECT_EQ(text_at(block, 145, 9), std::string("its hint\0", 9));
  // Record 1 would start at 129 + 48 = 177 and end before 225; it must stay empty.
  EXPECT_TRUE(all_bytes(std::vector<uint8_t>(block.begin() + 177, block.begin() + 225), 0));
  EXPECT_EQ(UFDK_CheckPassword("lun one", 'F'), 1);
  // LUN 0 is asked for through F: here and still meets the password set above.
  auto handle = transport::OpenUsb('F');
  EXPECT_TRUE(protection::CheckPassword(handle, "lun one", 0));
  EXPECT_TRUE(controller::IsPasswordSet(handle, 0));
}

// Each export returns 0 and reports the drive under its own name.
TEST_F(PasswordRecords, NoDriveNoPasswordWork) {
  TraceCapture trace;
  char hint[8] = {};
  EXPECT_EQ(UFDK_CheckPasswdExist('Q'), 0);
  EXPECT_EQ(UFDK_GetHints(hint, 8, 'Q'), 0);
  EXPECT_EQ(UFDK_CheckPassword("x", 'Q'), 0);
  EXPECT_EQ(UFDK_ChangePassword("", "x", "", 'Q'), 0);
  EXPECT_TRUE(trace.contains("UFDK_CheckPasswdExist: Disk Q: could not be opened\n"));
  EXPECT_TRUE(trace.contains("UFDK_GetHints: Disk Q: could not be opened\n"));
  EXPECT_TRUE(trace.contains("UFDK_CheckPassword: Disk Q: could not be opened\n"));
  EXPECT_TRUE(trace.contains("UFDK_ChangePassword: Disk Q: could not be opened\n"));
}

// A check the drive does not answer counts no wrong attempt, whichever of
// its reads fails (a block read, or the memory read telling the engine bit):
// counted, a flaky read could use up the last try and wipe the hidden area.
TEST_F(PasswordRecords, AnUnansweredCheckIsNoWrongAttemptAndChangesNothing) {
  for (const auto& [cipher, opcode] : {std::pair{false, uint8_t{0xD4}}, std::pair{true, uint8_t{0xD4}},
                                       std::pair{false, uint8_t{0xC0}}, std::pair{true, uint8_t{0xC0}}}) {
    for (uint32_t nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(cipher ? "cipher engine" : "plain") + ", command " +
                   std::to_string(opcode) + " #" + std::to_string(nth));
      drive_.reset();
      UFDK_DetachDrive('E');
      std::filesystem::remove(temp_.file("E.img"));
      make(emu::Family::TV7122, cipher);
      ASSERT_EQ(UFDK_ChangePassword("", "pw", "h", 'E'), 1);
      set_tries_left(1);
      const auto before = sector0();
      emu::ImageFaults fault;
      fault.failure = emu::ImageFaults::Failure{opcode, nth};
      ASSERT_TRUE(drive_->set_image_faults(fault));
      const int result = UFDK_CheckPassword("pw", 'E');
      const bool reached = drive_->image_faults().failure == std::nullopt;
      drive_->clear_faults();
      if (!reached) break;  // the check sends fewer block reads
      if (result == 1) continue;  // a read the verdict did not need
      EXPECT_EQ(UFDK_GetLastResult(), uint32_t{UFDK_RESULT_IO_ERROR});
      EXPECT_EQ(tries_left(), 1) << "a failed read was counted";
      EXPECT_EQ(sector0(), before);
      EXPECT_EQ(UFDK_CheckPassword("pw", 'E'), 1) << "the password still opens";
    }
  }
  drive_.reset();
  UFDK_DetachDrive('E');
  std::filesystem::remove(temp_.file("E.img"));
  make(emu::Family::TV7140AB);
  ASSERT_EQ(UFDK_ChangePassword("", "pw", "h", 'E'), 1);
  const auto before = sector0();
  TraceCapture trace;
  drive_->fail_nth_command(0xD3, 1);
  EXPECT_EQ(UFDK_ChangePassword("pw", "new", "h", 'E'), 0);
  EXPECT_TRUE(trace.contains("ChangePassword: WriteUBlock fail\n"));
  EXPECT_TRUE(trace.contains("UFDK_ChangePassword: Disk E: change password fail\n"));
  EXPECT_EQ(sector0(), before);
}

}  // namespace
}  // namespace ufdk::testing
