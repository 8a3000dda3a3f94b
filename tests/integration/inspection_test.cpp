// The calls a management tool uses beside the library calls: the family of
// the controller at a letter, and the store's soundness with its report.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "support/virtual_drive_fixture.h"

namespace ufdk {
namespace {

// Checks two exports against virtual drives: UFDK_GetControllerFamily, which answers a family
// number or 0, and UFDK_CheckHiddenStore. The store check answers 1 when it could run and puts its
// verdict in the structure and the report text, so a missing or damaged store still returns 1. Its
// test goes from no store to a fresh one and then to a damaged header, each state building on the
// one before.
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
  // One byte of the header sector is changed and written back through the raw sector calls, which
  // do not stop it.
  header[20] = 0x7F;
  ASSERT_EQ(UFDK_WriteHiddenAreaSectors(header.data(), 0, 1, 'E'), 1);
  ASSERT_EQ(UFDK_CheckHiddenStore('E', &check, report.data(), report.size()), 1);
  EXPECT_EQ(check.Sound, 0u);
  EXPECT_GE(check.Problems, 1u);
  // rfind with position 0 matches only at the very start, which makes this a prefix test.
  EXPECT_EQ(std::string(report.data()).rfind("problem: ", 0), 0u) << report.data();
  std::array<char, 8> shortReport{};
  ASSERT_EQ(UFDK_CheckHiddenStore('E', &check, shortReport.data(), shortReport.size()), 1);
  // The report is cut to fit and still terminated: 8 bytes hold 7 characters and the null.
  EXPECT_EQ(std::strlen(shortReport.data()), shortReport.size() - 1);

  // The result structure is required; without it the call is refused even for a good drive.
  EXPECT_EQ(UFDK_CheckHiddenStore('E', nullptr, nullptr, 0), 0);
  EXPECT_EQ(UFDK_CheckHiddenStore('Q', &check, nullptr, 0), 0);
}

}  // namespace
}  // namespace ufdk
