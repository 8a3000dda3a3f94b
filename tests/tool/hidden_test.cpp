// ufdk hidden LETTER init|put|ls|stat|get|rm|check: the file store in the
// hidden area as a user drives it, and check's exit status.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <span>

#include "common/byte_order.h"
#include "tool_session.h"

namespace ufdk::tooltest {
namespace {

// Drives the tool's hidden verbs against a disk image that SetUp makes for each test, and judges
// them by exit status, the two output streams and the files left behind. Tests first run init,
// since without it every reading verb fails, then put files in and read the listing, the contents
// and the check verdict back. State lives in the image between tool runs, so the order of calls
// within a test matters. The interruption test at the end attaches a larger image of its own.
class HiddenTest : public ToolSession {
 protected:
  void SetUp() override {
    ToolSession::SetUp();
    // 8 MiB of hidden area: room for files of several 2048-sector chunks.
    image_ = create_image("store.img", "tv7122", "64M", {"--hidden", "16384"});
  }
  // The words of verb land after the drive letter, so an option passed here, as in {"--json",
  // "ls"}, is given as "hidden F --json ls". Tests that need an option in front of "hidden" build
  // the argument list themselves. The input string is what the tool reads as the answer to a
  // confirmation.
  ToolRun hidden(std::vector<std::string> verb, const std::string& input = "") {
    std::vector<std::string> args = {"-d", "F=" + image_.string(), "hidden", "F"};
    args.insert(args.end(), verb.begin(), verb.end());
    return ufdk(args, input);
  }
  std::filesystem::path image_;
};

TEST_F(HiddenTest, WithoutAStoreEveryReaderSaysSo) {
  // Only the first element names its type: a range-for over a braced list deduces the element type
  // from it, and the bare lists after it give nothing to deduce from.
  for (const std::vector<std::string>& verb :
       {std::vector<std::string>{"check"}, {"ls"}, {"stat", "a.txt"}, {"get", "a.txt", "out"}}) {
    SCOPED_TRACE(verb[0]);
    expect_one_line_failure(hidden(verb), "holds no file store. (UFDK_RESULT_NO_STORE)");
  }
  // The failed get must not leave an empty target behind.
  EXPECT_FALSE(std::filesystem::exists(path("out")));
}

TEST_F(HiddenTest, FilesRoundTripByteForByte) {
  // init asks for confirmation, and with no input the answer would count as a refusal, hence
  // --yes.
  ASSERT_TRUE(hidden({"--yes", "init"}).ok());
  const ToolRun empty = hidden({"ls"});
  EXPECT_EQ(empty.exit, 0) << empty;
  EXPECT_EQ(empty.out, "(no stored files)\n");
  // Three full 2048-sector chunks and a partial sector.
  const std::string big = pattern_bytes(3 * 2048 * 512 + 77, 42);
  write_file(path("big.bin"), big);
  write_file(path("note.txt"), "x");

  // No stored name is given, so the file is stored under the last part of its path, big.bin; the
  // next put names its file explicitly, with a space in the name.
  const ToolRun put = hidden({"put", path("big.bin").string()});
  ASSERT_TRUE(put.ok()) << put;
  EXPECT_EQ(put.out, "stored " + path("big.bin").string() + " as big.bin\n");
  EXPECT_FALSE(contains(put.err, "storing [")) << "no progress bar into a pipe\n" << put;
  ASSERT_TRUE(hidden({"put", path("note.txt").string(), "my note"}).ok());

  const ToolRun ls = hidden({"ls"});
  ASSERT_TRUE(ls.ok()) << ls;
  // Sizes are whole 512-byte sectors, rounded up: 3 * 2048 full sectors plus one for the last 77
  // bytes make 6145, and the single byte of note.txt takes 1.
  EXPECT_EQ(ls.out, "big.bin\t6145 sectors\nmy note\t1 sectors\n");
  const ToolRun json = hidden({"--json", "ls"});
  ASSERT_TRUE(json.ok()) << json;
  EXPECT_EQ(json.json(), nlohmann::json::parse(R"([{"name": "big.bin", "sectors": 6145},
                                                   {"name": "my note", "sectors": 1}])"));
  const ToolRun stat = hidden({"stat", "big.bin"});
  ASSERT_TRUE(stat.ok()) << stat;
  EXPECT_EQ(stat.out, "6145\n");

  const ToolRun get = hidden({"get", "big.bin", path("big.out").string()});
  ASSERT_TRUE(get.ok()) << get;
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of 3 MB each.
  // Equality also covers the length: the padding of the last sector must not reach the copy.
  EXPECT_TRUE(read_file(path("big.out")) == big) << "the copy differs from the original";
  ASSERT_TRUE(hidden({"get", "my note", path("note.out").string()}).ok());
  EXPECT_EQ(read_file(path("note.out")), "x");

  const ToolRun check = hidden({"check"});
  EXPECT_EQ(check.exit, 0) << check;
  EXPECT_TRUE(contains(check.out, "2 files;")) << check;
  EXPECT_TRUE(contains(check.out, "the store is sound")) << check;

  // Replacing a file keeps one copy under the name.
  write_file(path("note.txt"), "second");
  ASSERT_TRUE(hidden({"put", path("note.txt").string(), "my note"}).ok());
  // note.out still holds "x" from the earlier get, so this also shows that get replaces an
  // existing target.
  ASSERT_TRUE(hidden({"get", "my note", path("note.out").string()}).ok());
  EXPECT_EQ(read_file(path("note.out")), "second");

  const ToolRun rm = hidden({"--yes", "rm", "my note"});
  ASSERT_TRUE(rm.ok()) << rm;
  EXPECT_EQ(rm.out, "deleted my note\n");
  EXPECT_EQ(hidden({"ls"}).out, "big.bin\t6145 sectors\n");
  const ToolRun sound = hidden({"--json", "check"});
  EXPECT_EQ(sound.exit, 0) << sound;
  EXPECT_EQ(sound.json().at("sound"), true);
  EXPECT_EQ(sound.json().at("files"), 1);
}

TEST_F(HiddenTest, MissingNamesAndRefusedWritesFailClearly) {
  ASSERT_TRUE(hidden({"--yes", "init"}).ok());
  write_file(path("kept.txt"), "kept");
  ASSERT_TRUE(hidden({"put", path("kept.txt").string()}).ok());

  expect_one_line_failure(hidden({"stat", "gone"}), "no stored file named 'gone'", kUsage);
  expect_one_line_failure(hidden({"get", "gone", path("gone.out").string()}),
                          "no stored file named 'gone'", kUsage);
  EXPECT_FALSE(std::filesystem::exists(path("gone.out")));
  expect_one_line_failure(hidden({"--yes", "rm", "gone"}), "no stored file named 'gone'", kUsage);

  // Names of 260 bytes or more are refused before any job starts.
  expect_one_line_failure(hidden({"put", path("kept.txt").string(), std::string(260, 'n')}),
                          "storing failed: The name or path is too long.", kUsage);
  // More than the store holds: refused, and the store keeps what it had.
  write_file(path("huge.bin"), std::string(9u << 20, 'h'));
  // 9 MiB is 18432 sectors, more than the 16384 of the whole hidden area, so the file cannot fit
  // whatever else is stored.
  const ToolRun full = hidden({"put", path("huge.bin").string()});
  EXPECT_EQ(full.exit, 1) << full;
  EXPECT_TRUE(contains(full.err, "ufdk: storing failed")) << full;
  EXPECT_TRUE(contains(full.err, "(UFDK_RESULT_STORE_FULL)")) << "the library's cause\n" << full;

  // The refused put must leave neither a listed name nor an inconsistency that check would report.
  const ToolRun after = hidden({"check"});
  EXPECT_EQ(after.exit, 0) << after;
  EXPECT_EQ(hidden({"ls"}).out, "kept.txt\t1 sectors\n");
}

TEST_F(HiddenTest, CheckFailsOnAnInconsistentStore) {
  ASSERT_TRUE(hidden({"--yes", "init"}).ok());
  write_file(path("a.bin"), pattern_bytes(5000, 3));
  ASSERT_TRUE(hidden({"put", path("a.bin").string()}).ok());

  // The header's AllocatedSectors (big-endian at byte 16 of hidden sector 0)
  // no longer covers the stored file.
  const std::string drive = "F=" + image_.string();
  // The tool gets a bare file name and the test reads it back through path(), so this relies on
  // the tool running in the session's directory.
  ASSERT_TRUE(ufdk({"-d", drive, "sectors", "read", "F", "0", "1", "header.bin"}).ok());
  std::string header = read_file(path("header.bin"));
  ASSERT_EQ(header.size(), 512u);
  // Writes a 32-bit zero over bytes 16 to 19 and leaves the rest of the sector alone. The 5000
  // bytes of a.bin need 10 sectors, so a count of 0 contradicts the file entry.
  store_be32(std::span(reinterpret_cast<uint8_t*>(header.data()), header.size()), 16, 0);
  write_file(path("header.bin"), header);
  ASSERT_TRUE(ufdk({"-d", drive, "--yes", "sectors", "write", "F", "0", "header.bin"}).ok());

  const ToolRun check = hidden({"check"});
  EXPECT_EQ(check.exit, kUnsound) << check;
  EXPECT_TRUE(contains(check.out, "problem: ")) << check;
  EXPECT_FALSE(contains(check.out, "the store is sound")) << check;
  EXPECT_TRUE(contains(check.err, "ufdk: the store is not sound (")) << check;
  const ToolRun json = hidden({"--json", "check"});
  // JSON output doesn't soften the status: an unsound store still exits with kUnsound, so scripts
  // can rely on either.
  EXPECT_EQ(json.exit, kUnsound) << json;
  EXPECT_EQ(json.json().at("sound"), false);
  EXPECT_FALSE(json.json().at("problems").empty());
}

// Verbs that destroy data ask first: "n" or no answer at all keep the
// data; "y", --yes before the verb or -y after it go ahead.
TEST_F(HiddenTest, DestructiveVerbsAskFirst) {
  write_file(path("keep.txt"), "keep me");
  write_file(path("zeros.bin"), std::string(512, '\0'));
  // Starts from a fresh store holding just keep.txt, whatever the previous verb did to it. The
  // lambda returns nothing because ASSERT_ macros need a void function.
  auto prepare = [&] {
    ASSERT_TRUE(hidden({"--yes", "init"}).ok());
    ASSERT_TRUE(hidden({"put", path("keep.txt").string()}).ok());
  };
  // False after each of the three verbs: init and rm leave a store without the file, and zeros
  // over sector 0 destroy the header that ls needs.
  auto kept = [&] { return hidden({"ls"}).out == "keep.txt\t1 sectors\n"; };
  struct Verb {
    const char* name;
    std::vector<std::string> args;  // after "-d F=IMAGE"
  };
  const Verb verbs[] = {
      {"hidden init", {"hidden", "F", "init"}},
      {"hidden rm", {"hidden", "F", "rm", "keep.txt"}},
      {"sectors write", {"sectors", "write", "F", "0", path("zeros.bin").string()}},
  };
  for (const auto& v : verbs) {
    SCOPED_TRACE(v.name);
    std::vector<std::string> args = {"-d", "F=" + image_.string()};
    args.insert(args.end(), v.args.begin(), v.args.end());
    prepare();
    // The empty string is end of input without an answer. Both refusals run on the same store, as
    // neither may change it.
    for (const char* answer : {"n\n", ""}) {
      const ToolRun run = ufdk(args, answer);
      EXPECT_EQ(run.exit, kCancelled) << run;
      EXPECT_TRUE(contains(run.err, "? [y/N] ")) << run;
      EXPECT_TRUE(contains(run.err, "ufdk: cancelled")) << run;
      EXPECT_EQ(run.out, "") << run;
      EXPECT_TRUE(kept()) << "declined with '" << answer << "'";
    }
    ToolRun yes = ufdk(args, "y\n");
    EXPECT_TRUE(yes.ok()) << yes;
    EXPECT_FALSE(kept());

    for (const bool before : {true, false}) {
      // The run before this one destroyed the data, so each forced run needs a new store for its
      // kept() check to mean anything.
      prepare();
      std::vector<std::string> forced = args;
      if (before)
        forced.insert(forced.begin(), "--yes");
      else
        forced.push_back("-y");
      const ToolRun run = ufdk(forced);
      EXPECT_TRUE(run.ok()) << run;
      EXPECT_FALSE(contains(run.err, "[y/N]")) << run;
      EXPECT_FALSE(kept());
    }
  }
}

}  // namespace
}  // namespace ufdk::tooltest

