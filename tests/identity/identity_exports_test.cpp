// The identity exports against virtual drives.
#include <gtest/gtest.h>

#include <cstring>

#include "support/trace_capture.h"
#include "support/virtual_drive_fixture.h"
#include "ufdk/ufdk.h"

namespace ufdk {
namespace {

// Calls the exported functions by drive letter against a virtual drive attached as E, then reads
// its raw ublock sector to see what was stored. Letter Q stands for a drive that can't be opened.
// Tests that loop over families detach E and clear attached_ at the end of each pass, because the
// next family takes the same letter.
class IdentityExports : public testing::VirtualDriveTest {
 protected:
  // The PID has a leading zero, 0x0123, so that text output which drops such zeros shows up as
  // "123".
  std::shared_ptr<emu::VirtualDrive> drive(emu::Family family, const std::string& serial = "") {
    auto o = options_for(family);
    o.vid = 0x1381;
    o.pid = 0x0123;
    o.serial = serial;
    return attach('E', o, std::string(emu::family_name(family)) + ".img");
  }
  // With all bytes zero every text is empty, and UpdateSysInfo keeps the stored value for an empty
  // text; a test sets just the fields it wants changed.
  static UFDK_SysInfo empty_info() {
    UFDK_SysInfo info;
    std::memset(&info, 0, sizeof info);
    return info;
  }
};

TEST_F(IdentityExports, SysInfoTextsAreUpperCaseHexWithoutLeadingZeros) {
  ASSERT_TRUE(drive(emu::Family::TV7122));
  // Filled with x so that the terminator has to come from the call: "123" matches only if a NUL
  // was written at index 3.
  char vid[5] = "xxxx", pid[5] = "xxxx";
  ASSERT_EQ(UFDK_GetSysInfo('E', vid, pid), 1);
  EXPECT_STREQ(vid, "1381");
  EXPECT_STREQ(pid, "123");
  EXPECT_EQ(UFDK_GetSysInfo('Q', vid, pid), 0);
}

TEST_F(IdentityExports, SerialWrittenAndReadBackOnEachFamily) {
  for (auto family : {emu::Family::TV7140AA, emu::Family::TV7140AB, emu::Family::TV7122,
                      emu::Family::TV7126, emu::Family::TV7101}) {
    SCOPED_TRACE(std::string(emu::family_name(family)));
    auto d = drive(family, "FACTORY01");
    ASSERT_TRUE(d);
    char serial[26] = {};
    ASSERT_EQ(UFDK_ReadSerialNumber(serial, 'E'), 1);
    EXPECT_STREQ(serial, "FACTORY01");

    ASSERT_EQ(UFDK_WriteSerialNumber("SN01", 'E'), 1);
    const auto block = d->read_ublock_sector(
        family == emu::Family::TV7140AA || family == emu::Family::TV7140AB ? 16 : 1);
    // The serial field starts at 34 on the TV7140AB and at 18 on the others. All 25 bytes are
    // compared, since SN01 is shorter than FACTORY01 and would otherwise leave "ORY01" behind it.
    const size_t at = family == emu::Family::TV7140AB ? 34 : 18;
    EXPECT_EQ(std::string(block.begin() + at, block.begin() + at + 25),
              std::string("SN01") + std::string(21, '\0'));
    // The TV7101 reads the block, so it sees the new number at once.
    if (family == emu::Family::TV7101) {
      char again[26] = {};
      ASSERT_EQ(UFDK_ReadSerialNumber(again, 'E'), 1);
      EXPECT_STREQ(again, "SN01");
    }
    UFDK_DetachDrive('E');
    attached_.clear();
  }
}

// 25 bytes fill the field whole; one more would be cut, so the serial is
// refused and the block keeps the serial it had.
TEST_F(IdentityExports, ASerialTheFieldCannotHoldWholeIsRefused) {
  auto d = drive(emu::Family::TV7122, "FACTORY01");
  ASSERT_TRUE(d);
  const auto before = d->read_ublock_sector(1);
  EXPECT_EQ(UFDK_WriteSerialNumber(std::string(26, 'S').c_str(), 'E'), 0);
  EXPECT_EQ(UFDK_GetLastResult(), uint32_t{UFDK_RESULT_NAME_TOO_LONG});
  EXPECT_EQ(d->read_ublock_sector(1), before);

  ASSERT_EQ(UFDK_WriteSerialNumber(std::string(25, 'S').c_str(), 'E'), 1);
  const auto block = d->read_ublock_sector(1);
  EXPECT_EQ(std::string(block.begin() + 18, block.begin() + 43), std::string(25, 'S'));
}

TEST_F(IdentityExports, UpdateSysInfoOnATv7122) {
  auto d = drive(emu::Family::TV7122, "0123456789012345678901234");
  ASSERT_TRUE(d);
  UFDK_SysInfo info = empty_info();
  std::strcpy(info.VidText, "1a2B");
  std::strcpy(info.RevisionText, "1.2");
  std::strcpy(info.SerialText, "ABCDEFGHIJKLMNOPQRSTUVWX");
  ASSERT_EQ(UFDK_UpdateSysInfo(&info, 'E'), 1);
  const auto block = d->read_ublock_sector(1);
  EXPECT_EQ(block[2], 0x2B);
  EXPECT_EQ(block[3], 0x1A);
  EXPECT_EQ(block[4], 0x23);  // PID text empty: kept
  EXPECT_EQ(std::string(block.begin() + 14, block.begin() + 18), "1.20");
  // The 24 new characters fill bytes 18 to 41; byte 42 still holds the 4 that ended the old
  // 25-character serial.
  EXPECT_EQ(std::string(block.begin() + 18, block.begin() + 43), "ABCDEFGHIJKLMNOPQRSTUVWX4");
}

TEST_F(IdentityExports, UpdateSysInfoRefusals) {
  auto d = drive(emu::Family::TV7126);
  ASSERT_TRUE(d);
  const auto before = d->read_ublock_sector(1);

  UFDK_SysInfo bad = empty_info();
  std::strcpy(bad.VidText, "12G4");
  EXPECT_EQ(UFDK_UpdateSysInfo(&bad, 'Q'), 0);  // refused before any drive is opened

  // A product text of 17 characters fills its field with no terminator.
  UFDK_SysInfo longProduct = empty_info();
  // This VID is valid, so an update that stored fields before checking the product's length would
  // change the block and fail the comparison with before.
  std::strcpy(longProduct.VidText, "1234");
  std::memcpy(longProduct.ProductText, "ABCDEFGHIJKLMNOPQ", 17);
  EXPECT_EQ(UFDK_UpdateSysInfo(&longProduct, 'E'), 0);
  EXPECT_EQ(d->read_ublock_sector(1), before);
  EXPECT_EQ(UFDK_UpdateSysInfo(nullptr, 'E'), 0);
}

TEST_F(IdentityExports, UpdateSysInfoRefusesTheTv7140Families) {
  for (auto family : {emu::Family::TV7140AA, emu::Family::TV7140AB}) {
    auto d = drive(family);
    ASSERT_TRUE(d);
    const auto before = d->read_ublock_sector(16);
    UFDK_SysInfo info = empty_info();
    std::strcpy(info.ProductText, "NEWNAME");
    std::strcpy(info.SerialText, "S2");
    EXPECT_EQ(UFDK_UpdateSysInfo(&info, 'E'), 0);
    EXPECT_EQ(d->read_ublock_sector(16), before);
    UFDK_DetachDrive('E');
    attached_.clear();
  }
}

// An identity write changes the identity fields and nothing else: the rest
// of the configuration sectors stays byte for byte, and the password opens
// as before. The TV7101 keeps its password where the others keep the product
// text, so a product text is refused there with nothing written; the
// TV7140AA and TV7140AB layouts are refused whole.
TEST_F(IdentityExports, AnIdentityWriteChangesTheIdentityAndNothingElse) {
  struct Case {
    emu::Family family;
    bool productRoom;
    bool written;
  };
  for (const Case c :
       {Case{emu::Family::TV7140AA, false, false}, Case{emu::Family::TV7140AB, false, false},
        Case{emu::Family::TV7122, true, true}, Case{emu::Family::TV7126, true, true},
        Case{emu::Family::TV7101, false, true}}) {
    SCOPED_TRACE(std::string(emu::family_name(c.family)));
    auto d = drive(c.family);
    ASSERT_TRUE(d);
    ASSERT_EQ(UFDK_ChangePassword("", "secret", "hint", 'E'), 1);
    const auto main = d->read_ublock_sector(0);
    const auto keys = d->read_ublock_sector(2);

    UFDK_SysInfo info = empty_info();
    std::strcpy(info.VendorText, "LINE");
    std::strcpy(info.ProductText, "Line Stick");
    std::strcpy(info.RevisionText, "1.2");
    std::strcpy(info.SerialText, "SN9");
    EXPECT_EQ(UFDK_UpdateSysInfo(&info, 'E'), c.productRoom ? 1 : 0);
    if (!c.productRoom) {
      EXPECT_EQ(d->read_ublock_sector(0), main);
      info.ProductText[0] = '\0';
      EXPECT_EQ(UFDK_UpdateSysInfo(&info, 'E'), c.written ? 1 : 0);
    }

    auto after = d->read_ublock_sector(0);
    EXPECT_EQ(d->read_ublock_sector(2), keys);
    if (c.written) {
      EXPECT_EQ(std::string(after.begin() + 6, after.begin() + 18), std::string("LINE\0\0\0\0"
                                                                                "1.20",
                                                                                12));
      // Vendor, revision, serial and (with room for it) product are the identity.
      const size_t identityEnd = c.productRoom ? 59 : 43;
      std::copy(main.begin() + 6, main.begin() + identityEnd, after.begin() + 6);
    }
    EXPECT_EQ(after, main);
    EXPECT_EQ(UFDK_CheckPasswdExist('E'), 1);
    EXPECT_EQ(UFDK_CheckPassword("secret", 'E'), 1);
    char hint[40] = {};
    ASSERT_EQ(UFDK_GetHints(hint, sizeof hint, 'E'), 1);
    EXPECT_STREQ(hint, "hint");
    UFDK_DetachDrive('E');
  }
}

TEST(IdentityExportsOpenFailure, SerialExportsTraceTheirLines) {
  testing::TraceCapture trace;
  char serial[26] = {};
  EXPECT_EQ(UFDK_ReadSerialNumber(serial, 'Q'), 0);
  EXPECT_EQ(UFDK_WriteSerialNumber("X", 'Q'), 0);
  EXPECT_TRUE(trace.contains("UFDK_ReadSerialNumber Disk Q: could not be opened\n"));
  EXPECT_TRUE(trace.contains("UFDK_WriteSerialNumber Disk Q: could not be opened\n"));
}

}  // namespace
}  // namespace ufdk
