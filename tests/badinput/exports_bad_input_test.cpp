// Every export under input a careless or hostile caller gives: each refusal
// gives the export's failure value and leaves the drive's image as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#define UFDK_DECLARE_TEST
#include "support/virtual_drive_fixture.h"
#include "ufdk/ufdk.h"

namespace ufdk {
namespace {

constexpr char kCdrom = 'E';  // record 0 of a drive with a CD-ROM
constexpr char kData = 'F';
// The failure value of the exports whose result is a size or a code, for which 0 would not stand
// out as a failure to open. A drive that opens but lacks the name gives TARVEX_ERROR_NOT_FOUND
// instead.
constexpr uint32_t kNotOpened = 0xFFFFFFFFu;

// The call is held back in a function, so that the image can be read just before it runs. Results
// are compared as uint32_t, so an export returning -1 would show up as 0xFFFFFFFF and not pass for
// 0.
struct Case {
  std::string name;
  std::function<uint32_t()> call;
  uint32_t expected;
};

// Each test gets a fresh TV7122 drive with a CD-ROM at E, a formatted data LUN at F and one stored
// file. With real content on it, a call that wrongly goes through has something to change.
class BadInput : public testing::VirtualDriveTest {
 protected:
  void SetUp() override {
    auto options = options_for(emu::Family::TV7122, 16384);
    options.cdromSectors = 1024;
    drive_ = attach(kCdrom, options, "drive.img");
    ASSERT_TRUE(drive_);
    ASSERT_EQ(UFDK_FormatDisk(kData, 0), 1);  // a volume whose label a bad call could change
    // The hidden area has to be initialised before a file can be stored in it. The record "kept"
    // then exists, so a case that names it is refused for its bad argument and not for a missing
    // record.
    ASSERT_EQ(UFDK_InitHidden(0, kData), 1);
    const auto source = temp_.file("kept.bin");
    std::ofstream(source) << std::string(3000, 'k');
    ASSERT_EQ(UFDK_WriteDataToHidden(source.c_str(), "kept", 1, kData, nullptr), 1u);
    ::mkfifo(fifo().c_str(), 0600);
  }

  // Reads the whole backing file and not just the configuration sectors, so a stray write anywhere
  // on the drive is found.
  std::vector<char> image() const {
    std::vector<char> bytes(std::filesystem::file_size(drive_->image_path()));
    std::ifstream(drive_->image_path(), std::ios::binary)
        .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }

  // Each case gives its result and leaves the image as it was.
  void expect_unchanged(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // Taken anew for every case, so a case that does change the image is reported once and not
      // again for all those after it.
      const auto before = image();
      EXPECT_EQ(c.call(), c.expected) << c.name;
      // Compared as a plain bool, so a failure prints the case's name and not the contents of the
      // two images.
      EXPECT_TRUE(image() == before) << c.name << " changed the image";
    }
  }

  // Nothing in the fixture creates this file. It serves both as a source that is not there and as
  // a target that must not appear.
  std::string missing() const { return temp_.file("missing.bin").string(); }
  std::string folder() const { return temp_.path().string(); }
  std::string fifo() const { return temp_.file("fifo").string(); }

