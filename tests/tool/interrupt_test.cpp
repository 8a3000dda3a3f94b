// Real SIGINT and SIGTERM sent to the tool while a call runs on a drive made
// slow (ufdk emu fault --slow-writes): a format and a CD-ROM write stop at a
// safe point, leaving no volume or image the host would take for whole; a
// change that cannot stop midway is completed and reported as done.
#include <csignal>
#include <optional>

#include "format/fat_tools.h"
#include "tool/tool_session.h"

namespace ufdk::tooltest {
namespace {

using testing::FatTools;
using testing::run_tool;

constexpr const char* kSlowWrite = "50000";  // microseconds a data write command

class Interrupt : public ToolSession {
 protected:
  // E: the CD-ROM, F: the data LUN.
  void SetUp() override {
    ToolSession::SetUp();
    image_ = create_image("slow.img", "tv7122", "64M", {"--cdrom", "8192", "--hidden", "65536"});
  }

  void slow_down() {
    ASSERT_TRUE(ufdk({"emu", "fault", image_.string(), "--slow-writes", kSlowWrite}).ok());
  }

  std::vector<std::string> on(std::vector<std::string> verb, bool json = false) const {
    verb.insert(verb.begin(), {"-d", "E=" + image_.string()});
    if (json) verb.insert(verb.begin(), "--json");
    return verb;
  }

  // A copy of the area of the CD-ROM LUN or of the data LUN, as the host reads it.
  std::filesystem::path area(bool cdrom) {
    const auto info = image_info(image_);
    for (const auto& lun : info.at("luns")) {
      if (lun.at("cdrom") != cdrom) continue;
      const uint64_t offset =
          info.at("data_offset").get<uint64_t>() + lun.at("start").get<uint64_t>() * 512;
      const auto copy = path(cdrom ? "cdrom-area.img" : "data-area.img");
      EXPECT_TRUE(testing::copy_sparse_range(image_, offset,
                                             lun.at("public_sectors").get<uint64_t>() * 512, copy));
      return copy;
    }
    ADD_FAILURE() << "no such LUN";
    return {};
  }

  // mtools through the area's partition table, as the host mounts it.
  testing::ToolRun minfo_of_data_area() {
    write_file(path("mtoolsrc"), "drive x: file=\"" + area(false).string() + "\" partition=1\n");
    return run_tool("MTOOLSRC=" + path("mtoolsrc").string() + " minfo x:");
  }

