// Passwords and hints never reach a trace line, on any path: refusals,
// failed reads and writes, too-long texts, login and logout.
#include <gtest/gtest.h>

#include "support/private_area.h"
#include "support/trace_capture.h"
#include "support/virtual_drive_fixture.h"
#include "ufdk/ufdk.h"

namespace ufdk::testing {
namespace {

// The bool is the drive's cipher option, so the whole run happens once with the engine off and
// once with it on.
class Secrets : public VirtualDriveTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Secrets, NoTraceLineCarriesAPasswordOrAHint) {
  auto o = options_for(emu::Family::TV7122, 65536);
  o.cipher = GetParam();
  auto drive = attach('E', o);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(give_private_area('E', 8192));
  // In order: the password that gets set, a replacement that never takes effect, the hint, a wrong
  // attempt, and 17 characters, one more than the 16 a TV7122 password may have.
  const std::string secrets[] = {"Hunter2-Secret", "Second-Secret", "A-hint-to-hide", "wrongpass",
                                 "seventeen-chars-x"};
  TraceCapture trace;
  ASSERT_EQ(UFDK_ChangePassword("", secrets[0].c_str(), secrets[2].c_str(), 'E'), 1);
  EXPECT_EQ(UFDK_CheckPassword(secrets[3].c_str(), 'E'), 0);
  EXPECT_EQ(UFDK_CheckPassword(secrets[4].c_str(), 'E'), 0);
  EXPECT_EQ(UFDK_ChangePassword(secrets[3].c_str(), secrets[1].c_str(), secrets[2].c_str(), 'E'),
            0);
  EXPECT_EQ(UFDK_LoginPrivateArea('E', secrets[3].c_str()), 0);
  // The block write fails, so the first password stays in force and the login below still needs
  // secrets[0].
  drive->fail_nth_command(0xD3, 1);
  EXPECT_EQ(UFDK_ChangePassword(secrets[0].c_str(), secrets[1].c_str(), secrets[2].c_str(), 'E'),
            0);
  // The third memory write from here on fails, yet the login still returns 1.
  drive->fail_nth_command(0xC1, 3);
  EXPECT_EQ(UFDK_LoginPrivateArea('E', secrets[0].c_str()), 1);
  char hint[40] = {};
  EXPECT_EQ(UFDK_GetHints(hint, sizeof hint, 'E'), 1);
  drive->fail_nth_command(0xD4, 1);
  EXPECT_EQ(UFDK_GetHints(hint, sizeof hint, 'E'), 0);
  drive->fail_nth_command(0xC0, 1);
  EXPECT_EQ(UFDK_LogoutPrivateArea('E'), 1);

  const auto lines = trace.lines();
  // Without this an empty capture would pass, since the loop below would have nothing to check.
  EXPECT_GT(lines.size(), 5u);
  for (const auto& line : lines)
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(CipherEngine, Secrets, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "on" : "off"; });

}  // namespace
}  // namespace ufdk::testing