  std::shared_ptr<emu::VirtualDrive> drive_;
};

// A text of n bytes with no terminator, at the end of its allocation so that
// the sanitizers see any read past it.
std::unique_ptr<char[]> unterminated(size_t n, char fill = 'A') {
  // The size is exactly n, with no room for a terminator, so the first byte read past the text
  // already lies outside the allocation.
  auto text = std::make_unique<char[]>(n);
  std::memset(text.get(), fill, n);
  return text;
}

TEST_F(BadInput, LettersThatNameNoDriveGiveTheFailureValue) {
  std::vector<Case> cases;
  // '@' and '[' are the neighbours of 'A' and 'Z' in ASCII and catch a range check that is off by
  // one. '\xFF' is negative where char is signed and would give a negative index. 'Q' is a proper
  // letter with no drive attached.
  for (const char letter : {'\0', '@', '[', '\x7F', '\xFF', 'Q'}) {
    // The cast makes '\xFF' read as 255 on every platform, and the number keeps the zero byte out
    // of the name.
    const std::string at = " at letter " + std::to_string(static_cast<uint8_t>(letter));
    // These locals end with each turn of the loop, while the cases run after it. The lambdas
    // therefore capture by value and each one owns a copy of the buffer.
    uint8_t sector[512] = {};
    uint32_t a = 0, b = 0, c = 0, d = 0;
    char text[64] = {};
    cases.push_back({"GetHiddenAreaSize" + at, [=] { return UFDK_GetHiddenAreaSize(letter); }, 0});
    // Captured copies are const inside a lambda unless it is mutable, and the export needs a
    // writable buffer. The write case below only reads its copy and does without.
    cases.push_back({"ReadHiddenAreaSectors" + at,
                     [=]() mutable { return UFDK_ReadHiddenAreaSectors(sector, 0, 1, letter); },
                     0});
    cases.push_back({"WriteHiddenAreaSectors" + at,
                     [=] { return UFDK_WriteHiddenAreaSectors(sector, 0, 1, letter); }, 0});
    cases.push_back({"InitHidden" + at, [=] { return UFDK_InitHidden(0, letter); }, 0});
    cases.push_back(
        {"GetFileSize" + at, [=] { return UFDK_GetFileSize("kept", 0, letter); }, kNotOpened});
    cases.push_back({"DeleteDataInHidden" + at,
                     [=] { return UFDK_DeleteDataInHidden("kept", 1, letter, nullptr); },
                     kNotOpened});
    cases.push_back({"CheckPassword" + at, [=] { return UFDK_CheckPassword("x", letter); }, 0});
    // The old password is right for a drive that has none set, and the new one is usable, so the
    // letter is the only ground for refusing.
    cases.push_back(
        {"ChangePassword" + at, [=] { return UFDK_ChangePassword("", "new", "hint", letter); }, 0});
    cases.push_back(
        {"LoginPrivateArea" + at, [=] { return UFDK_LoginPrivateArea(letter, ""); }, 0});
    cases.push_back(
        {"WriteSerialNumber" + at, [=] { return UFDK_WriteSerialNumber("S1", letter); }, 0});
    cases.push_back({"SettingPartitionSize" + at,
                     [=] { return UFDK_SettingPartitionSize(0, 0, 1024, letter); }, 0});
    cases.push_back({"GetPartitionSize" + at,
                     [=]() mutable { return UFDK_GetPartitionSize(&a, &b, &c, letter); }, 0});
    cases.push_back(
        {"GetRemovableDrivePartitions" + at,
         [=]() mutable { return UFDK_GetRemovableDrivePartitions(&a, &b, &c, &d, letter); }, 0});
    cases.push_back({"FormatDisk" + at, [=] { return UFDK_FormatDisk(letter, 0); }, 0});
    cases.push_back({"FormatPrivateDisk" + at, [=] { return UFDK_FormatPrivateDisk(letter); }, 0});
    cases.push_back({"SetVolumeLabel" + at, [=] { return UFDK_SetVolumeLabel(letter, "OK"); }, 0});
    // The one buffer serves for both outputs: the label gets the first 32 bytes, the file system
    // name the last 32.
    cases.push_back({"GetVolumeInfo" + at,
                     [=]() mutable { return UFDK_GetVolumeInfo(letter, text, 32, text + 32, 32); },
                     0});
    cases.push_back({"RefreshCDROM" + at, [=] { return UFDK_RefreshCDROM(letter); }, 0});
    cases.push_back({"IsPrivateArea" + at, [=] { return UFDK_IsPrivateArea(letter); }, 0});
    // The result is a letter, and 0 stands for none. The cast turns it into the type the cases
    // compare.
    cases.push_back({"GetRelatedLetter" + at,
                     [=] { return static_cast<uint32_t>(UFDK_GetRelatedLetter(letter)); }, 0});
  }
  expect_unchanged(cases);
}

TEST_F(BadInput, SectorRangesOutsideTheHiddenAreaOrWrappingAreRefused) {
  const uint32_t hidden = UFDK_GetHiddenAreaSize(kData);
  // Needed for the table below as well: with a hidden size of 0, hidden - 1 would wrap to
  // 0xFFFFFFFF and the case would test something else.
  ASSERT_GT(hidden, 0u);
  // One sector only, far less than most ranges ask for. A range accepted by mistake would run past
  // the buffer, and the sanitizers would see it.
  std::vector<uint8_t> buffer(512);
  // The ranges fail in different ways. {hidden - 1, 2} starts inside and ends one sector too far.
  // {0xFFFFFFFF, 2} and {2, 0xFFFFFFFF} both add up to 1 in 32 bits, and the last pair adds up to
  // 0, so a check on the plain sum would let them through. {0, 0x80000000} wraps once multiplied
  // by 512 for a byte count.
  const std::vector<std::pair<uint32_t, uint32_t>> ranges = {
      {0, 0x80000000u}, {0, 0xFFFFFFFFu},          {hidden, 1}, {hidden - 1, 2}, {0xFFFFFFFFu, 2},
      {2, 0xFFFFFFFFu}, {0x80000000u, 0x80000000u}};
  std::vector<Case> cases;
  for (const auto& [start, count] : ranges) {
    const std::string at = " " + std::to_string(start) + "+" + std::to_string(count);
    // The buffer outlives the cases and is captured by reference. Start and count are copied, so
    // each case keeps its own pair.
    cases.push_back({"read" + at,
                     [&, start, count] {
                       return UFDK_ReadHiddenAreaSectors(buffer.data(), start, count, kData);
                     },
                     0});
    cases.push_back({"write" + at,
                     [&, start, count] {
                       return UFDK_WriteHiddenAreaSectors(buffer.data(), start, count, kData);
                     },
                     0});
  }
  // Nothing to move is accepted, at the end of the area too, and moves nothing.
  for (const uint32_t start : {0u, hidden}) {
    cases.push_back(
        {"write of 0 at " + std::to_string(start),
         [&, start] { return UFDK_WriteHiddenAreaSectors(buffer.data(), start, 0, kData); }, 1});
  }
  cases.push_back(
      {"read into null", [] { return UFDK_ReadHiddenAreaSectors(nullptr, 0, 1, kData); }, 0});
  cases.push_back(
      {"write from null", [] { return UFDK_WriteHiddenAreaSectors(nullptr, 0, 1, kData); }, 0});
  expect_unchanged(cases);
}

// Every division refusal is decided before the first write: the whole image
// is as it was, not only the configuration sectors.
TEST_F(BadInput, LayoutSizesThatExceedTheFlashWrapOrLeaveAnAreaNoVolumeFitsAreRefused) {
  uint32_t lun0 = 0, lun0Private = 0, lun1 = 0, lun1Private = 0;
  ASSERT_EQ(UFDK_GetRemovableDrivePartitions(&lun0, &lun0Private, &lun1, &lun1Private, kData), 1);
  // The record starts zeroed and at most size - 1 characters are copied, so the label always keeps
  // its terminator. The label cases then test the characters and not the length.
  const auto removable = [](uint32_t total, uint32_t priv, const char* label) {
    UFDK_RemovablePartition p{};
    p.TotalSectors = total;
    p.PrivateSectors = priv;
    std::strncpy(p.VolumeLabel, label, sizeof p.VolumeLabel - 1);
    return p;
  };
  // What the two data LUNs hold together. A new division has to add up to exactly this, so most of
  // the cases below keep the sum right and break one other rule.
  const uint32_t present = lun0 + lun1;
  // The inner lambda owns copies of both records, because the arguments are gone by the time the
  // case runs.
  const auto set = [=](UFDK_RemovablePartition a, UFDK_RemovablePartition b) {
    return [=] { return UFDK_SetRemovableDrivePartitions(&a, &b, kData); };
  };
  // The wrapping cases pass a check done in 32 bits: 0x80000000 + 0x80000000 is 0, and 0xFFFFFFFF
  // + (present + 1) is present again. The one-sector cases add up correctly and leave too little
  // for a volume: 16384 - 16383 = 1, and with a CD-ROM and a hidden area 16384 - 1024 - 13311 -
  // 2048 = 1. The private sectors are part of the total, so present - 1 private sectors leave a
  // public part of 1.
  const std::vector<Case> cases = {
      {"sizes above the flash", [] { return UFDK_SettingPartitionSize(0xFFFFFFFFu, 0, 0, kData); },
       0},
      {"sizes that wrap to 0",
       [] { return UFDK_SettingPartitionSize(0x80000000u, 0x80000000u, 0, kData); }, 0},
      {"hidden of 0x80000000", [] { return UFDK_SettingPartitionSize(0, 0, 0x80000000u, kData); },
       0},
      {"removable sizes that wrap to the present total",
       set(removable(0xFFFFFFFFu, 0, "A"), removable(present + 1, 0, "B")), 0},
      {"private above total",
       set(removable(present / 2, present, "A"), removable(present - present / 2, 0, "B")), 0},
      {"a label with a forbidden character",
       set(removable(present / 2, 0, "A*B"), removable(present - present / 2, 0, "B")), 0},
      {"a second label that is not ASCII",
       set(removable(present / 2, 0, "A"), removable(present - present / 2, 0, "B\xE9")), 0},
      {"null records", [] { return UFDK_SetRemovableDrivePartitions(nullptr, nullptr, kData); }, 0},
      {"a data LUN of one sector", [] { return UFDK_SettingPartitionSize(0, 16384 - 1, 0, kData); },
       0},
      {"a data LUN of one sector beside a hidden area and a CD-ROM",
       [] { return UFDK_SettingPartitionSize(1024, 16384 - 2048 - 1024 - 1, 2048, kData); }, 0},
      {"a private part of one sector", set(removable(present, 1, "A"), removable(0, 0, "B")), 0},
      {"a public part of one sector",
       set(removable(present, present - 1, "A"), removable(0, 0, "B")), 0},
      {"a second LUN of one sector", set(removable(present - 1, 0, "A"), removable(1, 0, "B")), 0},
  };
  expect_unchanged(cases);
}

// Two data LUNs are merged before a new division is laid down: a refusal
// must come before the merge too.
TEST_F(BadInput, ARefusedDivisionOfTwoDataLunsMergesNothing) {
  uint32_t lun0 = 0, lun0Private = 0, lun1 = 0, lun1Private = 0;
  ASSERT_EQ(UFDK_GetRemovableDrivePartitions(&lun0, &lun0Private, &lun1, &lun1Private, kData), 1);
  const uint32_t present = lun0 + lun1;
  const auto removable = [](uint32_t total, uint32_t priv) {
    UFDK_RemovablePartition p{};
    p.TotalSectors = total;
    p.PrivateSectors = priv;
    std::strncpy(p.VolumeLabel, "A", sizeof p.VolumeLabel - 1);
    return p;
  };
  // The second half takes the remainder, so the two still add up to present when it is odd.
  const auto halfA = removable(present / 2, 0);
  const auto halfB = removable(present - present / 2, 0);
  // This division has to succeed, since it creates the two data LUNs a later call would merge.
  // Without it the cases would repeat those of the test above on a single LUN.
  ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&halfA, &halfB, kData), 1);
  const auto set = [=](UFDK_RemovablePartition a, UFDK_RemovablePartition b) {
    return [=] { return UFDK_SetRemovableDrivePartitions(&a, &b, kData); };
  };
  // Both requests add up to present, so a check of the sum alone lets them pass. It takes the
  // check of each part's size to refuse them, and that has to run while the two LUNs are still
  // separate.
  expect_unchanged({
      {"a private part of one sector", set(removable(present, 1), removable(0, 0)), 0},
      {"a second LUN of one sector", set(removable(present - 1, 0), removable(1, 0)), 0},
  });
}