  std::filesystem::path image_;
};

void expect_cancelled(const ToolRun& run, bool json) {
  EXPECT_EQ(run.exit, kCancelled) << run;
  EXPECT_TRUE(contains(run.err, "interrupted; the call stops at its next safe point")) << run;
  EXPECT_TRUE(contains(run.err, "The call was cancelled. (UFDK_RESULT_CANCELLED)")) << run;
  EXPECT_FALSE(contains(run.err, "the change was already under way")) << run;
  if (json) {
    ASSERT_NO_THROW(run.json()) << run;
    EXPECT_EQ(run.json().at("error").at("code"), 14) << run;
    EXPECT_EQ(run.json().at("error").at("name"), "UFDK_RESULT_CANCELLED") << run;
  }
}

struct SignalCase {
  int signal;
  bool json;
};
constexpr SignalCase kSignals[] = {{SIGINT, false}, {SIGTERM, true}};

TEST_F(Interrupt, AFormatStopsAndLeavesNoVolumeTheHostWouldMount) {
  const auto fat = FatTools::find();
  if (!fat) GTEST_SKIP() << "no fsck.fat or mtools";
  // A whole volume first: the judges take it, and the interrupted format must
  // not leave it (or a half-made one) in sight.
  ASSERT_TRUE(ufdk(on({"-y", "format", "F"})).ok());
  ASSERT_EQ(minfo_of_data_area().status, 0) << minfo_of_data_area().output;
  slow_down();
  for (const SignalCase& c : kSignals) {
    SCOPED_TRACE(c.json ? "SIGTERM --json" : "SIGINT");
    const ToolRun run =
        ufdk_signalled_at_progress(on({"-y", "format", "F"}, c.json), "sectors written", c.signal);
    expect_cancelled(run, c.json);
    const auto mounted = minfo_of_data_area();
    EXPECT_NE(mounted.status, 0) << mounted.output;
    EXPECT_TRUE(contains(mounted.output, "does not have a BIOS partition table")) << mounted.output;
  }
  // The drive takes a format again once it is fast.
  ASSERT_TRUE(ufdk({"emu", "fault", image_.string(), "--slow-writes", "0"}).ok());
  ASSERT_TRUE(ufdk(on({"-y", "format", "F"})).ok());
  EXPECT_EQ(minfo_of_data_area().status, 0);
}

TEST_F(Interrupt, ACdromWriteStopsAndLeavesNoCompleteImage) {
  if (!testing::find_tool("xorriso")) GTEST_SKIP() << "no xorriso";
  std::filesystem::create_directory(path("disc"));
  write_file(path("disc") / "payload.bin", pattern_bytes(1500000, 7));
  const auto made = run_tool("xorriso -as mkisofs -quiet -V DISC -o " + path("disc.iso").string() +
                             " " + path("disc").string());
  ASSERT_EQ(made.status, 0) << made.output;
  const auto listing = [&] { return run_tool("xorriso -indev " + area(true).string() + " -ls /"); };
  ASSERT_TRUE(ufdk(on({"-y", "cdrom", "E", "write", path("disc.iso").string()})).ok());
  ASSERT_TRUE(contains(listing().output, "'payload.bin'")) << listing().output;
  slow_down();
  for (const SignalCase& c : kSignals) {
    SCOPED_TRACE(c.json ? "SIGTERM --json" : "SIGINT");
    const ToolRun run = ufdk_signalled_at_progress(
        on({"-y", "cdrom", "E", "write", path("disc.iso").string()}, c.json), "CD-ROM E: [",
        c.signal);
    expect_cancelled(run, c.json);
    // Neither the new image nor the old one: the area's start is cleared.
    const auto after = listing();
    EXPECT_FALSE(contains(after.output, "payload.bin")) << after.output;
    EXPECT_TRUE(contains(after.output, "0 sessions")) << after.output;
  }
}

// A deletion is never left half-done: both signals are held, and the tool
// reports the deletion, says so and exits 0.
TEST_F(Interrupt, ADeletionUnderWayIsCompletedAndReportedAsDone) {
  ASSERT_TRUE(ufdk(on({"-y", "hidden", "F", "init"})).ok());
  { std::ofstream(path("big.bin")); }
  std::filesystem::resize_file(path("big.bin"), 4u << 20);
  write_file(path("note.txt"), "kept\n");
  ASSERT_TRUE(ufdk(on({"hidden", "F", "put", path("big.bin").string()})).ok());
  ASSERT_TRUE(ufdk(on({"hidden", "F", "put", path("note.txt").string()})).ok());
  slow_down();
  const ToolRun run = ufdk_signalled_at_progress(on({"-y", "hidden", "F", "rm", "big.bin"}),
                                                 "deleting [", SIGINT, SIGTERM);
  EXPECT_EQ(run.exit, kDone) << run;
  EXPECT_EQ(run.out, "deleted big.bin\n") << run;
  EXPECT_TRUE(contains(run.err,
                       "ufdk: interrupted; the change was already under way and was completed (it "
                       "could not stop safely midway; every interrupt, a second one too, was held "
                       "until it ended)\r\n"))
      << run;
  const ToolRun listed = ufdk(on({"hidden", "F", "ls"}));
  EXPECT_EQ(listed.out, "note.txt\t1 sectors\n") << listed;
  const ToolRun check = ufdk(on({"hidden", "F", "check"}));
  EXPECT_TRUE(check.ok()) << check;
  EXPECT_FALSE(contains(check.out, "note:")) << "nothing left half-done\n" << check;
}

// A held change that fails says so with the library's reason, and exits with
// the failure's own status.
TEST_F(Interrupt, AHeldChangeThatFailsSaysWhy) {
  ASSERT_TRUE(ufdk(on({"-y", "hidden", "F", "init"})).ok());
  slow_down();
  // The power goes a few writes into the new store.
  ASSERT_TRUE(ufdk({"emu", "fault", image_.string(), "--cut-after-writes", "8"}).ok());
  const ToolRun run = ufdk_signalled_when_held(on({"-y", "hidden", "F", "init"}), SIGINT);
  EXPECT_EQ(run.exit, kFailed) << run;
  EXPECT_TRUE(contains(run.err, "ufdk: cannot create the store")) << run;
  EXPECT_TRUE(contains(run.err, "ufdk: interrupted; the change was already under way and failed: "))
      << run;
}

}  // namespace
}  // namespace ufdk::tooltest
