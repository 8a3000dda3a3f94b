// Safe removal of emulated devices: every letter goes, or three vetoed attempts.
#include "discovery/safe_removal.h"

#include <gtest/gtest.h>

#include <vector>

#include "discovery_fixture.h"
#include "platform/drive_table.h"
#include "platform/emulated/emulated_host.h"
#include "ufdk/ufdk.h"

namespace ufdk::testing {
namespace {

// Drives safe removal along two routes: through the export against the emulated host, where
// attached letters and recorded sleeps show the outcome, and through discovery::SafeRemove against
// a counting host that can lack the device or veto each eject. The emulated host is a shared
// instance whose sleep record outlives a test, so the fixture empties it first.
class SafeRemoval : public DiscoveryTest {
 protected:
  SafeRemoval() { platform::EmulatedHost::instance().clear_recorded_sleeps(); }
  static std::vector<uint32_t> waits() {
    return platform::EmulatedHost::instance().recorded_sleeps();
  }
};

// From either letter: the CD-ROM letter reaches the same device as the disk.
class SafeRemovalFrom : public SafeRemoval, public ::testing::WithParamInterface<char> {};

TEST_P(SafeRemovalFrom, RemovesEveryLetterOfTheDevice) {
  attach_example();
  // Drops any sleeps recorded while attaching, so the final check sees only those of the removal.
  platform::EmulatedHost::instance().clear_recorded_sleeps();
  EXPECT_EQ(UFDK_DoSafeRemove(GetParam()), 1);
  // One letter was passed but both F and G must go, while K, another device, stays.
  EXPECT_EQ(platform::DriveTable::instance().attached_letters(), std::vector<char>{'K'});
  EXPECT_EQ(UFDK_GetRelatedLetter('F'), 0);
  EXPECT_TRUE(waits().empty());
}

INSTANTIATE_TEST_SUITE_P(DiskOrCdrom, SafeRemovalFrom, ::testing::Values('F', 'G'));

TEST_F(SafeRemoval, AVetoedRemovalFailsAfterThreeAttemptsHalfASecondApart) {
  auto drive = attach_disk_and_cdrom('F', "SERIALFG");
  drive->set_eject_veto(true);
  platform::EmulatedHost::instance().clear_recorded_sleeps();
  EXPECT_EQ(UFDK_DoSafeRemove('F'), 0);
  // Three waits for three attempts: since a removal that succeeds at once records none, a wait
  // follows each veto, the last one included.
  EXPECT_EQ(waits(), (std::vector<uint32_t>{500, 500, 500}));
  EXPECT_EQ(platform::DriveTable::instance().attached_letters(), (std::vector<char>{'F', 'G'}));

  // The failed removal must leave the device usable, so a later one succeeds, here through its
  // other letter.
  drive->set_eject_veto(false);
  EXPECT_EQ(UFDK_DoSafeRemove('G'), 1);
  EXPECT_TRUE(platform::DriveTable::instance().attached_letters().empty());
}

TEST_F(SafeRemoval, ALetterWithoutADeviceAnswersZeroAtOnce) {
  EXPECT_EQ(UFDK_DoSafeRemove('Q'), 0);
  EXPECT_EQ(UFDK_DoSafeRemove('?'), 0);
  EXPECT_TRUE(waits().empty());
}

// A host that knows a device number for every letter and counts what the
// removal asks of it.
class CountingHost final : public platform::Host {
 public:
  struct Device final : platform::RemovableDevice {
    explicit Device(CountingHost& host) : host_(host) {}
    bool eject() override {
      ++host_.ejects;
      return false;  // vetoed
    }
    // The counts live in the host because the device object belongs to the caller and may be gone
    // when the test looks; the host must outlive it.
    CountingHost& host_;
  };
  std::unique_ptr<platform::PassThrough> open_volume(char, platform::OpenMode) override {
    return nullptr;
  }
  platform::DriveType drive_type(char) override { return platform::DriveType::Removable; }
  std::optional<std::string> volume_label(char) override { return std::nullopt; }
  bool set_volume_label(char, std::string_view) override { return false; }
  std::optional<std::string> volume_file_system(char) override { return std::nullopt; }
  // The same number for every letter, so a missing device can only show up in
  // find_removable_device.
  std::optional<uint32_t> storage_device_number(char) override { return 7; }
  std::unique_ptr<platform::RemovableDevice> find_removable_device(char) override {
    ++lookups;
    if (!present) return nullptr;
    return std::make_unique<Device>(*this);
  }
  void sleep_ms(uint32_t ms) override { sleeps.push_back(ms); }

  bool present = true;
  int lookups = 0;
  int ejects = 0;
  std::vector<uint32_t> sleeps;
};

TEST(SafeRemove, TheDeviceIsLookedUpOnceAndAMissingOneAnswersZeroAtOnce) {
  CountingHost missing;
  missing.present = false;
  EXPECT_EQ(discovery::SafeRemove('F', missing), 0u);
  EXPECT_EQ(missing.lookups, 1);
  EXPECT_TRUE(missing.sleeps.empty());

  CountingHost vetoing;
  EXPECT_EQ(discovery::SafeRemove('F', vetoing), 0u);
  EXPECT_EQ(vetoing.lookups, 1);
  // One lookup with three ejects means that the attempts share a single device object.
  EXPECT_EQ(vetoing.ejects, 3);
  EXPECT_EQ(vetoing.sleeps, (std::vector<uint32_t>{500, 500, 500}));
}

}  // namespace
}  // namespace ufdk::testing