TEST_F(BadInput, NullOutputsAndSizesTooSmallAreRefused) {
  char text[64] = {};
  // Not every case expects 0. A hint length of 0 or below still counts as success, and a null name
  // on a drive that opens gives the not-found code and not kNotOpened. The formatting and logout
  // cases at the end have valid arguments and fail because the letter belongs to the CD-ROM.
  const std::vector<Case> cases = {
      {"GetDataList null", [] { return UFDK_GetDataList(nullptr, 100, kData); }, 0},
      {"GetDataList 0 bytes",
       [&] { return UFDK_GetDataList(reinterpret_cast<uint8_t*>(text), 0, kData); }, 0},
      {"GetDataList 1 byte",
       [&] { return UFDK_GetDataList(reinterpret_cast<uint8_t*>(text), 1, kData); }, 0},
      {"GetHints null", [] { return UFDK_GetHints(nullptr, 32, kData); }, 0},
      // A length of 0 or less copies nothing, and the hint was read.
      {"GetHints length 0", [&] { return UFDK_GetHints(text, 0, kData); }, 1},
      {"GetHints negative length", [&] { return UFDK_GetHints(text, -1, kData); }, 1},
      {"GetSysInfo null", [] { return UFDK_GetSysInfo(kData, nullptr, nullptr); }, 0},
      {"UpdateSysInfo null", [] { return UFDK_UpdateSysInfo(nullptr, kData); }, 0},
      {"ReadSerialNumber null", [] { return UFDK_ReadSerialNumber(nullptr, kData); }, 0},
      {"WriteSerialNumber null", [] { return UFDK_WriteSerialNumber(nullptr, kData); }, 0},
      {"CheckPassword null", [] { return UFDK_CheckPassword(nullptr, kData); }, 0},
      {"ChangePassword null", [] { return UFDK_ChangePassword(nullptr, nullptr, nullptr, kData); },
       0},
      {"LoginPrivateArea null", [] { return UFDK_LoginPrivateArea(kData, nullptr); }, 0},
      {"GetPartitionSize null",
       [] { return UFDK_GetPartitionSize(nullptr, nullptr, nullptr, kData); }, 0},
      {"GetCDROMPartitionSize null", [] { return UFDK_GetCDROMPartitionSize(nullptr, kData); }, 0},
      {"GetRemovableDrivePartitions null",
       [] { return UFDK_GetRemovableDrivePartitions(nullptr, nullptr, nullptr, nullptr, kData); },
       0},
      {"ScanSupportedDisk null", [] { return UFDK_ScanSupportedDisk(nullptr, nullptr); }, 0},
      {"test with a null text", [] { return static_cast<uint32_t>(test(nullptr, 7)); }, 35},
      {"GetCDROMLetter null", [] { return UFDK_GetCDROMLetter(nullptr); }, 0},
      {"GetRemovalLetter null", [] { return UFDK_GetRemovalLetter(nullptr); }, 0},
      {"GetVolumeInfo null", [] { return UFDK_GetVolumeInfo(kData, nullptr, 0, nullptr, 0); }, 0},
      {"GetVolumeInfo 1 byte", [&] { return UFDK_GetVolumeInfo(kData, text, 1, text + 32, 1); }, 0},
      {"GetDriveAccessProblem null", [] { return UFDK_GetDriveAccessProblem(kData, nullptr, 0); },
       0},
      {"GetFileSize null name", [] { return UFDK_GetFileSize(nullptr, 0, kData); },
       TARVEX_ERROR_NOT_FOUND},
      {"AttachDrive null target", [] { return UFDK_AttachDrive('K', nullptr); }, 0},
      {"FormatDisk on the CD-ROM", [] { return UFDK_FormatDisk(kCdrom, 0); }, 0},
      {"FormatDisk private on the CD-ROM", [] { return UFDK_FormatDisk(kCdrom, 1); }, 0},
      {"FormatPrivateDisk on the CD-ROM", [] { return UFDK_FormatPrivateDisk(kCdrom); }, 0},
      {"LogoutPrivateArea on the CD-ROM", [] { return UFDK_LogoutPrivateArea(kCdrom); }, 0},
  };
  expect_unchanged(cases);
}

