// The disk scan through its exports, over several emulated devices at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "discovery_fixture.h"
#include "support/trace_capture.h"
#include "ufdk/ufdk.h"

namespace ufdk::testing {
namespace {

// Runs the disk scan and the two letter exports over emulated drives, checking both the records
// returned and the trace lines written on the way. Output buffers are filled with this byte
// beforehand, so a test can tell what a call wrote from what it left alone. Failures are injected
// by opcode and occurrence, which ties those tests to the order in which the scan sends its
// commands. Loops over cases detach their drives at the end of each round, so the next round can
// use the letters again.
constexpr uint8_t kUntouched = 0xAB;

std::vector<UFDK_DiskInfo> untouched_records() {
  std::vector<UFDK_DiskInfo> records(25);
  std::memset(records.data(), kUntouched, records.size() * sizeof(UFDK_DiskInfo));
  return records;
}

// Only meaningful for bytes the expected output cannot contain; the ASCII letters and serials used
// here never equal 0xAB.
bool all_untouched(const void* bytes, size_t size) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  return std::all_of(p, p + size, [](uint8_t b) { return b == kUntouched; });
}

class Scan : public DiscoveryTest {};

TEST_F(Scan, NoSupportedDriveLeavesEveryOutputUntouched) {
  emu::CreateOptions unknown = options_for(emu::Family::TV7122);
  unknown.fwVersion = 0x12345678;  // no family
  attach('D', unknown);
  auto records = untouched_records();
  std::array<char, 25> letters{};
  letters.fill(static_cast<char>(kUntouched));
  // Any value but 0 would do: this is the one output that the scan does set, even when it finds
  // nothing.
  int32_t reserved = 7;

  EXPECT_EQ(UFDK_ScanSupportedDisk(records.data(), &reserved), 0u);
  EXPECT_EQ(reserved, 0);
  EXPECT_TRUE(all_untouched(records.data(), records.size() * sizeof(UFDK_DiskInfo)));
  EXPECT_EQ(UFDK_GetRemovalLetter(letters.data()), 0u);
  EXPECT_EQ(UFDK_GetCDROMLetter(letters.data()), 0u);
  EXPECT_TRUE(all_untouched(letters.data(), letters.size()));
}

TEST_F(Scan, TwoDevicesGiveRecordsInLetterOrderAndTheLetterExportsSplitThem) {
  attach_example();
  auto records = untouched_records();
  ASSERT_EQ(UFDK_ScanSupportedDisk(records.data(), nullptr), 3u);

  struct Expected {
    const char* path;
    const char* serial;
    uint8_t kind;
    uint8_t lun;
  };
  const Expected expected[] = {{"\\\\.\\F:", "SERIALFG", UFDK_DISK_REMOVABLE, 0},
                               {"\\\\.\\G:", "SERIALFG", UFDK_DISK_CDROM, 1},
                               {"\\\\.\\K:", "SERIALK", UFDK_DISK_REMOVABLE_PROTECTED, 0}};
  for (size_t i = 0; i < 3; ++i) {
    const UFDK_DiskInfo& r = records[i];
    SCOPED_TRACE(expected[i].path);
    EXPECT_STREQ(r.Path, expected[i].path);
    EXPECT_STREQ(r.Serial, expected[i].serial);
    EXPECT_EQ(r.DiskKind, expected[i].kind);
    EXPECT_EQ(r.LunIndex, expected[i].lun);
    // Nothing after either terminator is written.
    const size_t pathEnd = std::strlen(r.Path) + 1, serialEnd = std::strlen(r.Serial) + 1;
    EXPECT_TRUE(all_untouched(r.Path + pathEnd, sizeof r.Path - pathEnd));
    EXPECT_TRUE(all_untouched(r.Serial + serialEnd, sizeof r.Serial - serialEnd));
  }
  // 25 records less the 3 that were found leaves 22 that must be untouched.
  EXPECT_TRUE(all_untouched(&records[3], 22 * sizeof(UFDK_DiskInfo)));

  std::array<char, 25> letters{};
  letters.fill(static_cast<char>(kUntouched));
  ASSERT_EQ(UFDK_GetRemovalLetter(letters.data()), 2u);
  // The third character is still the fill byte, so the export writes two letters and no
  // terminator.
  EXPECT_EQ(std::string(letters.data(), 3), "FK\xAB");
  ASSERT_EQ(UFDK_GetCDROMLetter(letters.data()), 1u);
  // The buffer is reused without refilling: G replaces F, and the K left by the previous call
  // shows that only one byte was written.
  EXPECT_EQ(std::string(letters.data(), 3), "GK\xAB");
}

TEST_F(Scan, RefusesADriveWhoseBlockIdentityDiffersFromTheController) {
  // TV7122: the controller keeps VID and PID at memory 0x0080 + 20..23,
  // which the first memory read of the scan fetches.
  struct Case {
    const char* name;
    uint16_t blockVid, blockPid;
    std::vector<uint8_t> memoryIds;  // overlaid at offset 20 when given
    // Null for the two cases with a zero id in the block, which are refused with no CheckDeviceID
    // line at all.
    const char* errorLine;           // before the "not supported" line
  };
  const Case cases[] = {
      {"VID differs", 0x1235, 0x5678, {0x12, 0x34, 0x56, 0x78}, "CheckDeviceID: VID error\n"},
      {"PID differs", 0x1234, 0x5678, {0x12, 0x34, 0x56, 0x79}, "CheckDeviceID: PID error\n"},
      {"block VID 0", 0x0000, 0x5678, {}, nullptr},
      {"block PID 0", 0x1234, 0x0000, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::CreateOptions o = options_for(emu::Family::TV7122);
    o.vid = c.blockVid;
    o.pid = c.blockPid;
    auto drive = attach('D', o, std::string(c.name) + ".img");
    ASSERT_TRUE(drive);
    // A good drive at a later letter shows that refusing D does not end the scan.
    attach('E', options_for(emu::Family::TV7101), std::string(c.name) + "-ok.img");
    // Changes only the first answer to opcode 0xC0, from byte 20 on. In the first case it carries
    // VID 0x1234 against 0x1235 in the block; in the second PID 0x5679 against 0x5678.
    if (!c.memoryIds.empty()) drive->answer_nth_command_with(0xC0, 1, c.memoryIds, 20);

    TraceCapture trace;
    auto records = untouched_records();
    ASSERT_EQ(UFDK_ScanSupportedDisk(records.data(), nullptr), 1u);
    EXPECT_EQ(records[0].Path[4], 'E');

    std::vector<std::string> expected = {"Disk D is TV7122 or TV7105\n"};
    if (c.errorLine) expected.push_back(c.errorLine);
    expected.push_back("Disk D is not supported. VID and PID not match.\n");
    // Keeps just the lines about D, in order, so that E's lines do not matter while a missing,
    // extra or misplaced line about D still fails.
    std::vector<std::string> aboutD;
    for (const auto& line : trace.lines())
      if (line.find("Disk D") != std::string::npos || line.find("CheckDeviceID") == 0)
        aboutD.push_back(line);
    EXPECT_EQ(aboutD, expected);
    UFDK_DetachDrive('D');
    UFDK_DetachDrive('E');
  }
}

TEST_F(Scan, StepFailuresLeaveOneDriveOutOrItsSerialEmpty) {
  // TV7122 command order in the scan: CheckDeviceID's memory read, the USB 1
  // check's memory read and the block read (ReadSysInfo), the LUN status, the
  // serial number's memory read.
  struct Case {
    const char* name;
    uint8_t opcode;
    std::optional<uint8_t> subcode;
    uint32_t nth;
    const char* line;
    // False when the failing step drops the drive from the result, true when the drive is still
    // listed, with an empty serial.
    bool reported;
  };
  const Case cases[] = {
      {"CheckDeviceID memory", 0xC0, {}, 1, "CheckDeviceID: ReadMemory Fail\n", false},
      {"LUN status", 0xD8, 0x02, 1, "Disk D. Read LUNstatus fail\n", false},
      {"serial memory", 0xC0, {}, 3, "ReadSerialNumber: ReadMemory Fail\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto drive = attach('D', device(emu::Family::TV7122, "SND"), std::string(c.name) + ".img");
    ASSERT_TRUE(drive);
    // Counts per opcode, so 3 with 0xC0 lets the first two memory reads succeed and fails the one
    // for the serial number.
    drive->fail_nth_command(c.opcode, c.nth, c.subcode);
    TraceCapture trace;
    auto records = untouched_records();
    ASSERT_EQ(UFDK_ScanSupportedDisk(records.data(), nullptr), c.reported ? 1u : 0u);
    EXPECT_TRUE(trace.contains(c.line));
    if (c.reported) {
      EXPECT_STREQ(records[0].Serial, "");
      EXPECT_TRUE(trace.contains("Disk: D, SN:\n"));
    }
    UFDK_DetachDrive('D');
  }
}

TEST_F(Scan, AShownLunPastTheThreeRecordsLeavesTheDriveOut) {
  auto drive = attach('D', device(emu::Family::TV7122, "SND"));
  ASSERT_TRUE(drive);
  // Puts 3 into byte 1 of the first LUN status answer. The records are numbered 0 to 2, so the
  // command succeeds but its value is out of range, and the trace line is the same as for a failed
  // command.
  drive->answer_nth_command_with(0xD8, 1, {3}, 1, 0x02);
  TraceCapture trace;
  auto records = untouched_records();
  EXPECT_EQ(UFDK_ScanSupportedDisk(records.data(), nullptr), 0u);
  EXPECT_TRUE(trace.contains("Disk D. Read LUNstatus fail\n"));
}

TEST_F(Scan, SerialTextDropsLeadingZeroBytesAndHoldsTwentyFiveCharacters) {
  // The serial number's memory read is the scan's third memory read (after
  // CheckDeviceID's and the USB 1 check of the block read).
  std::vector<uint8_t> padded(5, 0);
  const std::string twenty = "ABCDEFGHIJ0123456789";
  // Five zero bytes and twenty characters make 25 bytes; the text must begin at the A and not come
  // out empty because of the leading zeros.
  padded.insert(padded.end(), twenty.begin(), twenty.end());
  auto zeros = attach('D', device(emu::Family::TV7122, "X"));
  zeros->answer_nth_command_with(0xC0, 3, padded, 2);
  const std::string full = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  attach('E', device(emu::Family::TV7126, full));

  auto records = untouched_records();
  ASSERT_EQ(UFDK_ScanSupportedDisk(records.data(), nullptr), 2u);
  EXPECT_EQ(std::string(records[0].Serial), twenty);
  EXPECT_EQ(std::string(records[1].Serial, 25), full);
  // All 25 characters are kept and the terminator follows at index 25, so the field needs at least
  // 26 bytes.
  EXPECT_EQ(records[1].Serial[25], '\0');
}

TEST_F(Scan, EveryFamilyIsNamedAndTellsWhatItsLetterShows) {
  struct Case {
    emu::Family family;
    bool writeProtect;
    const char* line;
    uint8_t kind;
  };
  const Case cases[] = {
      {emu::Family::TV7140AA, false, "Disk D is TV7140AA\n", UFDK_DISK_REMOVABLE},
      {emu::Family::TV7140AA, true, "Disk D is TV7140AA\n", UFDK_DISK_REMOVABLE_PROTECTED},
      {emu::Family::TV7140AB, true, "Disk D is TV7140AB\n", UFDK_DISK_REMOVABLE_PROTECTED},
      {emu::Family::TV7122, false, "Disk D is TV7122 or TV7105\n", UFDK_DISK_REMOVABLE},
      {emu::Family::TV7126, false, "Disk D is TV7126\n", UFDK_DISK_REMOVABLE},
      {emu::Family::TV7101, true, "Disk D is TV7101\n", UFDK_DISK_REMOVABLE_PROTECTED},
  };
  // Numbers the image files, since the trace line cannot name them apart: both TV7140AA cases
  // expect the same one.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    attach('D', device(c.family, "SN", 0, c.writeProtect), std::to_string(n++) + ".img");
    TraceCapture trace;
    auto records = untouched_records();
    ASSERT_EQ(UFDK_ScanSupportedDisk(records.data(), nullptr), 1u);
    EXPECT_EQ(records[0].DiskKind, c.kind);
    EXPECT_EQ(records[0].LunIndex, 0);
    EXPECT_TRUE(trace.contains(c.line));
    EXPECT_TRUE(trace.contains("Disk: D, SN:SN\n"));
    UFDK_DetachDrive('D');
  }
}

TEST_F(Scan, LettersAAndBAreNeverProbed) {
  attach('A', device(emu::Family::TV7122, "SNAB", 2048));  // shows at A and B
  attach('C', device(emu::Family::TV7101, "SNC"));
  TraceCapture trace;
  auto records = untouched_records();
  ASSERT_EQ(UFDK_ScanSupportedDisk(records.data(), nullptr), 1u);
  EXPECT_EQ(records[0].Path[4], 'C');
  // A count of 1 would also result if A and B were probed and then dropped; the absence of trace
  // lines about them rules that out.
  for (const auto& line : trace.lines()) {
    EXPECT_EQ(line.find("Disk A"), std::string::npos) << line;
    EXPECT_EQ(line.find("Disk B"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace ufdk::testing
