#include "transport/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "common/byte_order.h"
#include "common/process_state.h"
#include "support/scripted_transport.h"
#include "support/trace_capture.h"

namespace ufdk::transport {
namespace {

using testing::answer_bytes;
using testing::answer_failure;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Script;

class CommandTest : public ::testing::Test {
 protected:
  // FWVersion() returns a reference to state that outlives a test, so without this reset a version
  // set by one test would steer the commands of the next.
  void SetUp() override { FWVersion() = 0x28060300; }
  // Uses EXPECT because the ASSERT macros cannot appear in a function that returns a value. The
  // count catches a command that sends more than one request.
  const testing::RecordedRequest& only_request() {
    EXPECT_EQ(script->requests().size(), 1u);
    return script->requests().front();
  }
  // Must stay declared before handle, whose initializer uses it; members are initialized in
  // declaration order.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  DeviceHandle handle = testing::scripted_handle(script);
  std::array<uint8_t, 512> sector{};
};

// One row of the command table. send adapts functions with different signatures to one bool call,
// and cdb is matched against the whole recorded command, so stray bytes after the listed ones fail
// as well.
struct SingleCommandCase {
  const char* name;
  std::function<bool(DeviceHandle&, std::span<uint8_t, 512>)> send;
  Cdb cdb;
  Direction direction;
  uint32_t length;
  uint32_t timeout;
};

class SingleCommand : public CommandTest,
                      public ::testing::WithParamInterface<SingleCommandCase> {};

TEST_P(SingleCommand, SendsItsCdbDirectionLengthAndTimeout) {
  const SingleCommandCase& c = GetParam();
  EXPECT_TRUE(c.send(handle, sector));
  const auto& request = only_request();
  EXPECT_THAT(request.cdb, ElementsAreArray(c.cdb));
  EXPECT_EQ(request.direction, c.direction);
  EXPECT_EQ(request.length, c.length);
  EXPECT_EQ(request.timeoutSeconds, c.timeout);
}

// Directions are named from the host's side: In brings data from the device, Out sends data to it,
// None has no data phase.
const Direction In = Direction::FromDevice;
const Direction Out = Direction::ToDevice;
const Direction None = Direction::None;

INSTANTIATE_TEST_SUITE_P(
    CommandTable, SingleCommand,
    ::testing::Values(
        SingleCommandCase{"ReadFWVersion",
                          [](auto& h, auto) { return ReadFWVersion(h) == 0 || true; },
                          {0xCA},
                          In,
                          512,
                          2},
        SingleCommandCase{"ReadUBlock",
                          [](auto& h, auto s) { return ReadUBlockPage(h, s, 16); },
                          {0xD4, 0, 0, 0, 0, 16},
                          In,
                          512,
                          2},
        SingleCommandCase{"WriteUBlock",
                          [](auto& h, auto s) { return WriteUBlockPage(h, s, 2); },
                          {0xD3, 0, 0, 0, 0, 2},
                          Out,
                          512,
                          2},
        SingleCommandCase{"ReadMemory",
                          [](auto& h, auto s) { return ReadMemory(h, 0x8000, s); },
                          {0xC0, 0, 0x80, 0x00},
                          In,
                          512,
                          6},
        SingleCommandCase{"WriteMemory",
                          [](auto& h, auto) { return WriteMemory(h, 0x01C5, 0x5A); },
                          {0xC1, 0, 0x01, 0xC5, 0x5A},
                          None,
                          0,
                          2},
        SingleCommandCase{"ReadHeader",
                          [](auto& h, auto s) { return ReadHeader(h, 0x01020304, s); },
                          {0xCE, 0, 0x01, 0x02, 0x03, 0x04},
                          In,
                          512,
                          6},
        SingleCommandCase{"EraseAbs",
                          [](auto& h, auto) { return EraseAbs(h, 0x0102, 3, 8); },
                          {0xC5, 8, 0, 0, 0x01, 0x02, 3},
                          None,
                          0,
                          2},
        SingleCommandCase{"ReadLUNStatus",
                          [](auto& h, auto s) { return ReadLUNStatus(h, s); },
                          {0xD8, 0x02},
                          In,
                          512,
                          2},
        SingleCommandCase{"ActivePrivateZone",
                          [](auto& h, auto) { return ActivePrivateZone(h); },
                          {0xD8, 0x04},
                          None,
                          0,
                          2},
        SingleCommandCase{
            "ReplugUSB", [](auto& h, auto) { return ReplugUSB(h); }, {0xD8, 0x0F}, None, 0, 2},
        SingleCommandCase{"USBDriveRefresh",
                          [](auto& h, auto) { return USBDriveRefresh(h); },
                          {0xD8, 0x0B},
                          None,
                          0,
                          2},
        SingleCommandCase{"WriteProtect",
                          [](auto& h, auto) { return _SCSI_VENDOR_WriteProtect_0xD8_0x0D(h, 1); },
                          {0xD8, 0x0D, 1},
                          None,
                          0,
                          2},
        SingleCommandCase{"StartStopUnit",
                          [](auto& h, auto) { return _SCSI_StartStopUnit_0x1B(h, 1); },
                          {0x1B, 0, 0, 0, 1},
                          None,
                          0,
                          2},
        SingleCommandCase{"SynchronizeCache",
                          [](auto& h, auto) { return SynchronizeCache(h); },
                          {0x35},
                          None,
                          0,
                          30},
        SingleCommandCase{"ReadVisibleCapacity",
                          [](auto& h, auto) { return ReadVisibleCapacity(h) == 1; },
                          {0x25},
                          In,
                          8,
                          2},
        SingleCommandCase{"ReadAbs",
                          [](auto& h, auto s) { return ReadAbs(h, s, 0x00000100, 1); },
                          {0xC4, 0, 0, 0, 0x01, 0x00, 0, 0, 1},
                          In,
                          512,
                          5},
        SingleCommandCase{"WriteAbs",
                          [](auto& h, auto s) { return WriteAbs(h, s, 0x00000100, 1); },
                          {0xC3, 0, 0, 0, 0x01, 0x00, 0x07, 0, 1},
                          Out,
                          512,
                          5},
        SingleCommandCase{"USBReadData",
                          [](auto& h, auto s) { return USBReadData(h, s, 7, 1); },
                          {0xD8, 0x07, 0, 0, 0, 7, 0, 0, 1},
                          In,
                          512,
                          5},
        SingleCommandCase{"USBWriteData",
                          [](auto& h, auto s) { return USBWriteData(h, s, 7, 1); },
                          {0xD8, 0x08, 0, 0, 0, 7, 0, 0, 1},
                          Out,
                          512,
                          5}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The capacity answer holds the last block number, 0x00000FFF, followed by the block length,
// 0x200. The function returns the number of blocks, so 0xFFF becomes 0x1000.
TEST_F(CommandTest, DecodedValuesAreBigEndian) {
  script->on(0xCA, answer_bytes({0x16, 0x03, 0x08, 0x01}));
  script->on(0x25, answer_bytes({0x00, 0x00, 0x0F, 0xFF, 0x00, 0x00, 0x02, 0x00}));
  EXPECT_EQ(ReadFWVersion(handle), 0x16030801u);
  EXPECT_EQ(ReadVisibleCapacity(handle), 0x1000u);
}

TEST_F(CommandTest, FailedCommandsTraceTheirLineAndAnswerZero) {
  testing::TraceCapture trace;
  script->on(0xCA, answer_failure(31));
  script->on(0x25, answer_failure(5));
  script->on(0xD8, 0x0D, answer_failure(21));
  EXPECT_EQ(ReadFWVersion(handle), 0u);
  EXPECT_EQ(ReadVisibleCapacity(handle), 0u);
  EXPECT_FALSE(_SCSI_VENDOR_WriteProtect_0xD8_0x0D(handle, 0));
  EXPECT_THAT(
      trace.lines(),
      ElementsAre("ReadFWVersion: SPTD fail, code:31\n", "ReadVisibleCapacity: SPTD fail, code:5\n",
                  "_SCSI_VENDOR_WriteProtect_0xD8_0x0D: SPTD fail, code:21\n"));
}

// 300 sectors go out as 128 + 128 + 44, and each address advances by the sectors already sent:
// 1000, 1128, 1256. A full chunk is 128 * 512 = 65536 bytes.
TEST_F(CommandTest, ChunkedTransferSplitsAt128Sectors) {
  std::vector<uint8_t> buffer(300 * 512);
  EXPECT_TRUE(ReadAbs(handle, buffer, 1000, 300));
  ASSERT_EQ(script->requests().size(), 3u);
  const uint32_t expectedAddress[] = {1000, 1128, 1256};
  const uint8_t expectedCount[] = {128, 128, 44};
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = script->requests()[i];
    EXPECT_EQ(load_be32(r.cdb, 2), expectedAddress[i]);
    EXPECT_EQ(r.cdb[8], expectedCount[i]);
    EXPECT_EQ(r.length, expectedCount[i] * 512u);
  }
}

// The second chunk starts at 10 + 128 = 138, the address the trace line must give along with that
// chunk's count rather than the full 300. The third chunk is never sent. Byte 0 keeps the 1 filled
// in by the first call, while byte 65536, the start of the failed chunk, keeps its initial 0.
TEST_F(CommandTest, ChunkedTransferStopsAtTheFirstFailureKeepingEarlierData) {
  testing::TraceCapture trace;
  int call = 0;
  script->on(0xD8, 0x07, [&call](const testing::RecordedRequest&, std::span<uint8_t> data) {
    ++call;
    if (call == 2) return PassThroughStatus{false, 23};
    std::fill(data.begin(), data.end(), static_cast<uint8_t>(call));
    return PassThroughStatus{true, 0};
  });
  std::vector<uint8_t> buffer(300 * 512);
  EXPECT_FALSE(USBReadData(handle, buffer, 10, 300));
  EXPECT_EQ(script->requests().size(), 2u);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[128 * 512], 0);
  EXPECT_THAT(trace.lines(),
              ElementsAre("USBReadData: SPTD fail, code:23, dwAddr:138, dwCount:128\n"));
}

// A zero count is a success even with an empty buffer, so callers need no check of their own
// before a transfer that may be empty.
TEST_F(CommandTest, ZeroCountSendsNothing) {
  std::vector<uint8_t> none;
  EXPECT_TRUE(USBReadData(handle, none, 5, 0));
  EXPECT_TRUE(USBWriteData(handle, none, 5, 0));
  EXPECT_TRUE(script->requests().empty());
}

// The sub fields are byte 1 of the command: a subcommand after 0xD8, but plain 0 for the standard
// 0x28 and 0x2A.
struct DataOpcodeCase {
  uint32_t fw;
  uint8_t readOpcode, readSub, writeOpcode, writeSub;
};

class DataOpcodes : public CommandTest, public ::testing::WithParamInterface<DataOpcodeCase> {};

TEST_P(DataOpcodes, ChipAaUsesTheStandardCommands) {
  FWVersion() = GetParam().fw;
  EXPECT_TRUE(USBReadData(handle, sector, 0, 1));
  EXPECT_TRUE(USBWriteData(handle, sector, 0, 1));
  ASSERT_EQ(script->requests().size(), 2u);
  EXPECT_EQ(script->requests()[0].cdb[0], GetParam().readOpcode);
  EXPECT_EQ(script->requests()[0].cdb[1], GetParam().readSub);
  EXPECT_EQ(script->requests()[1].cdb[0], GetParam().writeOpcode);
  EXPECT_EQ(script->requests()[1].cdb[1], GetParam().writeSub);
}

// Neighbouring versions pin the choice down: 0x16031109 shares its upper half with the first two
// rows and 0x17030801 its lower half with the first, yet both keep the 0xD8 commands.
INSTANTIATE_TEST_SUITE_P(ByController, DataOpcodes,
                         ::testing::Values(DataOpcodeCase{0x16030801, 0x28, 0x00, 0x2A, 0x00},
                                           DataOpcodeCase{0x16030000, 0x28, 0x00, 0x2A, 0x00},
                                           DataOpcodeCase{0x16031109, 0xD8, 0x07, 0xD8, 0x08},
                                           DataOpcodeCase{0x28060300, 0xD8, 0x07, 0xD8, 0x08},
                                           DataOpcodeCase{0x17030801, 0xD8, 0x07, 0xD8, 0x08}));

TEST_F(CommandTest, ReloadOnFirmware28060200LoadsTheRoutineThenClosesAndWaits) {
  FWVersion() = 0x28060200;
  script->on(0xD8, 0x10, answer_failure(1));
  testing::TraceCapture trace;
  EXPECT_FALSE(ReloadUBlock(handle));
  EXPECT_FALSE(handle.valid());
  EXPECT_THAT(trace.lines(), ElementsAre("ReloadUBlock: SPTD fail, code:1\n"));

  std::vector<std::pair<uint16_t, uint8_t>> writes;
  for (const auto& r : script->requests())
    if (r.cdb[0] == 0xC1) writes.emplace_back(load_be16(r.cdb, 2), r.cdb[4]);
  ASSERT_EQ(writes.size(), 80u + 1 + 25 + 5);
  for (uint16_t i = 0; i < 80; ++i)
    EXPECT_EQ(writes[i], std::make_pair(uint16_t(0x9000 + i), uint8_t{0xFF}));
  EXPECT_EQ(writes[80], std::make_pair(uint16_t{0x9050}, uint8_t{0x5A}));
  EXPECT_EQ(writes[81], std::make_pair(uint16_t{0xFF50}, uint8_t{0x90}));
  EXPECT_EQ(writes[105], std::make_pair(uint16_t{0xFF68}, uint8_t{0x5C}));
  EXPECT_EQ(writes[106], std::make_pair(uint16_t{0x9050}, uint8_t{0xA5}));
  EXPECT_EQ(writes[110], std::make_pair(uint16_t{0x9000}, uint8_t{0x3F}));
  const auto& reload = script->requests().back();
  EXPECT_THAT(reload.cdb, ElementsAre(0xD8, 0x10, 0x20, 0, 0, 0, 0, 0, 0, 0));
}

// Success closes the handle just as failure does. The request count is taken before the later
// ReadFWVersion call on the closed handle.
TEST_F(CommandTest, ReloadOnOtherFirmwareSendsOnlyTheReload) {
  FWVersion() = 0x28060300;
  EXPECT_TRUE(ReloadUBlock(handle));
  EXPECT_EQ(script->requests().size(), 1u);
  EXPECT_FALSE(handle.valid());
  // A closed handle refuses everything, so a caller cannot reuse it by mistake.
  EXPECT_EQ(ReadFWVersion(handle), 0u);
}

// The version decides where the two values travel: in command bytes 2 to 9 with no data phase, or
// as eight big-endian data bytes behind a command whose remaining bytes are zero. Requests pile up
// in one script, so each form is read at its own index.
TEST_F(CommandTest, CapacityCommandForms) {
  FWVersion() = 0x16030801;
  EXPECT_TRUE(SendWriteCapacity(handle, 0x01020304, 0x05060708));
  EXPECT_THAT(script->requests()[0].cdb, ElementsAre(0xD8, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8));
  EXPECT_EQ(script->requests()[0].direction, Direction::None);

  FWVersion() = 0x05020000;
  EXPECT_TRUE(SendWriteCapacity(handle, 0x01020304, 0x05060708));
  const auto& r = script->requests()[1];
  EXPECT_THAT(r.cdb, ElementsAre(0xD8, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(r.direction, Direction::ToDevice);
  EXPECT_THAT(r.dataOut, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));

  // This version supports neither form: the call returns false and the count stays at 2, showing
  // that nothing reached the device.
  FWVersion() = 0x28060300;
  EXPECT_FALSE(SendWriteCapacity(handle, 1, 2));
  EXPECT_EQ(script->requests().size(), 2u);
}

}  // namespace
}  // namespace ufdk::transport
