// Long calls asked to end from another thread (UFDK_CancelCall) while they
// write: each ends at a safe point with UFDK_RESULT_CANCELLED, and what it
// leaves is judged by tools nobody here wrote (fsck.fat, mtools, xorriso) and
// by the store's own checker.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "common/call_cancel.h"
#include "common/result_codes.h"
#include "format/emulated_area.h"
#include "format/fat_tools.h"
#include "hiddenstore/device_area.h"
#include "hiddenstore/store_operations.h"
#include "platform/emulated/emulated_host.h"
#include "support/virtual_drive_fixture.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace ufdk::testing {
namespace {

constexpr uint32_t kHidden = 40960;
constexpr uint32_t kCdrom = 8192;

// Once the call on this thread has written `after` sectors, UFDK_CancelCall
// is called from a second thread and waited for, so the call meets its next
// safe point already asked.
struct CancelAfter {
  CancelAfter(char l, uint64_t a) : letter(l), after(a) {}
  char letter;
  uint64_t after;
  int answer = -1;
  std::vector<uint64_t> marks;  // the count after each transfer
  std::function<void()> then;   // run right after the cancel, when set
  static void sink(uint64_t written, void* context) {
    auto* self = static_cast<CancelAfter*>(context);
    self->marks.push_back(written);
    if (self->answer != -1 || written < self->after) return;
    std::thread([self] { self->answer = UFDK_CancelCall(self->letter); }).join();
    if (self->then) self->then();
  }
};

class ScopedSink {
 public:
  explicit ScopedSink(CancelAfter& cancel) {
    UFDK_SetWriteProgressSink(&CancelAfter::sink, &cancel);
  }
  ~ScopedSink() { UFDK_SetWriteProgressSink(nullptr, nullptr); }
};

std::string text_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const std::filesystem::path& file, size_t size, uint8_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
  std::ofstream(file, std::ios::binary) << bytes;
}

class LongCallCancel : public VirtualDriveTest {
 protected:
  void SetUp() override {
    auto o = options_for(emu::Family::TV7122, kHidden + kCdrom + 131072);
    o.hiddenSectors = kHidden;
    o.cdromSectors = kCdrom;
    drive_ = attach('E', o);
    ASSERT_TRUE(drive_);
    // E: the CD-ROM, F: the data LUN of the same drive.
    ASSERT_EQ(UFDK_GetRelatedLetter('E'), 'F');
  }

  // The data LUN's public area, sector 0 on, as a file of its own.
  std::filesystem::path public_area_file(const std::string& name) {
    const auto file = temp_.file(name);
    const emu::LunInfo lun = drive_->luns().at(1);
    std::ofstream out(file, std::ios::binary);
    for (uint32_t at = 0; at < lun.publicSectors; at += 2048) {
      const auto part =
          drive_->read_flash(lun.start + at, std::min<uint32_t>(2048, lun.publicSectors - at));
      out.write(reinterpret_cast<const char*>(part.data()),
                static_cast<std::streamsize>(part.size()));
    }
    return file;
  }

  // Every stored name with its bytes, read out through the export.
  std::map<std::string, std::string> whole_store() {
    std::vector<uint8_t> names(64 * 1024);
    std::map<std::string, std::string> files;
    if (UFDK_GetDataList(names.data(), static_cast<uint32_t>(names.size()), 'F') != 1) return files;
    for (size_t at = 0; names[at] != 0;) {
      const std::string name(reinterpret_cast<const char*>(&names[at]));
      at += name.size() + 1;
      const auto out = temp_.file("out.bin");
      EXPECT_EQ(UFDK_ReadDataFromHidden(out.c_str(), name.c_str(), 1, 'F', nullptr), 1u) << name;
      files[name] = text_of(out);
    }
    return files;
  }

  void expect_store_sound() {
    UFDK_StoreCheck check{};
    std::vector<char> report(4096);
    ASSERT_EQ(UFDK_CheckHiddenStore('F', &check, report.data(), 4096), 1);
    EXPECT_EQ(check.Sound, 1u) << report.data();
  }

