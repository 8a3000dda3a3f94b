// The surface check on virtual drives: sound drives pass, flash that wraps
// and bad or changed sectors fail with their reasons, progress runs from 0
// to the total and cancels.
#include "provision/surface.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/failure_cause.h"
#include "support/private_area.h"
#include "support/virtual_drive_fixture.h"

namespace ufdk::provision {
namespace {

using emu::Family;

constexpr uint32_t kSectors = 32768;  // 16 MiB of flash
// The 2 MiB at the end of the public area that a private part takes. Its size fixes the last
// private sector at 4095, which the private bad-sector test relies on.
constexpr uint32_t kPrivateSectors = 4096;

// Records each progress report as a (done, total) pair. The function from sink() holds a pointer
// to this object, so the object must stay in place until the check has returned.
struct Progress {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  std::function<bool(uint64_t, uint64_t)> sink(std::optional<size_t> cancelAt = {}) {
    return [this, cancelAt](uint64_t done, uint64_t total) {
      calls.emplace_back(done, total);
      // The call is stored before the answer is chosen, so the refused call is recorded too. With
      // cancelAt 0 the first call gets false; with 5, calls one to five get true and the sixth
      // gets false. Without cancelAt the answer is true each time.
      return !cancelAt || calls.size() <= *cancelAt;
    };
  }
};

// Drives go to letter E because check() passes that letter to CheckSurface. A drive() result can
// be null when attaching fails, so the tests assert it before use.
class SurfaceTest : public ufdk::testing::VirtualDriveTest {
 protected:
  // A drive at E; with a private part of kPrivateSectors when asked.
  std::shared_ptr<emu::VirtualDrive> drive(Family family, bool withPrivate, bool cipher = false) {
    auto o = options_for(family, kSectors);
    o.cipher = cipher;
    auto d = attach('E', o);
    if (d && withPrivate) {
      EXPECT_TRUE(ufdk::testing::give_private_area('E', kPrivateSectors));
    }
    return d;
  }
  // Flash sector where the first LUN that is not a CD-ROM begins. Tests add it to area-relative
  // sector numbers to place faults or read flash.
  static uint32_t public_start(const emu::VirtualDrive& d) {
    for (const auto& lun : d.luns())
      if (!lun.cdrom) return lun.start;
    return 0;
  }
  // Read after drive() has carved out a private part, this is the reduced public size, so start
  // plus this value is the first private sector.
  static uint32_t public_sectors(const emu::VirtualDrive& d) {
    for (const auto& lun : d.luns())
      if (!lun.cdrom) return lun.publicSectors;
    return 0;
  }
  static SurfaceOutcome check(SurfaceMode mode, Progress* progress = nullptr) {
    // Clears the failure noted earlier, so that noted_failure() after the call speaks for this
    // check alone.
    clear_failure();
    return CheckSurface('E', mode, 7, progress ? progress->sink() : nullptr);
  }
};

// The cipher branch of the test reads the first sector after the public area as private, so a case
// that sets cipher must set withPrivate as well.
struct SoundCase {
  Family family;
  bool withPrivate;
  bool cipher;
};

TEST_F(SurfaceTest, SoundDrivesPassWithProgressFromZeroToTheTotal) {
  const SoundCase cases[] = {{Family::TV7122, false, false},
                             {Family::TV7122, true, true},
                             {Family::TV7140AA, true, false},
                             {Family::TV7126, true, false},
                             {Family::TV7101, false, false}};
  for (const auto& c : cases) {
    for (const SurfaceMode mode : {SurfaceMode::Sample, SurfaceMode::Full}) {
      SCOPED_TRACE(std::string(emu::family_name(c.family)) + (c.withPrivate ? " private" : "") +
                   (mode == SurfaceMode::Full ? " full" : " sample"));
      // Each round needs a new image at the same letter and file name: the old drive is detached
      // before its file is removed. In the first round there is nothing to detach or remove, and
      // neither result is looked at.
      UFDK_DetachDrive('E');
      std::filesystem::remove(temp_.file("E.img"));
      auto d = drive(c.family, c.withPrivate, c.cipher);
      ASSERT_TRUE(d);
      Progress progress;
      const SurfaceOutcome out = check(mode, &progress);
      EXPECT_TRUE(out.passed) << out.reason;
      EXPECT_EQ(out.reason, "");
      const uint64_t areaSectors = public_sectors(*d) + (c.withPrivate ? kPrivateSectors : 0);
      if (mode == SurfaceMode::Full) {
        EXPECT_EQ(out.sectorsChecked, areaSectors);
      } else {
        EXPECT_GE(out.sectorsChecked, 4096u) << "at least the first and last MiB";
      }

      // Fatal, because front() and back() below need entries.
      ASSERT_GE(progress.calls.size(), 2u);
      EXPECT_EQ(progress.calls.front().first, 0u);
      const uint64_t total = progress.calls.front().second;
      // Progress counts bytes, once for the write and once for the read: 4096 checked sectors make
      // 4096 * 512 * 2 = 4194304.
      EXPECT_EQ(total, out.sectorsChecked * 512 * 2) << "every sector written and read";
      // Reports may repeat a value but not go back, and the total announced first has to hold to
      // the end.
      for (size_t i = 1; i < progress.calls.size(); ++i) {
        EXPECT_GE(progress.calls[i].first, progress.calls[i - 1].first);
        EXPECT_EQ(progress.calls[i].second, total);
      }
      EXPECT_EQ(progress.calls.back().first, total);

      // The private part went through the engine: the flash holds it enciphered.
      if (c.cipher) {
        const uint32_t privateStart = public_start(*d) + public_sectors(*d);
        const auto stored = d->read_flash(privateStart, 1);
        // The public sector is the control: it shows that the check's pattern is still in flash
        // and readable there, so its absence from the private sector points to enciphering.
        const auto plain = d->read_flash(public_start(*d), 1);
        ASSERT_EQ(stored.size(), 512u);
        EXPECT_EQ(std::string(plain.begin(), plain.begin() + 8), "UFDKSURF");
        EXPECT_NE(std::string(stored.begin(), stored.begin() + 8), "UFDKSURF");
      }
    }
  }
}

TEST_F(SurfaceTest, WrappedFlashHoldsOnlyWhatComesBeforeTheFirstAlias) {
  struct WrapCase {
    Family family;
    SurfaceMode mode;
    uint32_t areaSectorOfWrap;  // the area sector the flash wraps at
  };
  // Sample finds wraps at a power-of-two size; Full finds any.
  const WrapCase cases[] = {{Family::TV7122, SurfaceMode::Sample, 8192},
                            {Family::TV7122, SurfaceMode::Full, 9000},
                            {Family::TV7140AB, SurfaceMode::Sample, 16384},
                            {Family::TV7101, SurfaceMode::Full, 20480}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(emu::family_name(c.family)) + " " +
                 std::to_string(c.areaSectorOfWrap));
    UFDK_DetachDrive('E');
    std::filesystem::remove(temp_.file("E.img"));
    auto d = drive(c.family, false);
    ASSERT_TRUE(d);
    emu::ImageFaults f;
    // Area sector k (flash start + k) aliases area sector k - wrap: the
    // first alias shows at area sector wrap.
    f.wrapAt = c.areaSectorOfWrap;
    // Set only once the drive is attached and laid out, so the fault meets the check and not the
    // setup.
    ASSERT_TRUE(d->set_image_faults(f));
    const SurfaceOutcome out = check(c.mode);
    EXPECT_FALSE(out.passed);
    // MiB are whole ones, rounded down: a wrap at 8192 gives 4, and one at 9000 also gives 4 (9000
    // / 2048 = 4.39).
    EXPECT_EQ(out.reason, "LUN 0 public area holds only " +
                              std::to_string(c.areaSectorOfWrap / 2048) + " MiB of " +
                              std::to_string(public_sectors(*d) / 2048) + " MiB");
    EXPECT_EQ(noted_failure(), Result::kTooSmall);
  }
}

TEST_F(SurfaceTest, BadSectorsFailWithTheFirstUnreadableRange) {
  for (const SurfaceMode mode : {SurfaceMode::Sample, SurfaceMode::Full}) {
    for (const Family family : {Family::TV7122, Family::TV7140AA}) {
      SCOPED_TRACE(std::string(emu::family_name(family)));
      UFDK_DetachDrive('E');
      std::filesystem::remove(temp_.file("E.img"));
      auto d = drive(family, false);
      ASSERT_TRUE(d);
      const uint32_t start = public_start(*d);
      emu::ImageFaults f;
      // In the first MiB, which Sample covers too.
      f.badSectors = emu::ImageFaults::SectorRange{start + 300, start + 333};
      ASSERT_TRUE(d->set_image_faults(f));
      const SurfaceOutcome out = check(mode);
      EXPECT_FALSE(out.passed);
      // The fault was placed in flash sectors, but the reason counts from the start of the area
      // and includes both ends.
      EXPECT_EQ(out.reason, "LUN 0 public area: sectors 300-333 unreadable");
      EXPECT_EQ(noted_failure(), Result::kIoError);
    }
  }
}

TEST_F(SurfaceTest, BadSectorsOfThePrivatePartNameIt) {
  auto d = drive(Family::TV7122, true, true);
  ASSERT_TRUE(d);
  const uint32_t privateStart = public_start(*d) + public_sectors(*d);
  emu::ImageFaults f;
  // The last 96 sectors of the private part, so the bad range runs up to the very end of the area
  // and no good sector follows to close it.
  f.badSectors = emu::ImageFaults::SectorRange{privateStart + 4000, privateStart + 4095};
  ASSERT_TRUE(d->set_image_faults(f));
  const SurfaceOutcome out = check(SurfaceMode::Full);
  // Numbering starts again at 0 for the private part.
  EXPECT_EQ(out.reason, "LUN 0 private area: sectors 4000-4095 unreadable");
}

// The drive answers a read with other bytes than it was given.
TEST_F(SurfaceTest, ChangedSectorsFailWithTheirRange) {
  auto d = drive(Family::TV7122, false);
  ASSERT_TRUE(d);
  // The first data read of the check is the first area's first 128 sectors.
  d->answer_nth_command_with(0xD8, 1, std::vector<uint8_t>(600, 0x5A), 5 * 512 + 100, 0x07);
  const SurfaceOutcome out = check(SurfaceMode::Full);
  EXPECT_FALSE(out.passed);
  // The 600 foreign bytes start at byte 5 * 512 + 100 = 2660 and end at 3259. Sector 5 ends at
  // 3071, so the last 188 fall in sector 6.
  EXPECT_EQ(out.reason, "LUN 0 public area: sectors 5-6 changed");
  // Same result code as for unreadable sectors; only the reason text tells the two apart.
  EXPECT_EQ(noted_failure(), Result::kIoError);
}

TEST_F(SurfaceTest, ProgressReturningFalseCancels) {
  for (const size_t cancelAt : {size_t{0}, size_t{1}, size_t{5}}) {
    SCOPED_TRACE(cancelAt);
    UFDK_DetachDrive('E');
    std::filesystem::remove(temp_.file("E.img"));
    ASSERT_TRUE(drive(Family::TV7126, true));
    Progress progress;
    clear_failure();
    // Called directly because check() has no way to pass a cancel point, hence the separate
    // clear_failure() above.
    const SurfaceOutcome out = CheckSurface('E', SurfaceMode::Full, 1, progress.sink(cancelAt));
    EXPECT_FALSE(out.passed);
    EXPECT_EQ(out.reason, "cancelled");
    EXPECT_EQ(noted_failure(), Result::kCancelled);
    EXPECT_EQ(progress.calls.size(), cancelAt + 1) << "nothing more after the answer";
  }
}

TEST_F(SurfaceTest, NoneTouchesNothingAndAnAbsentDriveIsNotOpened) {
  // Nothing is attached at Q, so a pass here means the mode was settled without needing a drive.
  // The Sample call on the same letter shows that the letter itself would fail.
  const SurfaceOutcome none = CheckSurface('Q', SurfaceMode::None, 0, nullptr);
  EXPECT_TRUE(none.passed);
  EXPECT_EQ(none.sectorsChecked, 0u);
  const SurfaceOutcome absent = CheckSurface('Q', SurfaceMode::Sample, 0, nullptr);
  EXPECT_FALSE(absent.passed);
  EXPECT_EQ(absent.reason, "drive not opened");
}

TEST_F(SurfaceTest, AWriteProtectedDriveIsRefusedBeforeAnyWrite) {
  auto o = options_for(Family::TV7122, kSectors);
  o.writeProtect = true;
  auto d = attach('E', o);
  ASSERT_TRUE(d);
  // Taken from the start of the public area, within the first MiB that Sample covers, so a write
  // made before the refusal would show in the comparison at the end.
  const auto before = d->read_flash(public_start(*d), 64);
  const SurfaceOutcome out = check(SurfaceMode::Sample);
  EXPECT_EQ(out.reason, "write protected");
  EXPECT_EQ(noted_failure(), Result::kWriteProtected);
  EXPECT_EQ(d->read_flash(public_start(*d), 64), before);
}

}  // namespace
}  // namespace ufdk::provision
