// The capacity writer and the LUN count over the scripted controller: each
// family's form, the order of its memory writes, and what is refused.
#include <gtest/gtest.h>

#include "areas/removable_partitions.h"
#include "common/byte_order.h"
#include "common/process_state.h"
#include "support/fake_controller.h"

namespace ufdk::areas {
namespace {

using testing::FakeController;
using testing::RecordedRequest;

// Sets the calling thread's FWVersion and UBlockUnit itself, because no open runs here to set
// them. Each Fake overwrites the values of the one before.
struct Fake {
  explicit Fake(uint32_t fw, uint8_t mainUnit) : controller(fw), unit(mainUnit) {
    FWVersion() = fw;
    UBlockUnit() = unit;
  }
  testing::Sector& block() { return controller.main_sector(unit); }
  // The memory writes as (address, value), in the order sent.
  std::vector<std::pair<uint16_t, uint8_t>> memory_writes() const {
    std::vector<std::pair<uint16_t, uint8_t>> out;
    for (const RecordedRequest& r : controller.requests(0xC1))
      out.emplace_back(load_be16(r.cdb, 2), r.cdb[4]);
    return out;
  }
  // Must stay declared before handle, whose initializer calls controller.handle(); members are
  // built in declaration order.
  FakeController controller;
  uint8_t unit;
  transport::DeviceHandle handle = controller.handle();
};

// One write per byte, most significant first: 600000 is 0x000927C0, so from 0x10E on the values
// are 0x00, 0x09, 0x27 and 0xC0.
std::vector<std::pair<uint16_t, uint8_t>> be32_writes(uint16_t address, uint32_t value) {
  std::vector<std::pair<uint16_t, uint8_t>> out;
  std::array<uint8_t, 4> bytes{};
  store_be32(bytes, 0, value);
  for (uint16_t i = 0; i < 4; ++i) out.emplace_back(address + i, bytes[i]);
  return out;
}

TEST(WriteCapacity, LunRecordFamiliesWriteTheRecordThenMemory) {
  struct Case {
    uint32_t fw;
    uint8_t unit;
    size_t table;
    uint16_t publicAt, privateAt;
    bool clears0x108;
  };
  for (const Case c : {Case{testing::kFwTv7140ab, 16, 64, 0x15E, 0x162, false},
                       Case{testing::kFwTv7122, 1, 60, 0x10E, 0x112, false},
                       Case{testing::kFwTv7126, 1, 60, 0x10E, 0x112, true}}) {
    for (uint8_t lun = 0; lun < 3; ++lun) {
      Fake fake(c.fw, c.unit);
      fake.controller.memory[0x108] = 0xAA;
      ASSERT_EQ(WriteCapacity(fake.handle, 600000, 100000, lun), 0u);
      // Records are 13 bytes apart: LUN 2 in the table at 60 starts at 86, with its public size at
      // 91 and its private size at 95.
      const size_t record = c.table + 13u * lun;
      EXPECT_EQ(load_be32(fake.block(), record + 5), 600000u);
      EXPECT_EQ(load_be32(fake.block(), record + 9), 100000u);

      std::vector<std::pair<uint16_t, uint8_t>> expected;
      if (c.clears0x108) expected.emplace_back(0x108, 0);  // the same address for every LUN
      // The memory copies are 14 bytes apart, not 13 as in the block: LUN 2 of a TV7122 has its
      // public size at 0x10E + 28 = 0x12A.
      for (const auto& w : be32_writes(static_cast<uint16_t>(c.publicAt + 14 * lun), 600000))
        expected.push_back(w);
      for (const auto& w : be32_writes(static_cast<uint16_t>(c.privateAt + 14 * lun), 100000))
        expected.push_back(w);
      // Comparing whole vectors fixes the order as well as the values: the clear where there is
      // one, then the public size, then the private size.
      EXPECT_EQ(fake.memory_writes(), expected) << std::hex << c.fw << " LUN " << int(lun);
      EXPECT_TRUE(fake.controller.requests(0xD8, 0x0A).empty());
    }
  }
}

TEST(WriteCapacity, Tv7101SendsTheEightByteFormAndLeavesTheBlock) {
  Fake fake(testing::kFwTv7101, 1);
  // A non-zero fill makes a stray zero written to the block visible in the comparison below.
  fake.block().fill(0x5A);
  const testing::Sector before = fake.block();
  ASSERT_EQ(WriteCapacity(fake.handle, 0x01020304, 0x05060708, 0), 0u);
  const auto sent = fake.controller.requests(0xD8, 0x0A);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dataOut, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(fake.controller.requests(0xD3).empty());
  EXPECT_EQ(fake.block(), before);
}

TEST(WriteCapacity, ChipAaKeepsThePrivateBoundsThenSendsTheCommandForm) {
  Fake fake(testing::kFwTv7140aa, 16);
  ASSERT_EQ(WriteCapacity(fake.handle, 0x11223344, 0x55667788, 0), 0u);
  // Offsets 69 and 73 are bytes 5 and 9 of a record at 64, the same layout the TV7140AB uses for
  // LUN 0.
  EXPECT_EQ(load_be32(fake.block(), 69), 0x11223344u);
  EXPECT_EQ(load_be32(fake.block(), 73), 0x55667788u);
  const auto sent = fake.controller.requests(0xD8, 0x0A);
  ASSERT_EQ(sent.size(), 1u);
  // This form has no data stage: the sizes travel in CDB bytes 2..5 and 6..9, where the TV7101
  // sends them as eight data bytes.
  EXPECT_EQ(sent[0].direction, platform::Direction::None);
  EXPECT_EQ(load_be32(sent[0].cdb, 2), 0x11223344u);
  EXPECT_EQ(load_be32(sent[0].cdb, 6), 0x55667788u);
}

TEST(WriteCapacity, FailuresAndRefusals) {
  {  // The block cannot be read: nothing written anywhere.
    Fake fake(testing::kFwTv7122, 1);
    fake.controller.fail(0xD4);
    EXPECT_EQ(WriteCapacity(fake.handle, 1, 2, 0), 10u);
    EXPECT_TRUE(fake.memory_writes().empty());
  }
  {  // The block cannot be written: the memory is not written either.
    // The TV7126 also clears 0x108, so an empty list shows that even this clear waits for the
    // block to be written.
    Fake fake(testing::kFwTv7126, 1);
    fake.controller.fail(0xD3);
    EXPECT_EQ(WriteCapacity(fake.handle, 1, 2, 0), 24u);
    EXPECT_TRUE(fake.memory_writes().empty());
  }
  {  // The command fails.
    Fake fake(testing::kFwTv7101, 1);
    fake.controller.script->fail_request(1, 31);  // the command is the first request
    // The result is the writer's own code 41, not the platform error 31 injected above.
    EXPECT_EQ(WriteCapacity(fake.handle, 1, 2, 0), 41u);
  }
  // A controller of no family it serves, and a LUN without a record: nothing sent.
  for (const auto& [fw, lun] : {std::pair<uint32_t, uint8_t>{0x12340000, 0},
                                {testing::kFwTv7122, 3},
                                {testing::kFwTv7140ab, 0xFF}}) {
    // LUN 3 is the first past the records 0..2. The empty request list shows that the refusal
    // comes before the block is even read.
    Fake fake(fw, 1);
    EXPECT_EQ(WriteCapacity(fake.handle, 1, 2, lun), 3u);
    EXPECT_TRUE(fake.controller.script->requests().empty()) << std::hex << fw;
  }
}

TEST(ReadLunCount, ByFamily) {
  struct Case {
    uint32_t fw;
    uint8_t unit;
    uint8_t expected;
  };
  for (const Case c : {Case{testing::kFwTv7140ab, 16, 2}, Case{testing::kFwTv7122, 1, 2},
                       Case{testing::kFwTv7126, 1, 2}, Case{testing::kFwTv7140aa, 16, 1},
                       Case{testing::kFwTv7101, 1, 1}, Case{0x12340000, 1, 0}}) {
    Fake fake(c.fw, c.unit);
    // Every family gets the same count byte, yet the two families without LUN records must answer
    // 1 and the unknown word 0, so the byte counts only where records exist.
    fake.block()[59] = 2;
    EXPECT_EQ(ReadLunCount(fake.handle), c.expected) << std::hex << c.fw;
  }
  Fake fake(testing::kFwTv7122, 1);
  fake.controller.fail(0xD4);
  // A failed read gives 0, the same answer as an unknown controller.
  EXPECT_EQ(ReadLunCount(fake.handle), 0);
}

}  // namespace
}  // namespace ufdk::areas