TEST_F(BadInput, OverLongAndUnterminatedTextsAreRefused) {
  // This one is properly terminated, so it is refused for its length alone. The 300 bytes below
  // are refused for having no end within the limit, and a check that looks at no more than 260
  // bytes stays inside them.
  const auto longName = std::string(260, 'n');
  const auto endless = unterminated(300);
  // A label holds 11 characters, so the twelfth byte settles that the text is too long. It is also
  // the last byte of the allocation, and a check that looks one further reads outside it.
  const auto shortUnterminated = unterminated(12, 'L');
  const auto target = temp_.file("out.bin").string();
  const std::vector<Case> cases = {
      {"a stored name of 260 bytes",
       [&] { return UFDK_DeleteDataInHidden(longName.c_str(), 1, kData, nullptr); }, 0},
      {"an unterminated stored name",
       [&] { return UFDK_DeleteDataInHidden(endless.get(), 1, kData, nullptr); }, 0},
      {"an unterminated source path",
       [&] { return UFDK_WriteDataToHidden(endless.get(), "x", 1, kData, nullptr); }, 0},
      {"an unterminated target path",
       [&] { return UFDK_ReadDataFromHidden(endless.get(), "kept", 1, kData, nullptr); }, 0},
      {"the size of an unterminated name",
       [&] { return UFDK_GetFileSize(endless.get(), 0, kData); }, TARVEX_ERROR_NOT_FOUND},
      {"an unterminated label", [&] { return UFDK_SetVolumeLabel(kData, shortUnterminated.get()); },
       0},
      {"a label of 12 characters", [] { return UFDK_SetVolumeLabel(kData, "ABCDEFGHIJKL"); }, 0},
      {"a label with a forbidden character", [] { return UFDK_SetVolumeLabel(kData, "A.B"); }, 0},
      {"a label that is not ASCII", [] { return UFDK_SetVolumeLabel(kData, "\xC3\xA9T\xC3\xA9"); },
       0},
      {"a label with a control character", [] { return UFDK_SetVolumeLabel(kData, "A\tB"); }, 0},
      {"a label starting with a blank", [] { return UFDK_SetVolumeLabel(kData, " AB"); }, 0},
      {"an unterminated password", [&] { return UFDK_LoginPrivateArea(kData, endless.get()); }, 0},
      {"an unterminated password checked", [&] { return UFDK_CheckPassword(endless.get(), kData); },
       0},
  };
  expect_unchanged(cases);
}

