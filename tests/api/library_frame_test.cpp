#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#define UFDK_DECLARE_TEST
#include "common/process_state.h"
#include "ufdk/ufdk.h"

namespace {

TEST(LibraryFrame, VersionTableMatchesTheHeader) {
  EXPECT_EQ(UFDK_GetVersion(0), 2u);
  EXPECT_EQ(UFDK_GetVersion(0), uint32_t{UFDK_VERSION_MAJOR});
  EXPECT_EQ(UFDK_GetVersion(1), uint32_t{UFDK_VERSION_MINOR});
  EXPECT_EQ(UFDK_GetVersion(2), uint32_t{UFDK_VERSION_PATCH});
  EXPECT_GE(UFDK_API_VERSION, 2);
  EXPECT_EQ(UFDK_GetVersion(3), 0u);
  EXPECT_EQ(UFDK_GetVersion(4), 0xFFFFFFFFu);
  EXPECT_EQ(UFDK_GetVersion(0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST(LibraryFrame, TestPrintsItsLineWithoutNewline) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(test("abc", 7), 35);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "str: abc, int: 7, line at: 1362");
}

TEST(ProcessState, ControllerVariablesArePerThreadWithDesignDefaults) {
  ufdk::FWVersion() = 0x28060300;
  ufdk::UBlockUnit() = 1;
  // Both start values differ from the expected defaults 0 and 16, so the checks pass only if the
  // thread stored what it saw. The join comes before they are read.
  uint32_t seenWord = 1;
  uint8_t seenUnit = 0;
  std::thread([&] {
    seenWord = ufdk::FWVersion();
    seenUnit = ufdk::UBlockUnit();
    ufdk::FWVersion() = 0x16030801;
  }).join();
  EXPECT_EQ(seenWord, 0u);
  EXPECT_EQ(seenUnit, 16);
  EXPECT_EQ(ufdk::FWVersion(), 0x28060300u);
  EXPECT_STREQ(ufdk::Lun0Label().data(), "NONAME");
  EXPECT_STREQ(ufdk::Lun1Label().data(), "NONAME");
}

}  // namespace
