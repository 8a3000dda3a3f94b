// USB identity and serial number over the controller model.
#include "discovery/identity.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/process_state.h"
#include "common/result_codes.h"
#include "controller/ublock_layout.h"
#include "support/fake_controller.h"
#include "support/trace_capture.h"

namespace ufdk::discovery {
namespace {

using controller::UBlockSector;

using Drive = testing::FamilyDrive;

// Exercises the identity functions below the exports, on a fake controller whose firmware number
// selects the chip family. Each test seeds the fake's ublock or memory, makes the call, and
// compares the result code and the raw bytes. Requests 0xD4 and 0xD3 carry the block's read and
// write: failing them yields kUBlockRead and kUBlockWrite, and counting the 0xD3 requests shows
// whether anything was written.
TEST(ReadSysInfo, VidAndPidAreLittleEndianInTheBlock) {
  Drive d(testing::kFwTv7140ab);
  d.block()[2] = 0x81;
  d.block()[3] = 0x13;
  d.block()[4] = 0x23;
  d.block()[5] = 0x01;
  uint32_t vidPid = 0;
  ASSERT_EQ(ReadSysInfo(d.handle, vidPid), kOk);
  // The VID goes in the upper half and the PID in the lower: bytes 81 13 give 0x1381, bytes 23 01
  // give 0x0123.
  EXPECT_EQ(vidPid, 0x13810123u);

  d.fake.fail(0xD4);
  // A marker value: a failed read must leave the caller's variable alone.
  vidPid = 7;
  EXPECT_EQ(ReadSysInfo(d.handle, vidPid), kUBlockRead);
  EXPECT_EQ(vidPid, 7u);
}

TEST(ReadSerialNumber, SourceByFamilyWithoutLeadingZeros) {
  struct Case {
    uint32_t fw;
    uint16_t memoryAt;  // 0: the block's SerialNumber at 18
  };
  for (const Case c :
       {Case{testing::kFwTv7140aa, 0x0100 + 29}, Case{testing::kFwTv7140ab, 0x0100 + 29},
        Case{testing::kFwTv7122, 0x0130 + 2}, Case{testing::kFwTv7126, 0x0130 + 2},
        Case{testing::kFwTv7101, 0}}) {
    Drive d(c.fw);
    // TV7101 takes its serial from the block, the other four families from controller memory at
    // their own address.
    uint8_t* source = c.memoryAt ? d.fake.memory.data() + c.memoryAt : d.block().data() + 18;
    std::memcpy(source + 5, "ABC", 3);  // five zeros, ABC, zeros
    source[20] = 'Z';                   // a zero run inside the text stays
    std::array<char, 26> serial{};
    serial.fill('#');
    size_t length = 0;
    ASSERT_EQ(ReadSerialNumber(d.handle, std::span(serial).first<25>(), &length), kOk);
    // Of the 25 source bytes the five leading zeros are dropped, leaving 20: ABC, twelve zeros, Z
    // and the four zeros after it. Trailing zeros count towards the length.
    EXPECT_EQ(length, 20u) << std::hex << c.fw;
    EXPECT_EQ(std::string(serial.data(), 20),
              std::string("ABC") + std::string(12, '\0') + "Z" + std::string(4, '\0'));
    EXPECT_EQ(serial[20], '#');  // nothing past the text, no terminator
  }
}

TEST(ReadSerialNumber, AllZeroWritesNothingAndFailuresReport) {
  Drive d(testing::kFwTv7122);
  std::array<char, 25> serial{};
  serial.fill('#');
  // An all-zero serial is a success with no text, so the buffer keeps its fill. The length
  // argument may be left out.
  ASSERT_EQ(ReadSerialNumber(d.handle, serial), kOk);
  EXPECT_EQ(serial[0], '#');

  testing::TraceCapture trace;
  d.fake.unreadableMemory.insert(0x0130);
  EXPECT_EQ(ReadSerialNumber(d.handle, serial), kUBlockRead);
  EXPECT_TRUE(trace.contains("ReadSerialNumber: ReadMemory Fail\n"));

  // Here the serial comes from the block, so the failure arises in the 0xD4 request and leaves the
  // block reader's trace line, and no other.
  Drive tv7101(testing::kFwTv7101);
  tv7101.fake.fail(0xD4);
  trace.clear();
  EXPECT_EQ(ReadSerialNumber(tv7101.handle, serial), kUBlockRead);
  EXPECT_EQ(trace.lines(), std::vector<std::string>{"ReadUBlock: SPTD fail, code:31\n"});

  Drive unknown(0x12340000);
  EXPECT_EQ(ReadSerialNumber(unknown.handle, serial), kUnknownChip);
}

TEST(WriteSerialNumber, FamilyFieldZeroPadded) {
  Drive ab(testing::kFwTv7140ab);
  // The non-zero fill shows the exact extent of the write: bytes 34 to 58 change, while 59 and the
  // other families' serial offset, 18, keep 0xEE.
  ab.block().fill(0xEE);
  ASSERT_EQ(WriteSerialNumber(ab.handle, "SN01"), kOk);
  EXPECT_EQ(std::memcmp(ab.block().data() + 34, "SN01", 4), 0);
  for (size_t i = 38; i <= 58; ++i) EXPECT_EQ(ab.block()[i], 0) << i;
  EXPECT_EQ(ab.block()[59], 0xEE);
  EXPECT_EQ(ab.block()[18], 0xEE);

  Drive tv7101(testing::kFwTv7101);
  ASSERT_EQ(WriteSerialNumber(tv7101.handle, std::string(30, 'x')), kOk);
  EXPECT_EQ(tv7101.block()[42], 'x');  // at most 25 bytes
  EXPECT_EQ(tv7101.block()[43], 0);

  Drive unknown(0x12340000);
  // The unit is set by hand to match ublock[1], which the test fills and inspects.
  UBlockUnit() = 1;
  unknown.fake.ublock[1].fill(0x42);
  ASSERT_EQ(WriteSerialNumber(unknown.handle, "SN"), kOk);  // written back unchanged
  // Unlike reading, writing to an unknown chip reports success: the block still goes out once,
  // with no field changed.
  EXPECT_EQ(unknown.fake.requests(0xD3).size(), 1u);
  EXPECT_EQ(unknown.fake.ublock[1][18], 0x42);

  Drive failing(testing::kFwTv7122);
  // The block is read before it is written back. With the write failing, the read has already
  // succeeded and the code is kUBlockWrite; once the read fails too, it is reported first.
  failing.fake.fail(0xD3);
  EXPECT_EQ(WriteSerialNumber(failing.handle, "SN"), kUBlockWrite);
  failing.fake.fail(0xD4);
  EXPECT_EQ(WriteSerialNumber(failing.handle, "SN"), kUBlockRead);
}

TEST(ParseIdText, HexDigitsOnly) {
  std::optional<uint16_t> value;
  ASSERT_TRUE(ParseIdText("1a2B", value));
  EXPECT_EQ(value, 0x1A2B);
  std::optional<uint16_t> bad;
  EXPECT_FALSE(ParseIdText("12G4", bad));
  std::optional<uint16_t> empty;
  ASSERT_TRUE(ParseIdText("", empty));
  // Empty text parses successfully but gives no value, which is distinct from a parsed zero.
  EXPECT_FALSE(empty);
  std::optional<uint16_t> wide;
  ASSERT_TRUE(ParseIdText("12345", wide));  // the low 16 bits are kept
  EXPECT_EQ(wide, 0x2345);
}

TEST(UpdateSysInfo, RewritesTheIdentityFields) {
  Drive d(testing::kFwTv7122);
  std::memcpy(d.block().data() + 18, "0123456789012345678901234", 25);
  IdentityUpdate u;
  u.vid = 0x1A2B;
  u.pid = 0x0123;
  u.vendor = "VEND";
  u.product = "Product16chars!!";
  u.revision = "1.2";
  u.serial = "ABCDEFGHIJKLMNOPQRSTUVWX";
  ASSERT_TRUE(UpdateSysInfo(d.handle, u));
  const auto& b = d.block();
  EXPECT_EQ(b[2], 0x2B);
  EXPECT_EQ(b[3], 0x1A);
  EXPECT_EQ(b[4], 0x23);
  EXPECT_EQ(b[5], 0x01);
  // The explicit length of 8 keeps the four NULs in the expected string; built from the literal
  // alone it would end after VEND.
  EXPECT_EQ(std::string(b.begin() + 6, b.begin() + 14), std::string("VEND\0\0\0\0", 8));
  EXPECT_EQ(std::string(b.begin() + 14, b.begin() + 18), "1.20");
  // A serial text holds at most 24 characters while the field has 25 bytes, so the last byte, 4,
  // survives from the old serial.
  EXPECT_EQ(std::string(b.begin() + 18, b.begin() + 43), "ABCDEFGHIJKLMNOPQRSTUVWX4");
  EXPECT_EQ(std::string(b.begin() + 43, b.begin() + 59), "Product16chars!!");
}

TEST(UpdateSysInfo, EmptyFieldsKeepTheBlockAndLongTextsRefuse) {
  Drive d(testing::kFwTv7126);
  // A non-zero fill, so a field cleared by mistake would differ from before.
  d.block().fill(0x33);
  const auto before = d.block();
  ASSERT_TRUE(UpdateSysInfo(d.handle, IdentityUpdate{}));
  EXPECT_EQ(d.block(), before);

  IdentityUpdate tooLong;
  // Paired with a valid VID to check that one overlong text refuses the whole update, not just its
  // own field.
  tooLong.vid = 0x1234;
  tooLong.product = "seventeen chars!!";
  EXPECT_FALSE(UpdateSysInfo(d.handle, tooLong));
  // Each text is one character over its limit: 9 for the vendor, 5 for the revision, 25 for the
  // serial.
  for (auto [field, limit] : {std::pair{&IdentityUpdate::vendor, 8},
                              {&IdentityUpdate::revision, 4},
                              {&IdentityUpdate::serial, 24}}) {
    IdentityUpdate u;
    const std::string text(static_cast<size_t>(limit) + 1, 'v');
    u.*field = text;
    EXPECT_FALSE(UpdateSysInfo(d.handle, u));
  }
  EXPECT_EQ(d.block(), before);
  EXPECT_EQ(d.fake.requests(0xD3).size(), 1u);  // only the first, empty update wrote
}

TEST(UpdateSysInfo, RefusesTheTv7140LayoutsWithoutTouchingTheirBlocks) {
  for (uint32_t fw : {testing::kFwTv7140aa, testing::kFwTv7140ab}) {
    Drive d(fw);
    // Byte 43 is where the TV7122 layout keeps its product text, so applying that layout here
    // would overwrite these bytes with NEWPRODUCT.
    std::memcpy(d.block().data() + 43, "secret", 6);  // AA: the short password
    IdentityUpdate u;
    u.product = "NEWPRODUCT";
    u.serial = "S1";
    EXPECT_FALSE(UpdateSysInfo(d.handle, u));
    EXPECT_TRUE(d.fake.requests(0xD3).empty());
    EXPECT_EQ(std::memcmp(d.block().data() + 43, "secret", 6), 0);
  }
}

}  // namespace
}  // namespace ufdk::discovery
