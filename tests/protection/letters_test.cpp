// Every password export through every letter of a drive with a CD-ROM in
// record 0, a data LUN with a password behind it and a second data LUN
// without one: only the data LUN's own letter reaches its password, and
// there every wrong attempt counts, whichever export made it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/trace_capture.h"
#include "support/virtual_drive_fixture.h"
#include "ufdk/ufdk.h"

namespace ufdk::testing {
namespace {

constexpr uint32_t kHidden = 1024;
constexpr uint32_t kCdrom = 2048;
constexpr uint32_t kData = 24576;
constexpr char kRight[] = "right one";
constexpr char kHint[] = "its hint";
constexpr uint8_t kTries = 5;  // what the division gives a password
constexpr char kCdromLetter = 'E', kDataLetter = 'F', kSecondLetter = 'G';

struct DriveCase {
  emu::Family family;
  bool cipher;
};

class EveryLetter : public VirtualDriveTest, public ::testing::WithParamInterface<DriveCase> {
 protected:
  void SetUp() override {
    auto o = options_for(GetParam().family, kHidden + kCdrom + kData);
    o.hiddenSectors = kHidden;
    o.cdromSectors = kCdrom;
    o.cipher = GetParam().cipher;
    drive_ = attach('E', o);
    ASSERT_TRUE(drive_);
    UFDK_RemovablePartition first{}, second{};
    first.TotalSectors = kData / 2;
    first.PrivateSectors = kData / 8;
    std::strcpy(first.PasswordText, kRight);
    std::strcpy(first.HintText, kHint);
    std::strcpy(first.VolumeLabel, "FIRST");
    second.TotalSectors = kData / 2;
    std::strcpy(second.VolumeLabel, "SECOND");
    ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, kDataLetter), 1);
    ASSERT_EQ(data_tries(), kTries);
  }

  uint32_t data_tries() const {
    uint32_t count = 0, wipes = 0;
    EXPECT_EQ(UFDK_GetPasswordTriesLeft(kDataLetter, &count, &wipes), 1);
    return count;
  }
  std::vector<uint8_t> blocks() const {
    auto b = drive_->read_ublock_sector(0);
    const auto keys = drive_->read_ublock_sector(2);
    b.insert(b.end(), keys.begin(), keys.end());
    return b;
  }

  std::shared_ptr<emu::VirtualDrive> drive_;
};

// Neither the CD-ROM's letter nor the second data LUN's reaches the first
// data LUN's password: every export answers no for its right password and a
// wrong one (the CD-ROM's for the empty one too), counts nothing there and
// writes nothing. The second data LUN has no password: the empty one is its
// own, but no check confirms a password that is not set.
TEST_P(EveryLetter, LettersWithoutAPasswordOfTheirOwnNeitherConfirmNorCountIt) {
  for (const char letter : {kCdromLetter, kSecondLetter}) {
    SCOPED_TRACE(std::string("letter ") + letter);
    const auto before = blocks();
    EXPECT_EQ(UFDK_CheckPasswdExist(letter), 0);
    EXPECT_EQ(UFDK_CheckPassword("", letter), 0);
    std::vector<const char*> passwords = {kRight, "wrong"};
    if (letter == kCdromLetter) passwords.push_back("");
    for (const char* password : passwords) {
      SCOPED_TRACE(std::string("password '") + password + "'");
      EXPECT_EQ(UFDK_CheckPassword(password, letter), 0);
      EXPECT_EQ(UFDK_LoginPrivateArea(letter, password), 0);
      EXPECT_EQ(UFDK_ChangePassword(password, "taken over", "", letter), 0);
    }
    char hint[40] = {};
    if (UFDK_GetHints(hint, sizeof hint, letter) == 1) {
      EXPECT_STREQ(hint, "");
    }
    uint32_t count = 99, wipes = 0;
    if (UFDK_GetPasswordTriesLeft(letter, &count, &wipes) == 1) {
      EXPECT_EQ(count, 0u);
    }
    EXPECT_EQ(data_tries(), kTries);
    EXPECT_EQ(blocks(), before);
  }
  // The password still opens its own LUN, and the CD-ROM's letter says why not.
  TraceCapture trace;
  EXPECT_EQ(UFDK_CheckPassword(kRight, kCdromLetter), 0);
  EXPECT_TRUE(trace.contains("UFDK_CheckPassword: Disk E: a CD-ROM keeps no password\n"));
  EXPECT_EQ(UFDK_CheckPassword(kRight, kDataLetter), 1);
  EXPECT_EQ(UFDK_LoginPrivateArea(kDataLetter, kRight), 1);
}

// Through the data LUN's letter every export that takes a password counts a
// refusal, the empty password included, until the limit wipes.
TEST_P(EveryLetter, TheDataLetterCountsEveryWrongAttemptWhicheverExportMadeIt) {
  EXPECT_EQ(UFDK_CheckPasswdExist(kDataLetter), 1);
  char hint[40] = {};
  ASSERT_EQ(UFDK_GetHints(hint, sizeof hint, kDataLetter), 1);
  EXPECT_STREQ(hint, kHint);
  EXPECT_EQ(UFDK_CheckPassword("", kDataLetter), 0);
  EXPECT_EQ(data_tries(), kTries - 1u);
  EXPECT_EQ(UFDK_LoginPrivateArea(kDataLetter, ""), 0);
  EXPECT_EQ(data_tries(), kTries - 2u);
  EXPECT_EQ(UFDK_LoginPrivateArea(kDataLetter, "wrong"), 0);
  EXPECT_EQ(data_tries(), kTries - 3u);
  EXPECT_EQ(UFDK_ChangePassword("wrong", "new", "", kDataLetter), 0);
  EXPECT_EQ(data_tries(), kTries - 4u);
  EXPECT_EQ(UFDK_CheckPassword(kRight, kDataLetter), 1);
  EXPECT_EQ(data_tries(), 1u);
  // The last allowed attempt: the guarded data goes (or, enciphered, its key),
  // and the password opens nothing afterwards.
  EXPECT_EQ(UFDK_LoginPrivateArea(kDataLetter, "wrong"), 0);
  EXPECT_EQ(UFDK_LoginPrivateArea(kDataLetter, kRight), 0);
}

const DriveCase kCases[] = {
    {emu::Family::TV7122, false}, {emu::Family::TV7122, true},    {emu::Family::TV7126, false},
    {emu::Family::TV7126, true},  {emu::Family::TV7140AB, false}, {emu::Family::TV7140AB, true},
};

INSTANTIATE_TEST_SUITE_P(CdromInRecordZero, EveryLetter, ::testing::ValuesIn(kCases),
                         [](const auto& p) {
                           return std::string(emu::family_name(p.param.family)) +
                                  (p.param.cipher ? "_Engine" : "");
                         });

}  // namespace
}  // namespace ufdk::testing