namespace ufdk::tooltest {
namespace {

// Ctrl-C or SIGTERM while a large file is stored or copied out: the job ends
// at its next safe point, the tool says why and exits 6, and the store holds
// what it held, the target no file.
TEST_F(HiddenTest, AnInterruptedPutOrGetStopsAtASafePoint) {
  // The image from SetUp has only 8 MiB of hidden area. Here 1000000 sectors hold stored.bin and a
  // second copy of the same size, 2 * 409600 = 819200 sectors, so a put of new.bin can't fail for
  // lack of room before the signal.
  const auto image = create_image("big.img", "tv7122", "1G", {"--hidden", "1000000"});
  const std::string d = "F=" + image.string();
  ASSERT_TRUE(ufdk({"-d", d, "-y", "hidden", "F", "init"}).ok());
  write_file(path("small.txt"), "kept\n");
  ASSERT_TRUE(ufdk({"-d", d, "hidden", "F", "put", path("small.txt").string()}).ok());
  // A sparse file: large, quick to make.
  { std::ofstream(path("large.bin")); }
  // Extends the empty file just created to 200 MiB, which is 409600 sectors in the listing below.
  std::filesystem::resize_file(path("large.bin"), 200u << 20);
  ASSERT_TRUE(ufdk({"-d", d, "hidden", "F", "put", path("large.bin").string(), "stored.bin"}).ok());
  struct Case {
    std::vector<std::string> verb;
    const char* bar;
    int signal;
    bool json;
  };
  const Case cases[] = {
      {{"put", path("large.bin").string(), "new.bin"}, "storing", SIGINT, false},
      {{"put", path("large.bin").string(), "new.bin"}, "storing", SIGTERM, true},
      {{"get", "stored.bin", path("out.bin").string()}, "reading", SIGINT, false},
  };
  // The cases share one store, so each also depends on the one before having left it unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb[0] + (c.json ? " --json" : ""));
    std::vector<std::string> args = {"-d", d, "hidden", "F"};
    if (c.json) args.insert(args.begin(), "--json");
    args.insert(args.end(), c.verb.begin(), c.verb.end());
    const ToolRun run = ufdk_signalled_at_progress(args, c.bar, c.signal);
    EXPECT_EQ(run.exit, kCancelled) << run;
    // A declined confirmation also exits with kCancelled; these messages tell an interrupted job
    // from one.
    EXPECT_TRUE(contains(run.err, "interrupted; the call stops at its next safe point")) << run;
    EXPECT_TRUE(contains(run.err, "The call was cancelled. (UFDK_RESULT_CANCELLED)")) << run;
    if (c.json) {
      EXPECT_EQ(run.json().at("error").at("code"), 14) << run;  // UFDK_RESULT_CANCELLED
    }
    const ToolRun listed = ufdk({"-d", d, "hidden", "F", "ls"});
    // new.bin must be missing altogether, not listed with a partial size.
    EXPECT_EQ(listed.out, "small.txt\t1 sectors\nstored.bin\t409600 sectors\n") << listed;
    EXPECT_TRUE(ufdk({"-d", d, "hidden", "F", "check"}).ok());
    EXPECT_FALSE(std::filesystem::exists(path("out.bin")));
  }
}

}  // namespace
}  // namespace ufdk::tooltest