  std::shared_ptr<emu::VirtualDrive> drive_;
};

TEST_F(LongCallCancel, NoCallRunningIsNoDriveAndABadLetterABadArgument) {
  EXPECT_EQ(UFDK_CancelCall('F'), 0);
  EXPECT_EQ(UFDK_GetLastResult(), UFDK_RESULT_NO_DRIVE);
  EXPECT_EQ(UFDK_CancelCall('#'), 0);
  EXPECT_EQ(UFDK_GetLastResult(), UFDK_RESULT_BAD_ARGUMENT);
}

// A format asked to end once it has written leaves no volume that mounts,
// neither a half-made one nor the old one; asked after its last write, it is
// whole and done.
TEST_F(LongCallCancel, ACancelledFormatLeavesNoVolumeAtAll) {
  const auto tools = FatTools::find();
  if (!tools) GTEST_SKIP() << "fsck.fat and mtools are not installed";
  CancelAfter count{'F', UINT64_MAX};
  {
    const ScopedSink sink(count);
    ASSERT_EQ(UFDK_FormatDisk('F', 0), 1);
  }
  const uint64_t total = count.marks.back();
  // The fixed-geometry pass begins with its one-sector master boot record.
  uint64_t secondPass = 0;
  for (size_t i = 1; i < count.marks.size() && secondPass == 0; ++i)
    if (count.marks[i] - count.marks[i - 1] == 1) secondPass = count.marks[i - 1];
  ASSERT_GT(secondPass, 0u);
  const uint32_t sectors = drive_->luns().at(1).publicSectors;
  struct Case {
    const char* when;
    uint64_t after;
    bool done;
  };
  for (const Case c :
       {Case{"after the first batch", 1, false}, Case{"in the first pass", secondPass / 2, false},
        Case{"after the second pass's boot record", secondPass + 1, false},
        Case{"after the last write", total, true}}) {
    SCOPED_TRACE(c.when);
    ASSERT_EQ(UFDK_FormatDisk('F', 0), 1);  // the old volume
    // E, the CD-ROM's letter, names the same drive.
    CancelAfter cancel{'E', c.after};
    int formatted = -1;
    uint32_t result = 0;
    {
      const ScopedSink sink(cancel);
      formatted = UFDK_FormatDisk('F', 0);
      result = UFDK_GetLastResult();
    }
    EXPECT_EQ(cancel.answer, 1);
    const auto area = public_area_file("area.img");
    if (c.done) {
      EXPECT_EQ(formatted, 1);
      EXPECT_TRUE(FatTools::clean(tools->fsck(area, 63 * 512, sectors - 63)));
      continue;
    }
    EXPECT_EQ(formatted, 0);
    EXPECT_EQ(result, uint32_t{UFDK_RESULT_CANCELLED});
    EXPECT_EQ(text_of(area).substr(0, 512), std::string(512, '\0')) << "no partition table";
    EXPECT_NE(tools->fsck(area, 0, sectors).status, 0);
    EXPECT_NE(tools->minfo(area, 0).status, 0);
  }
}

// The virtual drives' host, whose label query (a format asks it after its
// last check, before its first write) cancels the call on `letter` first.
class CancelAtLabelQuery final : public platform::Host {
 public:
  explicit CancelAtLabelQuery(char letter) : letter_(letter) { platform::override_host(this); }
  ~CancelAtLabelQuery() override { platform::override_host(nullptr); }
  std::unique_ptr<platform::PassThrough> open_volume(char l, platform::OpenMode mode) override {
    return host().open_volume(l, mode);
  }
  platform::DriveType drive_type(char l) override { return host().drive_type(l); }
  std::optional<std::string> volume_label(char l) override {
    if (answer == -1) std::thread([this] { answer = UFDK_CancelCall(letter_); }).join();
    return host().volume_label(l);
  }
  bool set_volume_label(char l, std::string_view label) override {
    return host().set_volume_label(l, label);
  }
  std::optional<std::string> volume_file_system(char l) override {
    return host().volume_file_system(l);
  }
  std::optional<uint32_t> storage_device_number(char l) override {
    return host().storage_device_number(l);
  }
  std::unique_ptr<platform::RemovableDevice> find_removable_device(char l) override {
    return host().find_removable_device(l);
  }
  void sleep_ms(uint32_t ms) override { host().sleep_ms(ms); }
  int answer = -1;

