// The hidden area and its store while a private area is shown, on every
// family: each export either works on the true hidden area, as the layout
// places it, or refuses with the hidden area untouched; the shown private
// volume stays byte for byte what it was and fsck.fat-clean.
#include <gtest/gtest.h>

#include "common/byte_order.h"
#include "faults/fault_drive.h"
#include "format/fat_tools.h"

namespace ufdk {
namespace {

using emu::Family;
using testing::kFaultPassword;
using testing::kFaultStore;

class PrivateShown : public testing::FaultDriveTest, public ::testing::WithParamInterface<Family> {
 protected:
  void SetUp() override {
    if (!testing::find_tool("fsck.fat")) GTEST_SKIP() << "dosfstools missing";
    make_drive(GetParam());
    if (HasFatalFailure()) return;
    ASSERT_EQ(UFDK_LoginPrivateArea(data_letter(), kFaultPassword), 1);
    regions_ = testing::regions_of(*drive_);
    private_ = bytes_of(*drive_, regions_.privateArea);
    hidden_ = bytes_of(*drive_, regions_.hidden);
  }

  // After each call: the private area as it was; the hidden area as it was
  // unless the call said it wrote.
  void expect_after(const char* call, int result, bool writes) {
    EXPECT_TRUE(bytes_of(*drive_, regions_.privateArea) == private_)
        << call << " changed the shown private area";
    const auto hidden = bytes_of(*drive_, regions_.hidden);
    if (result != 1 || !writes) {
      EXPECT_TRUE(hidden == hidden_)
          << call << " returned " << result << " and changed the hidden area";
    }
    hidden_ = hidden;
  }

  void expect_private_volume_clean() {
    const auto& area = private_;
    ASSERT_TRUE(area[510] == 0x55 && area[511] == 0xAA) << "no master boot record";
    const uint32_t start = load_le32(area, 446 + 8);
    const uint32_t sectors = load_le32(area, 446 + 12);
    ASSERT_LE(uint64_t{start + sectors} * 512, area.size());
    const auto file = temp_.file("private.img");
    testing::write_host_file(file,
                             std::span(area).subspan(size_t{start} * 512, size_t{sectors} * 512));
    const auto fsck = testing::run_tool("fsck.fat -n " + file.string());
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }

  testing::AreaRegions regions_;
  std::vector<uint8_t> private_, hidden_;
};

TEST_P(PrivateShown, HiddenAreaCallsReachTheHiddenAreaOrRefuse) {
  const char letter = data_letter();
  std::vector<uint8_t> read(4 * 512);
  const int readResult = UFDK_ReadHiddenAreaSectors(read.data(), 0, 4, letter);
  if (readResult == 1) {
    EXPECT_TRUE(std::equal(read.begin(), read.end(), hidden_.begin()))
        << "the sectors read are not the hidden area's";
  }
  expect_after("UFDK_ReadHiddenAreaSectors", readResult, false);

  const auto pattern = testing::seeded_bytes(2 * 512, 7);
  const uint32_t at = kFaultStore + 8;  // behind the store
  const int writeResult = UFDK_WriteHiddenAreaSectors(pattern.data(), at, 2, letter);
  if (writeResult == 1) {
    EXPECT_TRUE(drive_->read_flash(regions_.hidden.first + at, 2) == pattern)
        << "the sectors written are not in the hidden area";
  }
  expect_after("UFDK_WriteHiddenAreaSectors", writeResult, true);

  const auto fresh = testing::seeded_bytes(1500, 8);
  testing::write_host_file(temp_.file("new"), fresh);
  const auto putResult =
      UFDK_WriteDataToHidden(temp_.file("new").c_str(), "new", 1, letter, nullptr);
  expect_after("UFDK_WriteDataToHidden", static_cast<int>(putResult), true);
  const auto deleteResult = UFDK_DeleteDataInHidden(testing::kKeptName, 1, letter, nullptr);
  expect_after("UFDK_DeleteDataInHidden", static_cast<int>(deleteResult), true);

  expect_private_volume_clean();
  ASSERT_EQ(UFDK_LogoutPrivateArea(letter), 1);
  // What the calls that said they worked did, read back through the public area.
  EXPECT_EQ(stored("new").has_value(), putResult == 1);
  if (putResult == 1) {
    EXPECT_TRUE(stored("new") == fresh);
  }
  if (deleteResult == 1) {
    EXPECT_EQ(UFDK_GetFileSize(testing::kKeptName, 0, letter), 36u);
  } else {
    EXPECT_TRUE(stored(testing::kKeptName) == kept_);
  }
}

TEST_P(PrivateShown, ANewStoreGoesIntoTheHiddenAreaOrNowhere) {
  const char letter = data_letter();
  const int result = UFDK_InitHidden(kFaultStore, letter);
  expect_after("UFDK_InitHidden", result, true);
  ASSERT_EQ(UFDK_LogoutPrivateArea(letter), 1);
  uint8_t names[64] = {};
  if (result == 1) {
    EXPECT_EQ(UFDK_GetDataList(names, sizeof names, letter), 0) << "the new store is not empty";
  } else {
    EXPECT_TRUE(stored(testing::kKeptName) == kept_);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, PrivateShown,
                         ::testing::Values(Family::TV7140AA, Family::TV7140AB, Family::TV7122,
                                           Family::TV7126, Family::TV7101),
                         [](const ::testing::TestParamInfo<Family>& p) {
                           return std::string(emu::family_name(p.param));
                         });

}  // namespace
}  // namespace ufdk
