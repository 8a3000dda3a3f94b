// Login and logout through the exports on virtual drives: the area the
// controller shows, the labels as mtools reads them from the image, the
// refusals, the refresh, and a full round trip through the cipher engine.
#include "areas/login.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "controller/area_access.h"
#include "platform/emulated/emulated_host.h"
#include "protection/password.h"
#include "protection/retry_limit.h"
#include "support/openssl_reference.h"
#include "support/private_area.h"
#include "support/trace_capture.h"
#include "support/virtual_drive_fixture.h"
#include "ufdk/ufdk.h"

namespace ufdk::testing {
namespace {

constexpr uint32_t kTotal = 65536;
constexpr uint32_t kHidden = 2048;
constexpr uint32_t kPrivate = 16384;
// 65536 - 2048 - 16384 leaves 47104 sectors for the public area.
constexpr uint32_t kPublic = kTotal - kHidden - kPrivate;

// An empty vector is refused, because all_of on nothing is true and a read that returned no bytes
// would pass.
bool all_of_byte(const std::vector<uint8_t>& bytes, uint8_t value) {
  return !bytes.empty() &&
         std::all_of(bytes.begin(), bytes.end(), [=](uint8_t b) { return b == value; });
}

// Each test calls make() before the other helpers, since drive_ is null until then and the area
// positions depend on the family. The tests use the mtools and mkfs.fat programs on the image
// file, so they see the areas without the library's help.
class Login : public VirtualDriveTest {
 protected:
  void make(emu::Family family, bool cipher = false) {
    auto o = options_for(family, kTotal);
    o.hiddenSectors = kHidden;
    o.cipher = cipher;
    drive_ = attach('E', o);
    ASSERT_TRUE(drive_);
    ASSERT_TRUE(give_private_area('E', kPrivate));
  }
  // Two families have no hidden area in front. With it, the public area starts at sector 2048 and
  // the private one at 2048 + 47104 = 49152. Without it they start at 0 and 47104.
  bool hidden_in_front() const {
    return drive_->family() != emu::Family::TV7140AA && drive_->family() != emu::Family::TV7101;
  }
  uint32_t public_start() const { return hidden_in_front() ? kHidden : 0; }
  uint32_t private_start() const { return public_start() + kPublic; }

