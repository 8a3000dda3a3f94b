// What the drive itself keeps, whatever this library does: the figures behind
// docs/security.md. On every family but the cipher-engine TV7122 one vendor
// read of the configuration gives the password in plain text, and one vendor
// command shows the private area without any password.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "controller/status.h"
#include "controller/ublock.h"
#include "protected_drive.h"
#include "transport/commands.h"
#include "ufdk/ufdk.h"

namespace ufdk::testing {
namespace {

struct EngineCase {
  emu::Family family;
  bool engine;
};

class DriveGuarantees : public ProtectedDrive, public ::testing::WithParamInterface<EngineCase> {};

TEST_P(DriveGuarantees, OneVendorReadAndOneVendorCommandAreAllAPlainDriveAsks) {
  const auto [family, engine] = GetParam();
  make(family, engine);
  const std::string password = "Tr0ub4dor";  // 9 characters: fits every 16-byte field
  const std::string kept = family == emu::Family::TV7140AA || family == emu::Family::TV7101
                               ? password.substr(0, 8)
                               : password;
  ASSERT_EQ(UFDK_ChangePassword("", kept.c_str(), "", 'E'), 1);
  drive_->write_flash(private_start(), std::vector<uint8_t>(512, 0xA5));

  auto handle = transport::OpenUsb('E');
  // One read of configuration sector 0 (a single ReadUBlockPage command).
  controller::UBlockBuffer sector{};
  ASSERT_TRUE(controller::ReadUBlock(handle, sector, controller::kMainSectorIndex));
  const bool inClear =
      std::search(sector.begin(), sector.end(), kept.begin(), kept.end()) != sector.end();
  const bool enciphered = family == emu::Family::TV7122 && engine;
  EXPECT_EQ(inClear, !enciphered);

  // No password is sent: the area switch alone.
  transport::ActivePrivateZone(handle);
  transport::WaitForMedium(handle);
  EXPECT_TRUE(controller::IsPrivateArea(handle));
}

INSTANTIATE_TEST_SUITE_P(
    FamiliesAndEngine, DriveGuarantees,
    ::testing::Values(EngineCase{emu::Family::TV7140AA, false},
                      EngineCase{emu::Family::TV7140AB, false},
                      EngineCase{emu::Family::TV7122, false}, EngineCase{emu::Family::TV7122, true},
                      EngineCase{emu::Family::TV7126, false}, EngineCase{emu::Family::TV7126, true},
                      EngineCase{emu::Family::TV7101, false}),
    [](const auto& p) {
      return std::string(emu::family_name(p.param.family)) + (p.param.engine ? "_Engine" : "");
    });

}  // namespace
}  // namespace ufdk::testing
