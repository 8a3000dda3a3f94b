// The limit on wrong attempts: counted down by refusals only, and at the
// last allowed one the hidden area and (where it is not enciphered) the
// private area are overwritten with 0xFF and the password removed.
#include <gtest/gtest.h>

#include "protected_drive.h"
#include "ufdk/ufdk.h"

namespace ufdk::testing {
namespace {

std::vector<uint8_t> pattern(uint32_t sectors, uint8_t seed) {
  std::vector<uint8_t> b(size_t{sectors} * 512);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

class AreasFilled : public ProtectedDrive {
 protected:
  // Recognisable data in every area of the flash.
  void fill_areas() {
    drive_->write_flash(hidden_start(), pattern(kHiddenSectors, 1));
    drive_->write_flash(public_start(), pattern(kPublicSectors, 2));
    drive_->write_flash(private_start(), pattern(kPrivateSectors, 3));
  }
  std::vector<uint8_t> hidden() const { return drive_->read_flash(hidden_start(), kHiddenSectors); }
  std::vector<uint8_t> publicArea() const {
    return drive_->read_flash(public_start(), kPublicSectors);
  }
  std::vector<uint8_t> privateArea() const {
    return drive_->read_flash(private_start(), kPrivateSectors);
  }
};

class RetryLimit : public AreasFilled, public ::testing::WithParamInterface<emu::Family> {};

TEST_P(RetryLimit, ThreeRefusalsWipeTheHiddenAndPrivateAreasAndRemoveThePassword) {
  make(GetParam());
  ASSERT_EQ(UFDK_ChangePassword("", "right", "the hint", 'E'), 1);
  fill_areas();
  set_tries_left(3);

  EXPECT_EQ(UFDK_CheckPassword("wrong", 'E'), 0);
  EXPECT_EQ(tries_left(), 2);
  EXPECT_EQ(UFDK_CheckPassword("right", 'E'), 1);  // a right one in between counts nothing
  EXPECT_EQ(tries_left(), 2);
  EXPECT_EQ(UFDK_CheckPassword("wrong", 'E'), 0);
  EXPECT_EQ(tries_left(), 1);
  EXPECT_EQ(hidden(), pattern(kHiddenSectors, 1));

  EXPECT_EQ(UFDK_CheckPassword("wrong", 'E'), 0);
  EXPECT_TRUE(all_bytes(hidden(), 0xFF));
  EXPECT_TRUE(all_bytes(privateArea(), 0xFF));
  EXPECT_EQ(publicArea(), pattern(kPublicSectors, 2));
  EXPECT_FALSE(drive_->luns()[0].privateShown);
  EXPECT_EQ(tries_left(), 1);
  EXPECT_EQ(UFDK_CheckPasswdExist('E'), 0);
  char hint[40] = {};
  ASSERT_EQ(UFDK_GetHints(hint, sizeof hint, 'E'), 1);
  EXPECT_STREQ(hint, "");
}

TEST_P(RetryLimit, ZeroMeansNoLimit) {
  make(GetParam());
  ASSERT_EQ(UFDK_ChangePassword("", "right", "", 'E'), 1);
  fill_areas();
  set_tries_left(0);
  for (int attempt = 0; attempt < 5; ++attempt) EXPECT_EQ(UFDK_CheckPassword("wrong", 'E'), 0);
  EXPECT_EQ(UFDK_ChangePassword("wrong", "other", "", 'E'), 0);
  EXPECT_EQ(tries_left(), 0);
  EXPECT_EQ(hidden(), pattern(kHiddenSectors, 1));
  EXPECT_EQ(privateArea(), pattern(kPrivateSectors, 3));
  EXPECT_EQ(UFDK_CheckPassword("right", 'E'), 1);
}

// A TV7126 reaches its private area only while it is shown; when it will not
// show it, nothing but the hidden area is written and the password stays.
TEST_F(RetryLimit, Tv7126ThatWillNotShowThePrivateAreaKeepsItsPublicDataAndPassword) {
  make(emu::Family::TV7126);
  ASSERT_EQ(UFDK_ChangePassword("", "right", "", 'E'), 1);
  fill_areas();
  set_tries_left(1);
  drive_->fail_nth_command(0xD8, 1, 0x04);  // the area switch
  EXPECT_EQ(UFDK_CheckPassword("wrong", 'E'), 0);
  EXPECT_TRUE(all_bytes(hidden(), 0xFF));
  EXPECT_EQ(publicArea(), pattern(kPublicSectors, 2));
  EXPECT_EQ(privateArea(), pattern(kPrivateSectors, 3));
  EXPECT_EQ(UFDK_CheckPassword("right", 'E'), 1);
  EXPECT_FALSE(drive_->luns()[0].privateShown);
}

// A TV7126 addresses the shown area from sector 0: with the private area
// shown (logged in), the hidden area must still be the one wiped.
TEST_F(RetryLimit, Tv7126LoggedInWipesTheHiddenAreaNotJustTheShownOne) {
  make(emu::Family::TV7126);
  ASSERT_EQ(UFDK_ChangePassword("", "right", "", 'E'), 1);
  fill_areas();
  ASSERT_EQ(UFDK_LoginPrivateArea('E', "right"), 1);
  ASSERT_TRUE(drive_->luns()[0].privateShown);
  set_tries_left(1);

  EXPECT_EQ(UFDK_CheckPassword("wrong", 'E'), 0);
  EXPECT_TRUE(all_bytes(hidden(), 0xFF));
  EXPECT_TRUE(all_bytes(privateArea(), 0xFF));
  EXPECT_EQ(publicArea(), pattern(kPublicSectors, 2));
  EXPECT_EQ(UFDK_CheckPasswdExist('E'), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, RetryLimit,
                         ::testing::Values(emu::Family::TV7140AA, emu::Family::TV7140AB,
                                           emu::Family::TV7122, emu::Family::TV7126,
                                           emu::Family::TV7101),
                         [](const auto& p) { return std::string(emu::family_name(p.param)); });

// Every family with and without the engine bit: once the last allowed
// attempt has failed, plain private data is gone and its password opens
// nothing (a TV7126 with the bit keeps its private area plain). Only the
// TV7122 enciphers it: there the private area keeps its stored form, under a
// key nobody holds any more, and the password opens nothing either.
struct EngineCase {
  emu::Family family;
  bool engine;
};

class RetryLimitEngine : public AreasFilled, public ::testing::WithParamInterface<EngineCase> {};

TEST_P(RetryLimitEngine, TheLastAttemptWipesWhatThePasswordGuarded) {
  const auto [family, engine] = GetParam();
  make(family, engine);
  ASSERT_EQ(UFDK_ChangePassword("", "right", "hint", 'E'), 1);
  fill_areas();
  set_tries_left(1);
  EXPECT_EQ(UFDK_CheckPassword("wrong", 'E'), 0);

  EXPECT_TRUE(all_bytes(hidden(), 0xFF));
  EXPECT_EQ(publicArea(), pattern(kPublicSectors, 2));
  const bool enciphered = family == emu::Family::TV7122 && engine;
  uint32_t count = 0, wipesPrivate = 0;
  ASSERT_EQ(UFDK_GetPasswordTriesLeft('E', &count, &wipesPrivate), 1);
  EXPECT_EQ(wipesPrivate, enciphered ? 0u : 1u);
  if (enciphered) {
    EXPECT_EQ(UFDK_LoginPrivateArea('E', "right"), 0);
    EXPECT_EQ(UFDK_CheckPassword("right", 'E'), 0);
    EXPECT_EQ(UFDK_CheckPasswdExist('E'), 0) << "the record opens with the empty password only";
    return;
  }
  EXPECT_TRUE(all_bytes(privateArea(), 0xFF));
  EXPECT_EQ(UFDK_CheckPasswdExist('E'), 0);
  EXPECT_EQ(UFDK_CheckPassword("right", 'E'), 0);
  EXPECT_EQ(UFDK_LoginPrivateArea('E', "right"), 0);
  EXPECT_FALSE(drive_->luns()[0].privateShown);
}

INSTANTIATE_TEST_SUITE_P(
    FamiliesAndEngine, RetryLimitEngine,
    ::testing::Values(
        EngineCase{emu::Family::TV7140AA, false}, EngineCase{emu::Family::TV7140AA, true},
        EngineCase{emu::Family::TV7140AB, false}, EngineCase{emu::Family::TV7140AB, true},
        EngineCase{emu::Family::TV7122, false}, EngineCase{emu::Family::TV7122, true},
        EngineCase{emu::Family::TV7126, false}, EngineCase{emu::Family::TV7126, true},
        EngineCase{emu::Family::TV7101, false}, EngineCase{emu::Family::TV7101, true}),
    [](const auto& p) {
      return std::string(emu::family_name(p.param.family)) + (p.param.engine ? "_Engine" : "");
    });

}  // namespace
}  // namespace ufdk::testing