TEST_F(BadInput, SourceFilesThatAreMissingFoldersOrEndlessAreRefused) {
  // The folder is never created, so the target cannot be opened although its path is well formed.
  const auto outsideFolder = temp_.file("no-such-folder").string() + "/out.bin";
  std::vector<Case> cases;
  // Each source fails in its own way: the first cannot be opened, a folder opens but is not a
  // file, /dev/zero never comes to an end, and the pipe blocks whoever opens it. A call that only
  // handles open errors would hang on the last two and not return a wrong value.
  for (const auto& source : {missing(), folder(), std::string("/dev/zero"), fifo()}) {
    // Capturing by value copies the path string itself, so c_str() still points to live text when
    // the case runs after the loop.
    cases.push_back(
        {"store from " + source,
         [=] { return UFDK_WriteDataToHidden(source.c_str(), "new", 1, kData, nullptr); }, 0});
    cases.push_back(
        {"CD-ROM from " + source,
         [=] { return static_cast<uint32_t>(UFDK_WriteToCDROM(source.c_str(), 0, kCdrom)); }, 0});
    cases.push_back({"attach " + source,
                     [=] { return static_cast<uint32_t>(UFDK_AttachDrive('K', source.c_str())); },
                     0});
  }
  cases.push_back(
      {"read out into a missing folder",
       [=] { return UFDK_ReadDataFromHidden(outsideFolder.c_str(), "kept", 1, kData, nullptr); },
       0});
  // The lambda calls a member function and needs this. The temporary string it returns lives until
  // the end of the full expression, which covers the whole call.
  cases.push_back(
      {"read out into a folder",
       [=, this] { return UFDK_ReadDataFromHidden(folder().c_str(), "kept", 1, kData, nullptr); },
       0});
  cases.push_back({"read out a name not stored",
                   [=, this] {
                     return UFDK_ReadDataFromHidden(missing().c_str(), "absent", 1, kData, nullptr);
                   },
                   0});
  expect_unchanged(cases);
  // The stored name has to be looked up before the target is opened. Done the other way round, the
  // failed read would leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(missing()));
}

