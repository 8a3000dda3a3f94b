// Layout requests that are refused: the shape of the request before anything
// is asked of the drive, then the total, then the block.
#include <gtest/gtest.h>

#include "areas/partition_sizing.h"
#include "common/byte_order.h"
#include "common/process_state.h"
#include "support/fake_controller.h"

namespace ufdk::areas {
namespace {

// Calls LayoutPartitions against a scripted controller and tells by the returned code how far a
// request got. Codes 25 to 28 come back with no command sent, 23 means sizes that do not fit or a
// total that cannot be read, 10 a failed block read and 24 a failed block write. The recorded
// requests then show that no later step was started.
constexpr uint32_t kTotal = 100000;

// Sets the firmware version and block unit that the whole process shares, so a new Drive also
// changes them for one built earlier. The handle is made from controller and must stay declared
// after it.
struct Drive {
  explicit Drive(uint32_t fw = testing::kFwTv7122, uint8_t unit = 1) : controller(fw) {
    FWVersion() = fw;
    UBlockUnit() = unit;
    controller.put_be32(0xA0 + 11, kTotal);
  }
  testing::FakeController controller;
  transport::DeviceHandle handle = controller.handle();
};

PartitionEntry hidden(uint32_t size, uint64_t stamp = kPartitionStamp) {
  return {kHiddenEntry, size, 0, stamp};
}
PartitionEntry cdrom(uint32_t size) {
  return {kCdromEntry, size, 0, 0};
}
PartitionEntry data(uint32_t pub, uint32_t priv = 0) {
  return {kDataEntry, pub, priv, 0};
}

TEST(LayoutPartitions, MalformedRequestsAreRefusedBeforeAnythingIsAsked) {
  struct Case {
    const char* name;
    std::vector<PartitionEntry> entries;
    uint32_t code;
  };
  // Three data entries beside a CD-ROM get the same 28 as four alone, since the CD-ROM takes a LUN
  // too.
  const std::vector<Case> cases = {
      {"hidden without stamp", {hidden(10, 0), data(10)}, 25},
      {"second hidden", {hidden(10), hidden(10)}, 26},
      {"second CD-ROM", {cdrom(10), data(10), cdrom(10)}, 27},
      {"four data entries", {data(1), data(1), data(1), data(1)}, 28},
      {"three data entries beside a CD-ROM", {cdrom(1), data(1), data(1), data(1)}, 28},
  };
  for (const Case& c : cases) {
    Drive drive;
    EXPECT_EQ(LayoutPartitions(drive.handle, c.entries), c.code) << c.name;
    EXPECT_TRUE(drive.controller.script->requests().empty()) << c.name;
  }
  // One data LUN is all the families without LUN records keep.
  Drive single(testing::kFwTv7101);
  EXPECT_EQ(LayoutPartitions(single.handle, std::vector{data(1), data(1)}), 28u);
  EXPECT_TRUE(single.controller.script->requests().empty());
}

TEST(LayoutPartitions, SizesAreSummedWithoutWrapAroundAgainstTheTotal) {
  struct Case {
    std::vector<PartitionEntry> entries;
    uint32_t code;
  };
  // In 32 bits 0xFFFFFFFF + 2 would wrap to 1 and seem to fit. 50000 + 50000 + 1 is one sector
  // over the total. A hidden area of exactly 100000 fits, so that request goes on to the block
  // read, made to fail below, and returns 10.
  for (const Case& c : {Case{{hidden(0xFFFFFFFF), data(2)}, 23},
                        Case{{hidden(kTotal / 2), data(kTotal / 2, 1)}, 23},
                        // Ignored kinds count for nothing.
                        Case{{{7, 0xFFFFFFFF, 0xFFFFFFFF, 0}, hidden(kTotal)}, 10}}) {
    Drive drive;
    drive.controller.fail(0xD4);
    EXPECT_EQ(LayoutPartitions(drive.handle, c.entries), c.code);
    EXPECT_TRUE(drive.controller.requests(0xD3).empty());
  }
  // A total that cannot be read refuses every size.
  Drive drive;
  drive.controller.fail(0xC0);
  EXPECT_EQ(LayoutPartitions(drive.handle, std::vector{data(1)}), 23u);
}

TEST(LayoutPartitions, ACdromOnAFamilyWithoutRecordsLeavesTheBlockUnwritten) {
  for (const auto& [fw, unit] :
       {std::pair<uint32_t, uint8_t>{testing::kFwTv7140aa, 16}, {testing::kFwTv7101, 1}}) {
    Drive drive(fw, unit);
    // The total is placed here too, so that the request passes the size check and the CD-ROM is
    // what gets refused.
    drive.controller.put_be32(0xD0 + 14, kTotal);
    EXPECT_EQ(LayoutPartitions(drive.handle, std::vector{cdrom(10), data(100)}), 0xFFFFFFFFu);
    EXPECT_TRUE(drive.controller.requests(0xD3).empty());
  }
}

TEST(LayoutPartitions, AFailedBlockWriteIsReportedAndNothingIsFormatted) {
  Drive drive;
  drive.controller.fail(0xD3);
  EXPECT_EQ(LayoutPartitions(drive.handle, std::vector{data(kTotal)}), 24u);
  EXPECT_TRUE(drive.controller.requests(0xD8, 0x08).empty());
}

}  // namespace
}  // namespace ufdk::areas