 private:
  static platform::Host& host() { return platform::EmulatedHost::instance(); }
  char letter_;
};

// Asked to end before its first write, a format leaves the old volume whole.
TEST_F(LongCallCancel, AFormatCancelledBeforeItWritesKeepsTheOldVolume) {
  const auto tools = FatTools::find();
  if (!tools) GTEST_SKIP() << "fsck.fat and mtools are not installed";
  ASSERT_EQ(UFDK_FormatDisk('F', 0), 1);
  const auto before = text_of(public_area_file("before.img"));
  int formatted = -1;
  uint32_t result = 0;
  {
    CancelAtLabelQuery host('E');
    formatted = UFDK_FormatDisk('F', 0);
    result = UFDK_GetLastResult();
    EXPECT_EQ(host.answer, 1);
  }
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(result, uint32_t{UFDK_RESULT_CANCELLED});
  const auto area = public_area_file("area.img");
  EXPECT_TRUE(text_of(area) == before) << "the old volume, untouched";
  EXPECT_TRUE(
      FatTools::clean(tools->fsck(area, 63 * 512, drive_->luns().at(1).publicSectors - 63)));
}

// The CD-ROM area holds the old image until the first chunk of the new one
// is written; a copy asked to end after that leaves no image at all.
TEST_F(LongCallCancel, ACancelledCdromWriteLeavesNoImageThatReads) {
  if (!find_tool("xorriso")) GTEST_SKIP() << "xorriso is not installed";
  const auto tree = temp_.file("tree");
  std::filesystem::create_directories(tree);
  write_bytes(tree / "big.bin", 1 << 20, 7);
  const auto iso = temp_.file("disc.iso");
  ASSERT_EQ(
      run_tool("xorriso -as mkisofs -quiet -V CANCEL -o " + iso.string() + " " + tree.string())
          .status,
      0);
  const auto lists = [](const std::filesystem::path& image) {
    return run_tool("xorriso -indev " + image.string() + " -find / -type f").output;
  };
  // The anchor a UDF reader looks for, at byte 524 288 (sector 1024).
  constexpr uint32_t kAnchor = 1024;
  struct Case {
    uint64_t after;
    bool clearingFails;
    uint32_t result;
  };
  for (const Case c :
       {Case{128, false, UFDK_RESULT_CANCELLED}, Case{1024, false, UFDK_RESULT_CANCELLED},
        Case{2048, false, UFDK_RESULT_CANCELLED},
        // Then the area is neither old nor new: no cancel.
        Case{128, true, UFDK_RESULT_IO_ERROR}}) {
    SCOPED_TRACE(c.after);
    ASSERT_EQ(UFDK_WriteToCDROM(iso.c_str(), 0, 'E'), 1);  // the old image
    CancelAfter cancel('F', c.after);
    int written = -1;
    uint32_t result = 0;
    {
      const ScopedSink sink(cancel);
      // The vendor data write (the copy's command on this family).
      if (c.clearingFails) cancel.then = [this] { drive_->fail_nth_command(0xD8, 1, 0x08); };
      written = UFDK_WriteToCDROM(iso.c_str(), 0, 'E');
      result = UFDK_GetLastResult();
    }
    drive_->clear_faults();
    EXPECT_EQ(cancel.answer, 1);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(result, c.result);
    if (c.clearingFails) continue;
    const auto area = temp_.file("area.iso");
    const auto bytes = drive_->read_flash(drive_->luns().at(0).start, kCdrom);
    if (c.after > kAnchor) {
      const auto anchor = drive_->read_flash(drive_->luns().at(0).start + kAnchor, 4);
      EXPECT_EQ(anchor, std::vector<uint8_t>(anchor.size(), 0)) << "the UDF anchor is cleared";
    }
    std::ofstream(area, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(lists(area).find("big.bin"), std::string::npos) << lists(area);
    EXPECT_NE(lists(iso).find("big.bin"), std::string::npos);
  }
}

// A put asked to end stops before its entry is stored: the checker finds the
// store sound and it reads exactly as before, also for a name it replaces.
TEST_F(LongCallCancel, ACancelledPutLeavesTheStoreAsItWas) {
  ASSERT_EQ(UFDK_InitHidden(0, 'F'), 1);
  write_bytes(temp_.file("a.txt"), 3000, 1);
  write_bytes(temp_.file("b.bin"), 200000, 2);
  for (const char* name : {"a.txt", "b.bin"})
    ASSERT_EQ(UFDK_WriteDataToHidden(temp_.file(name).c_str(), name, 1, 'F', nullptr), 1u);
  const auto before = whole_store();
  ASSERT_EQ(before.size(), 2u);
  write_bytes(temp_.file("big.bin"), 6 << 20, 3);
  for (const char* name : {"new.bin", "b.bin"}) {
    SCOPED_TRACE(name);
    CancelAfter cancel('E', 2048);
    uint32_t stored = 9;
    uint32_t result = 0;
    {
      const ScopedSink sink(cancel);
      stored = UFDK_WriteDataToHidden(temp_.file("big.bin").c_str(), name, 1, 'F', nullptr);
      result = UFDK_GetLastResult();
    }
    EXPECT_EQ(cancel.answer, 1);
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(result, uint32_t{UFDK_RESULT_CANCELLED});
    expect_store_sound();
    EXPECT_EQ(whole_store(), before);
  }
  // The store takes the next put as if nothing had happened.
  ASSERT_EQ(UFDK_WriteDataToHidden(temp_.file("big.bin").c_str(), "new.bin", 1, 'F', nullptr), 1u);
  expect_store_sound();
  EXPECT_EQ(whole_store().at("new.bin"), text_of(temp_.file("big.bin")));
}

// Cancels the call on the drive at its first progress step.
class CancelAtFirstStep final : public hiddenstore::MessageSink {
 public:
  void post(uint32_t message, uintptr_t, intptr_t) override {
    if (message == WM_HIDDEN_PROGRESS && answer == -1)
      std::thread([this] { answer = UFDK_CancelCall('E'); }).join();
  }
  int answer = -1;
};

// A read-out asked to end leaves no file at the target, nor beside it, and an
// existing target as it was.
TEST_F(LongCallCancel, ACancelledGetLeavesNoFile) {
  ASSERT_EQ(UFDK_InitHidden(0, 'F'), 1);
  write_bytes(temp_.file("big.bin"), 6 << 20, 4);
  ASSERT_EQ(UFDK_WriteDataToHidden(temp_.file("big.bin").c_str(), "big.bin", 1, 'F', nullptr), 1u);
  const auto folder = temp_.file("out");
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "kept.bin") << "old contents";
  for (const char* target : {"fresh.bin", "kept.bin"}) {
    SCOPED_TRACE(target);
    auto handle = transport::OpenUsb('F');
    ASSERT_TRUE(handle);
    hiddenstore::DeviceHiddenArea area(handle);
    const CancellableCall call(area.drive_key());
    CancelAtFirstStep sink;
    const auto path = (folder / target).string();
    EXPECT_EQ(hiddenstore::ReadHiddenFile(area, path.c_str(), "big.bin", &sink), kCallCancelled);
    EXPECT_EQ(sink.answer, 1);
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      left.insert(entry.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{"kept.bin"});
    EXPECT_EQ(text_of(folder / "kept.bin"), "old contents");
  }
}

}  // namespace
}  // namespace ufdk::testing