  // mtools and mkfs.fat reach an area of the image by its byte offset.
  std::string image_at(uint32_t flashSector) const {
    // mtools takes the part after @@ as a byte offset. Private sector 49152, for example, lies
    // 49152 * 512 = 25165824 bytes past the start of the data in the image.
    return temp_.file("E.img").string() + "@@" +
           std::to_string(drive_->layout().dataOffset + uint64_t{flashSector} * 512);
  }
  // FAT16 for the public area, FAT12 for the smaller private one.
  void format(uint32_t flashSector, uint32_t sectors, const std::string& label) {
    // The size alone picks the FAT type, so any count other than kPublic is formatted as FAT12.
    const std::string fatBits = sectors == kPublic ? "16" : "12";
    // mkfs.fat takes the offset in 512-byte sectors but the size in 1024-byte blocks, hence the
    // halving: 47104 sectors are 23552 blocks. The final echo puts the exit status in the output,
    // where the check below reads it.
    const std::string command =
        "mkfs.fat -F " + fatBits + " -n " + label +
        " --offset=" + std::to_string(drive_->layout().dataOffset / 512 + flashSector) + " " +
        temp_.file("E.img").string() + " " + std::to_string(sectors / 2) +
        " >/dev/null 2>&1; echo $?";
    ASSERT_EQ(shell(command), "0\n") << command;
  }
  std::string mtools_label(uint32_t flashSector) const {
    std::string out = shell("mlabel -s -i " + image_at(flashSector) + " :: 2>&1");
    const std::string prefix = " Volume label is ";
    // Any other reply from mlabel, such as an error text, is kept whole, so a failed comparison
    // shows what it said.
    if (out.rfind(prefix, 0) == 0) out.erase(0, prefix.size());
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  bool private_shown() const { return drive_->luns()[0].privateShown; }
  uint8_t tries_left() {
    auto handle = transport::OpenUsb('E');
    // The filling differs from the limits used here, so a read that stores nothing cannot look
    // like a real count.
    uint8_t count = 0xEE;
    protection::ReadPasswordTriesLeft(handle, 0, count);
    return count;
  }

  std::shared_ptr<emu::VirtualDrive> drive_;
};

class EveryFamily : public Login, public ::testing::WithParamInterface<emu::Family> {};

TEST_P(EveryFamily, LoginShowsThePrivateAreaLabelledLockedSpaceAndLogoutTheOwnLabelAgain) {
  make(GetParam());
  format(public_start(), kPublic, "PUBVOL");
  format(private_start(), kPrivate, "PRIVVOL");
  // A new drive has no password, so the old one is given as empty.
  ASSERT_EQ(UFDK_ChangePassword("", "sesame", "", 'E'), 1);
  auto& host = platform::EmulatedHost::instance();
  EXPECT_EQ(host.volume_label('E'), "PUBVOL");
  // Only the waits of the login itself should be counted below.
  host.clear_recorded_sleeps();

  ASSERT_EQ(UFDK_LoginPrivateArea('E', "sesame"), 1);
  EXPECT_EQ(UFDK_IsPrivateArea('E'), 1);
  EXPECT_TRUE(private_shown());
  // The export must have closed its device handle by the time it returns.
  EXPECT_EQ(drive_->open_handles(), 0);
  // The login overwrites the private volume's own label PRIVVOL, while the label of the public
  // volume stays as it was.
  EXPECT_EQ(mtools_label(private_start()), "LockedSpace");
  EXPECT_EQ(mtools_label(public_start()), "PUBVOL");
  const auto sleeps = host.recorded_sleeps();
  EXPECT_EQ(sleeps, (std::vector<uint32_t>{100, 1000}));  // the switch, the refresh

  ASSERT_EQ(UFDK_LogoutPrivateArea('E'), 1);
  EXPECT_EQ(UFDK_IsPrivateArea('E'), 0);
  EXPECT_FALSE(private_shown());
  EXPECT_EQ(drive_->open_handles(), 0);
  EXPECT_EQ(mtools_label(public_start()), "PUBVOL");
  // The logout does not restore the private label: LockedSpace remains on the area after it is
  // hidden again.
  EXPECT_EQ(mtools_label(private_start()), "LockedSpace");
}

// A refused login counts toward the retry limit like any other attempt:
// otherwise the limit holds for no one who logs in instead of checking.
TEST_P(EveryFamily, RefusalsSendNoSwitchAndAWrongPasswordCounts) {
  make(GetParam());
  ASSERT_EQ(UFDK_ChangePassword("", "right", "", 'E'), 1);
  {
    auto handle = transport::OpenUsb('E');
    ASSERT_EQ(protection::WritePasswordTriesLeft(handle, 0, 3), 0u);
  }
  EXPECT_EQ(UFDK_LogoutPrivateArea('E'), 0);  // the public area is shown
  EXPECT_FALSE(private_shown());
  EXPECT_EQ(tries_left(), 3);
  EXPECT_EQ(UFDK_LoginPrivateArea('E', "wrong"), 0);
  EXPECT_FALSE(private_shown());
  EXPECT_EQ(tries_left(), 2);
  EXPECT_EQ(drive_->open_handles(), 0);
}

// The family name becomes the end of each test name, so a failure shows which controller it came
// from.
INSTANTIATE_TEST_SUITE_P(Families, EveryFamily,
                         ::testing::Values(emu::Family::TV7140AA, emu::Family::TV7140AB,
                                           emu::Family::TV7122, emu::Family::TV7126,
                                           emu::Family::TV7101),
                         [](const auto& p) { return std::string(emu::family_name(p.param)); });

// The families with LUN records clear status bit 6 before a login; a logout
// leaves it.
class RecordFamily : public Login, public ::testing::WithParamInterface<emu::Family> {};

TEST_P(RecordFamily, StatusBit6IsClearedByALoginAndKeptByALogout) {
  make(GetParam());
  ASSERT_EQ(UFDK_ChangePassword("", "sesame", "", 'E'), 1);
  drive_->raise_status_bit6(0);
  ASSERT_TRUE(drive_->luns()[0].statusBit6);
  ASSERT_EQ(UFDK_LoginPrivateArea('E', "sesame"), 1);
  EXPECT_TRUE(private_shown());
  EXPECT_FALSE(drive_->luns()[0].statusBit6);

  // The login has just cleared the bit, so it is set again to see whether the logout touches it.
  drive_->raise_status_bit6(0);
  ASSERT_EQ(UFDK_LogoutPrivateArea('E'), 1);
  EXPECT_FALSE(private_shown());
  EXPECT_TRUE(drive_->luns()[0].statusBit6);
}

INSTANTIATE_TEST_SUITE_P(Families, RecordFamily,
                         ::testing::Values(emu::Family::TV7140AB, emu::Family::TV7122,
                                           emu::Family::TV7126),
                         [](const auto& p) { return std::string(emu::family_name(p.param)); });

TEST_F(Login, ALoginWhileThePrivateAreaIsShownSwitchesNothingAndLeavesTheLabel) {
  make(emu::Family::TV7122);
  format(private_start(), kPrivate, "PRIVVOL");
  ASSERT_EQ(UFDK_LoginPrivateArea('E', ""), 1);  // no password set: the empty one is right
  // The label is changed behind the library's back, so a refused login that wrote its label anyway
  // would be noticed.
  ASSERT_EQ(shell("mlabel -i " + image_at(private_start()) + " ::OTHER 2>&1"), "");
  EXPECT_EQ(UFDK_LoginPrivateArea('E', ""), 0);
  EXPECT_TRUE(private_shown());  // a second switch would have shown the public area
  EXPECT_EQ(mtools_label(private_start()), "OTHER");
  // Nothing is attached at Q, and all three exports answer 0.
  EXPECT_EQ(UFDK_IsPrivateArea('Q'), 0);
  EXPECT_EQ(UFDK_LoginPrivateArea('Q', ""), 0);
  EXPECT_EQ(UFDK_LogoutPrivateArea('Q'), 0);
}

TEST_F(Login, AreaWithoutAFatVolumeTakesNoLabelAndTheLoginStillSucceeds) {
  make(emu::Family::TV7140AB);
  ASSERT_EQ(UFDK_LoginPrivateArea('E', ""), 1);
  EXPECT_EQ(platform::EmulatedHost::instance().volume_label('E'), std::nullopt);
  // make() does not format the area, so the first 64 sectors must still be zero: the login wrote
  // no label where there is no FAT volume.
  EXPECT_TRUE(all_of_byte(drive_->read_flash(private_start(), 64), 0));
  ASSERT_EQ(UFDK_LogoutPrivateArea('E'), 1);
}

TEST_F(Login, RefreshTogglesTheRefreshByteOfTheShownLunButNotOnACdromLetter) {
  auto o = options_for(emu::Family::TV7122, kTotal);
  // The CD-ROM takes the first letter and moves the data LUN to F, so a single drive gives both
  // the refused and the accepted case.
  o.cdromSectors = 4096;
  auto drive = attach('E', o);  // E: the CD-ROM, F: the data LUN (index 1)
  ASSERT_TRUE(drive);
  TraceCapture trace;
  EXPECT_FALSE(areas::_RefreshDisk('E'));
  EXPECT_TRUE(trace.contains("_RefreshDisk: Disk E: is CDROM\n"));
  EXPECT_FALSE(areas::_RefreshDisk('Q'));
  EXPECT_TRUE(trace.contains("_RefreshDisk: Disk Q: could not be opened\n"));
  auto& host = platform::EmulatedHost::instance();
  host.clear_recorded_sleeps();
  EXPECT_TRUE(areas::_RefreshDisk('F'));
  EXPECT_EQ(drive->read_memory(0x109 + 14, 1)[0], 0x36);
  // This is the same 1000 that ends the list of waits after a login.
  EXPECT_EQ(host.recorded_sleeps(), (std::vector<uint32_t>{1000}));
  EXPECT_EQ(drive->open_handles(), 0);
}

// Data written through the library's private-area write is deciphered by the
// drive's engine for the host once logged in; the image holds ciphertext.
TEST_F(Login, CipherEngineRoundTripThroughTheShownArea) {
  // The second argument turns on the drive's cipher engine.
  make(emu::Family::TV7122, true);
  const std::string password = "round trip";
  ASSERT_EQ(UFDK_ChangePassword("", password.c_str(), "", 'E'), 1);
  std::vector<uint8_t> plain(4 * 512);
  // The pattern steps by 13 from 5 and wraps at 256, so neighbouring bytes differ and a shifted or
  // swapped read shows.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13 + 5);
  {
    auto handle = transport::OpenUsb('E');
    ASSERT_TRUE(protection::CheckPassword(handle, password, 0));  // loads the data key
    ASSERT_TRUE(controller::USBWritePrivateData(handle, plain, 10, 4, 0));
  }
  // The key has to be read now, while the password check has it loaded, because a logout sets
  // these 32 bytes to zero.
  const auto key = drive_->read_memory(0x8010, 32);
  const auto stored = drive_->read_flash(private_start() + 10, 4);
  EXPECT_NE(stored, plain);
  // OpenSSL computes the expected ciphertext on its own from the same key, so an error shared by
  // the library and the emulated engine would still show.
  EXPECT_EQ(stored, openssl_stored_form(plain, std::span<const uint8_t, 32>(key.data(), 32)));

  auto read_shown = [&] {
    std::vector<uint8_t> out(plain.size());
    // This is a SCSI READ(10): bytes 2 to 5 hold the block address 10, and bytes 7 and 8 the count
    // 4. The address is relative to the area shown, so after a login it reaches flash sector
    // private_start() + 10.
    std::array<uint8_t, 10> cdb{0x28, 0, 0, 0, 0, 10, 0, 0, 4, 0};
    EXPECT_TRUE(drive_->execute(0, cdb, emu::DataDirection::In, out).ok);
    return out;
  };
  // The second round starts with the key wiped by the first logout, so it works only if the login
  // loads the key again.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(UFDK_LoginPrivateArea('E', password.c_str()), 1);
    EXPECT_EQ(read_shown(), plain) << round;
    ASSERT_EQ(UFDK_LogoutPrivateArea('E'), 1);
    EXPECT_EQ(drive_->read_memory(0x8010, 32), std::vector<uint8_t>(32, 0));
  }
  // Reading through the engine deciphers on the way out and must leave the ciphertext in flash
  // unchanged.
  EXPECT_EQ(drive_->read_flash(private_start() + 10, 4), stored);
}

}  // namespace
}  // namespace ufdk::testing