TEST_F(BadInput, ValidLabelsPassTheCheck) {
  // The empty label is valid, lower case is accepted, and so are blanks and the listed punctuation
  // as long as the first character is not a blank.
  for (const char* label : {"", "DATA", "NO NAME", "lower", "A-B_C!#$%&'", "(1)@^`{}~"})
    EXPECT_EQ(UFDK_IsValidVolumeLabel(label), 1) << label;
  // Beyond the forbidden punctuation the list holds a control character (0x7F), a byte outside
  // ASCII in first place, and a leading blank. The blank in "NO NAME" above passes, so only its
  // position is at issue here.
  for (const char* label : {"A*B", "A+B", "A,B", "A/B", "A:B", "A;B", "A<B", "A=B", "A>B", "A?B",
                            "A[B", "A\\B", "A]B", "A|B", "A\"B", "A\x7F", "\xE5X", " X"})
    EXPECT_EQ(UFDK_IsValidVolumeLabel(label), 0) << label;
  EXPECT_EQ(UFDK_IsValidVolumeLabel(nullptr), 0);
  // Ties the check to its use: a label the check accepts must also be accepted by the call that
  // writes it.
  EXPECT_EQ(UFDK_SetVolumeLabel(kData, "lower"), 1);
}

// A queue handle is checked against the registry on every call, also while
// another thread destroys it.
TEST(BadQueue, ADestroyedQueueAnswersNothingAndWakesItsWaiter) {
  UFDK_MessageQueue* queue = UFDK_CreateMessageQueue();
  ASSERT_NE(queue, nullptr);
  // Starts at a value the test does not expect, so the 0 below shows that the waiter really got an
  // answer.
  std::atomic<int> got{-1};
  std::thread waiter([&] {
    UFDK_Message m{};
    // A timeout of -1 waits without limit, and nothing is ever posted. Only the destruction of the
    // queue can end this call.
    got = UFDK_GetMessage(queue, &m, -1);
  });
  // Gives the waiter time to block inside the call, though nothing guarantees it. If the thread is
  // late it finds the queue already gone and gets 0 as well, so the result does not depend on the
  // timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  UFDK_DestroyMessageQueue(queue);
  // If the destruction did not wake the waiter, the test would hang here.
  waiter.join();
  EXPECT_EQ(got, 0);
  UFDK_Message m{};
  // An unlimited wait on a queue that no longer exists has to return at once, since nothing could
  // ever wake it.
  EXPECT_EQ(UFDK_GetMessage(queue, &m, -1), 0);
  EXPECT_EQ(UFDK_MessageQueueFd(queue), -1);
  // The address of a plain int stands in for a handle that never was a queue. The calls may only
  // compare the pointer with the registered ones, because following it would read memory that is
  // not theirs.
  int notAQueue = 0;
  EXPECT_EQ(UFDK_GetMessage(reinterpret_cast<UFDK_MessageQueue*>(&notAQueue), &m, 0), 0);
  EXPECT_EQ(UFDK_MessageQueueFd(reinterpret_cast<UFDK_MessageQueue*>(&notAQueue)), -1);
  UFDK_DestroyMessageQueue(queue);  // twice: nothing happens
}

}  // namespace
}  // namespace ufdk
