// The two area switches over a controller model that records every command:
// which memory bytes each family reads and writes around the switch command,
// in which order, and what a failed step changes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/process_state.h"
#include "areas/login.h"
#include "support/fake_controller.h"
#include "support/trace_capture.h"

namespace ufdk::testing {
namespace {

// Upper-case hex, zero-padded to at least `digits` places: hex(0x180, 4) gives 0180. The expected
// lists depend on this exact form.
std::string hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

// Memory reads and writes, LUN status, the switch and capacity requests, in
// the order they went out.
std::vector<std::string> sequence(const FakeController& c) {
  std::vector<std::string> out;
  for (const auto& r : c.script->requests()) {
    // The address is big-endian in CDB bytes 2 and 3, and a write carries its data byte in byte 4:
    // bytes 01 94 01 become "W 0194=01". A command that matches none of the tests below leaves no
    // entry.
    const unsigned address = load_be16(r.cdb, 2);
    if (r.cdb[0] == 0xC0) out.push_back("R " + hex(address, 4));
    if (r.cdb[0] == 0xC1) out.push_back("W " + hex(address, 4) + "=" + hex(r.cdb[4], 2));
    if (r.cdb[0] == 0xD8 && r.cdb[1] == 0x02) out.push_back("STATUS");
    if (r.cdb[0] == 0xD8 && r.cdb[1] == 0x04) out.push_back("SWITCH");
    if (r.cdb[0] == 0x25) out.push_back("CAP");
  }
  return out;
}

using Lines = std::vector<std::string>;

struct SwitchCase {
  const char* name;
  uint32_t fw;
  uint8_t lun;
  Lines login;
  Lines logout;
};

// Status byte 0x50 (bit 6 set) is written back as 0x10 before a login; the
// logout counter starts at 0xFFFFFFFF and wraps to 0.
Lines key_area_cleared() {
  // 32 one-byte writes, both ends included. A TV7122 logout expects them ahead of everything else,
  // so the key bytes are zeroed before the switch goes out.
  Lines out;
  for (unsigned a = 0x8010; a <= 0x802F; ++a) out.push_back("W " + hex(a, 4) + "=00");
  return out;
}
Lines joined(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Per-LUN addresses lie 14 bytes apart, so the LUN 1 rows mark 0x0173 and 0x0123 where LUN 0 has
// 0x0165 and 0x0115. Where a row clears a byte after the switch, it does so after the capacity
// request. The TV7126 logout touches no memory, and the TV7101 clears nothing afterwards.
const SwitchCase kCases[] = {
    {"tv7140aa",
     kFwTv7140aa,
     0,
     {"R 0180", "W 0194=01", "SWITCH", "CAP", "W 0162=00"},
     {"R 0180", "W 0194=01", "SWITCH", "CAP", "W 0162=00"}},
    {"tv7140ab",
     kFwTv7140ab,
     1,
     {"STATUS", "W 0166=10", "R 0150", "W 0173=01", "SWITCH", "CAP", "W 016F=00"},
     {"R 0150", "W 0173=01", "SWITCH", "CAP", "W 016F=00", "R 0150", "W 0168=00", "W 0169=00",
      "W 016A=00", "W 016B=00"}},
    {"tv7122",
     kFwTv7122,
     1,
     {"STATUS", "W 0116=10", "R 0100", "W 0123=01", "SWITCH", "CAP", "W 011F=00"},
     joined(key_area_cleared(), {"R 0100", "W 0123=01", "SWITCH", "CAP", "W 011F=00", "R 0100",
                                 "W 0118=00", "W 0119=00", "W 011A=00", "W 011B=00"})},
    {"tv7126",
     kFwTv7126,
     1,
     {"STATUS", "W 0116=10", "R 0100", "W 0123=01", "SWITCH", "CAP", "W 011F=00"},
     {"SWITCH", "CAP"}},
    {"tv7101",
     kFwTv7101,
     0,
     {"R 0050", "W 0062=01", "SWITCH", "CAP"},
     {"R 0050", "W 0062=01", "SWITCH", "CAP"}},
};

class EachFamily : public ::testing::TestWithParam<SwitchCase> {
 protected:
  // FWVersion() outlives a test, so it is set for each case; otherwise the switch would run with
  // the previous case's firmware. Both counter addresses are filled, whichever the family uses:
  // for LUN 1 they are 0x015A + 14 = 0x0168 and 0x010A + 14 = 0x0118.
  void SetUp() override {
    c.lunStatus[1] = GetParam().lun;
    c.lunStatus[2] = 0x50;
    for (int counter : {0x015A, 0x010A})
      c.put_be32(static_cast<uint16_t>(counter + 14 * GetParam().lun), 0xFFFFFFFF);
    FWVersion() = GetParam().fw;
  }
  FakeController c{GetParam().fw};
};

TEST_P(EachFamily, LoginPreparesMemoryAroundTheSwitch) {
  auto handle = c.handle();
  EXPECT_TRUE(areas::SwitchPublicPrivate(handle, GetParam().lun));
  EXPECT_EQ(sequence(c), GetParam().login);
}

// The controller is new for this test, so no login precedes the logout. Where a counter is kept,
// it is read after the switch, and 0xFFFFFFFF + 1 goes back as four zero bytes, one per write.
TEST_P(EachFamily, LogoutPreparesMemoryAroundTheSwitchAndCountsIt) {
  auto handle = c.handle();
  EXPECT_TRUE(areas::SwitchPrivatePublic(handle, GetParam().lun));
  EXPECT_EQ(sequence(c), GetParam().logout);
}

INSTANTIATE_TEST_SUITE_P(Families, EachFamily, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Switch, AnAreaNotShownThatExistsIsNeitherMarkedNorClearedButTheSwitchGoesOut) {
  FakeController c(kFwTv7140ab);
  FWVersion() = c.fw;
  c.memory[0x165] = 5;  // not-shown size of LUN 0: 5 sectors
  auto handle = c.handle();
  EXPECT_TRUE(areas::SwitchPublicPrivate(handle, 0));
  // The size byte is not zero, so the 01 mark is left out, and with it the clearing after the
  // switch.
  EXPECT_EQ(sequence(c), (Lines{"STATUS", "R 0150", "SWITCH", "CAP"}));
  c.script->clear();
  EXPECT_TRUE(areas::SwitchPrivatePublic(handle, 0));
  // No mark, no clearing and no counter update either.
  EXPECT_EQ(sequence(c), (Lines{"R 0150", "SWITCH", "CAP"}));
}

TEST(Switch, ACapacityThatStaysZeroIsPolledExactlyTenTimes) {
  FakeController c(kFwTv7122);
  FWVersion() = c.fw;
  c.visibleCapacity = 0;
  auto handle = c.handle();
  EXPECT_TRUE(areas::SwitchPublicPrivate(handle, 0));
  // Ten zero replies end the polling and the switch still returns true; where a capacity is
  // present, the sequences above show a single CAP.
  EXPECT_EQ(c.requests(0x25).size(), 10u);
  c.script->clear();
  EXPECT_TRUE(areas::SwitchPrivatePublic(handle, 0));
  EXPECT_EQ(c.requests(0x25).size(), 10u);
}

TEST(Switch, FailedMemoryStepsAreTracedAndTheSwitchStillGoesOut) {
  FakeController c(kFwTv7122);
  FWVersion() = c.fw;
  auto handle = c.handle();
  TraceCapture trace;
  c.fail(0xC0);
  EXPECT_TRUE(areas::SwitchPublicPrivate(handle, 0));
  // After the failed read, neither the mark nor the clearing is attempted.
  EXPECT_EQ(sequence(c), (Lines{"STATUS", "R 0100", "SWITCH", "CAP"}));
  EXPECT_TRUE(trace.contains("SwitchPublicPrivate: ReadMemory fail\n"));

  // The mark cannot be written: nothing is cleared after the switch.
  c.script->clear();
  c.fail(0xC1);
  EXPECT_TRUE(areas::SwitchPublicPrivate(handle, 0));
  EXPECT_EQ(sequence(c), (Lines{"STATUS", "R 0100", "W 0115=01", "SWITCH", "CAP"}));
  EXPECT_TRUE(trace.contains("SwitchPublicPrivate: WriteMemory fail\n"));

  c.script->clear();
  c.fail(0xC0);
  c.memory[0x115] = 0;
  EXPECT_TRUE(areas::SwitchPrivatePublic(handle, 0));
  EXPECT_TRUE(trace.contains("SwitchPrivatePublic: ReadMemory fail\n"));
  // What counts here is the switch itself: it goes out once although the read failed.
  EXPECT_EQ(c.requests(0xD8, 0x04).size(), 1u);
}

}  // namespace
}  // namespace ufdk::testing
