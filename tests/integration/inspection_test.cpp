// The calls a management tool uses beside the library calls: the family of
// the controller at a letter, and the store's soundness with its report.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "support/virtual_drive_fixture.h"

namespace ufdk {
namespace {

class Inspection : public testing::VirtualDriveTest {};

TEST_F(Inspection, TellsEveryFamilyAndNothingForAnEmptyLetter) {
  const std::pair<emu::Family, int> families[] = {{emu::Family::TV7140AA, UFDK_FAMILY_TV7140AA},
                                                  {emu::Family::TV7140AB, UFDK_FAMILY_TV7140AB},
                                                  {emu::Family::TV7122, UFDK_FAMILY_TV7122},
                                                  {emu::Family::TV7126, UFDK_FAMILY_TV7126},
                                                  {emu::Family::TV7101, UFDK_FAMILY_TV7101}};
  char letter = 'E';
  for (const auto& [family, number] : families) {
    ASSERT_TRUE(attach(letter, options_for(family)));
    EXPECT_EQ(UFDK_GetControllerFamily(letter), number) << letter;
    ++letter;
  }
  EXPECT_EQ(UFDK_GetControllerFamily('Q'), 0);
}

TEST_F(Inspection, ChecksTheStoreAndReportsWhatIsWrong) {
  ASSERT_TRUE(attach('E', options_for(emu::Family::TV7122)));
  UFDK_StoreCheck check{};
  std::array<char, 512> report{};
  ASSERT_EQ(UFDK_CheckHiddenStore('E', &check, report.data(), report.size()), 1);
  EXPECT_EQ(check.Code, TARVEX_ERROR_NO_STORE);
  EXPECT_EQ(check.Sound, 0u);

  ASSERT_EQ(UFDK_InitHidden(0, 'E'), 1);
  ASSERT_EQ(UFDK_CheckHiddenStore('E', &check, report.data(), report.size()), 1);
  EXPECT_EQ(check.Code, 0u);
  EXPECT_EQ(check.Sound, 1u);
  EXPECT_EQ(check.Files, 0u);
  EXPECT_STREQ(report.data(), "");

  // Counters that claim more used sectors than the store holds.
  std::array<uint8_t, 512> header{};
  ASSERT_EQ(UFDK_ReadHiddenAreaSectors(header.data(), 0, 1, 'E'), 1);
  header[20] = 0x7F;
  ASSERT_EQ(UFDK_WriteHiddenAreaSectors(header.data(), 0, 1, 'E'), 1);
  ASSERT_EQ(UFDK_CheckHiddenStore('E', &check, report.data(), report.size()), 1);
  EXPECT_EQ(check.Sound, 0u);
  EXPECT_GE(check.Problems, 1u);
  EXPECT_EQ(std::string(report.data()).rfind("problem: ", 0), 0u) << report.data();
  std::array<char, 8> shortReport{};
  ASSERT_EQ(UFDK_CheckHiddenStore('E', &check, shortReport.data(), shortReport.size()), 1);
  EXPECT_EQ(std::strlen(shortReport.data()), shortReport.size() - 1);

  EXPECT_EQ(UFDK_CheckHiddenStore('E', nullptr, nullptr, 0), 0);
  EXPECT_EQ(UFDK_CheckHiddenStore('Q', &check, nullptr, 0), 0);
}

TEST_F(Inspection, TellsTheTriesLeftWithoutSpendingOne) {
  ASSERT_TRUE(attach('E', options_for(emu::Family::TV7122)));
  ASSERT_EQ(UFDK_ChangePassword("", "secret", "hint", 'E'), 1);
  uint32_t tries = 99, wipesPrivate = 99;
  ASSERT_EQ(UFDK_GetPasswordTriesLeft('E', &tries, &wipesPrivate), 1);
  EXPECT_EQ(UFDK_CheckPassword("wrong", 'E'), 0);
  uint32_t after = 99;
  ASSERT_EQ(UFDK_GetPasswordTriesLeft('E', &after, &wipesPrivate), 1);
  if (tries != 0) {
    EXPECT_EQ(after, tries - 1);
  }
  ASSERT_EQ(UFDK_GetPasswordTriesLeft('E', &after, &wipesPrivate), 1);
  EXPECT_EQ(wipesPrivate, 1u);  // no cipher engine: the private data is plain
  EXPECT_EQ(UFDK_GetPasswordTriesLeft('Q', &after, &wipesPrivate), 0);
  EXPECT_EQ(UFDK_GetPasswordTriesLeft('E', nullptr, &wipesPrivate), 0);
}

void UFDK_CALL note_progress(uint64_t written, void* context) {
  auto& seen = *static_cast<std::vector<uint64_t>*>(context);
  seen.push_back(written);
}

TEST_F(Inspection, ReportsTheSectorsALongCallWritesOnItsThread) {
  ASSERT_TRUE(attach('E', options_for(emu::Family::TV7122)));
  std::vector<uint64_t> seen;
  UFDK_SetWriteProgressSink(&note_progress, &seen);
  ASSERT_EQ(UFDK_FormatDisk('E', 0), 1);
  UFDK_SetWriteProgressSink(nullptr, nullptr);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  const size_t calls = seen.size();
  ASSERT_EQ(UFDK_FormatDisk('E', 0), 1);
  EXPECT_EQ(seen.size(), calls) << "a stopped sink hears nothing";
}

}  // namespace
}  // namespace ufdk
