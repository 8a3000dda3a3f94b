// One exit-status table for every verb, and the --json error object that
// goes with each failure: the library's code, name and sentence where a
// library call failed, the tool's own (from 1000 on) where it did not.
#include <csignal>
#include <cstdio>
#include <fstream>

#include "tool/tool_session.h"
#include "ufdk/ufdk.h"

namespace ufdk::tooltest {
namespace {

class ExitStatus : public ToolSession {
 protected:
  void SetUp() override {
    ToolSession::SetUp();
    // F: the CD-ROM and G: the data LUN of one drive; H: a drive with a password.
    image_ = create_image("d.img", "tv7122", "64M", {"--cdrom", "4096", "--hidden", "2048"});
    locked_ = create_image("p.img", "tv7126", "16M");
    // K: the CD-ROM and L: the data LUN of a drive slow enough to interrupt.
    slow_ = create_image("slow.img", "tv7122", "64M", {"--cdrom", "4096", "--hidden", "2048"});
    ASSERT_TRUE(ufdk({"emu", "fault", slow_.string(), "--slow-writes", "30000"}).ok());
    write_file(path("disc.iso"), pattern_bytes(1u << 20, 3));
    write_file(path("pw.txt"), "\nsecret1\n");
    write_file(path("right.pw"), "secret1\n");
    write_file(path("wrong.pw"), "guess\n");
    write_file(path("note.txt"), "a note\n");
    ASSERT_TRUE(
        ufdk(with_drives({"password", "H", "change", "--password-file", path("pw.txt").string()}))
            .ok());
  }

  std::vector<std::string> with_drives(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-d", "F=" + image_.string(), "-d", "H=" + locked_.string(), "-d",
                               "K=" + slow_.string()});
    if (!large_.empty()) args.insert(args.begin(), {"-d", "J=" + large_.string()});
    return args;
  }

  // J: a drive whose store takes a file large enough to be interrupted.
  void add_large_drive() {
    large_ = create_image("large.img", "tv7122", "512M", {"--hidden", "600000"});
    ASSERT_TRUE(ufdk({"-d", "J=" + large_.string(), "-y", "hidden", "J", "init"}).ok());
    { std::ofstream(path("large.bin")); }
    std::filesystem::resize_file(path("large.bin"), 200u << 20);
  }

  std::filesystem::path image_, locked_, large_, slow_;
};

TEST_F(ExitStatus, OneTableForEveryVerbWithItsJsonError) {
  // A store whose header no longer covers its file: not sound.
  ASSERT_TRUE(ufdk(with_drives({"-y", "hidden", "G", "init"})).ok());
  ASSERT_TRUE(ufdk(with_drives({"hidden", "G", "put", path("note.txt").string()})).ok());
  add_large_drive();
  ASSERT_TRUE(
      ufdk(with_drives({"sectors", "read", "G", "0", "1", path("header.bin").string()})).ok());
  std::string header = read_file(path("header.bin"));
  header.replace(16, 4, std::string(4, '\0'));
  write_file(path("bad-header.bin"), header);

  const std::string missing = path("missing.file").string();
  struct Case {
    std::vector<std::string> args;  // after the -d options
    const char* situation;
    int exit;
    std::string input = "";
    const char* interruptAt = nullptr;  // SIGINT once the progress bar shows this
    bool interruptHeld = false;         // SIGINT once the verb holds the signals
  };
  const Case cases[] = {
      {{"version"}, "done", kDone},
      {{"scan"}, "done", kDone},
      {{"related", "Q"}, "no such drive", kNoDrive},
      {{"eject", "Q"}, "no such drive", kNoDrive},
      {{"info", "Q"}, "no such drive", kNoDrive},
      {{"info", "12"}, "not a letter", kUsage},
      {{"serial", "Q"}, "no such drive", kNoDrive},
      {{"serial", "G", "set", ""}, "empty serial", kUsage},
      {{"serial", "G", "set", std::string(26, '7')}, "serial too long", kUsage},
      {{"identity", "Q", "--vendor", "ACME"}, "no such drive", kNoDrive},
      {{"identity", "G", "--vendor", "MUCH TOO LONG"}, "vendor too long", kUsage},
      {{"sectors", "read", "Q", "0", "1", path("o.bin").string()}, "no such drive", kNoDrive},
      {{"sectors", "read", "G", "0", "0", path("o.bin").string()}, "no sectors", kUsage},
      {{"-y", "sectors", "write", "G", "0", missing}, "input file missing", kUsage},
      {{"password", "H", "exists"}, "yes", kDone},
      {{"password", "G", "exists"}, "no", kAnswerNo},
      {{"password", "Q", "exists"}, "no such drive", kNoDrive},
      {{"password", "H", "frob"}, "unknown action", kUsage},
      {{"password", "H", "check", "--password-file", path("wrong.pw").string()},
       "wrong password",
       kRefused},
      {{"password", "H", "check", "--password-file", missing}, "password file missing", kUsage},
      {{"password", "H", "hint"}, "done", kDone},
      {{"password", "Q", "hint"}, "no such drive", kNoDrive},
      {{"login", "H", "--password-file", path("wrong.pw").string()}, "wrong password", kRefused},
      {{"login", "Q", "--password-file", path("right.pw").string()}, "no such drive", kNoDrive},
      {{"logout", "H"}, "public area shown already", kFailed},
      {{"status", "Q"}, "no such drive", kNoDrive},
      {{"hidden", "Q", "ls"}, "no such drive", kNoDrive},
      {{"hidden", "H", "ls"}, "no store", kFailed},
      {{"hidden", "G", "put", missing}, "input file missing", kUsage},
      {{"hidden", "G", "stat", "gone"}, "no such stored name", kUsage},
      {{"hidden", "G", "get", "gone", path("out").string()}, "no such stored name", kUsage},
      {{"hidden", "G", "rm", "note.txt"}, "declined", kCancelled, "n\n"},
      {{"hidden", "G", "check"}, "sound", kDone},
      {{"hidden", "J", "put", path("large.bin").string()},
       "interrupted",
       kCancelled,
       "",
       "storing"},
      {{"-y", "format", "L"}, "interrupted", kCancelled, "", "sectors written"},
      {{"-y", "cdrom", "K", "write", path("disc.iso").string()},
       "interrupted",
       kCancelled,
       "",
       "CD-ROM K: ["},
      // A change under way is completed: done, whatever the signal.
      {{"-y", "hidden", "L", "init"}, "interrupted, held", kDone, "", nullptr, true},
      {{"format", "Q"}, "no such drive", kNoDrive},
      {{"format", "G", "--label", "A*B"}, "bad label", kUsage},
      {{"format", "G"}, "declined", kCancelled, "n\n"},
      {{"label", "Q", "DATA"}, "no such drive", kNoDrive},
      {{"label", "G", "bad.label"}, "bad label", kUsage},
      {{"partition", "Q", "show"}, "no such drive", kNoDrive},
      {{"partition", "G", "set", "--hidden", "1"}, "declined", kCancelled, "n\n"},
      {{"removable", "Q", "show"}, "no such drive", kNoDrive},
      {{"cdrom", "Q", "size"}, "no such drive", kNoDrive},
      {{"-y", "cdrom", "F", "write", missing}, "input file missing", kUsage},
      {{"emu", "info", missing}, "image missing", kUsage},
      {{"emu", "create", path("x.img").string(), "--family", "tv9", "--size", "1M"},
       "unknown family",
       kUsage},
      {{"emu", "fault", missing, "--clear"}, "image missing", kUsage},
      {{"records", "show"}, "serial missing", kUsage},
      {{"frobnicate"}, "unknown verb", kUsage},
      // Last: the damaged header makes the store unsound.
      {{"-y", "sectors", "write", "G", "0", path("bad-header.bin").string()}, "done", kDone},
      {{"hidden", "G", "check"}, "store not sound", kUnsound},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown + "(" + c.situation + ")");
    const auto run = [&](const std::vector<std::string>& args) {
      if (c.interruptHeld) return ufdk_signalled_when_held(args, SIGINT);
      return c.interruptAt ? ufdk_signalled_at_progress(args, c.interruptAt, SIGINT)
                           : ufdk(args, c.input);
    };
    const ToolRun text = run(with_drives(c.args));
    EXPECT_EQ(text.exit, c.exit) << text;
    if (c.interruptHeld) {
      EXPECT_TRUE(contains(text.err, "the change was already under way and was completed")) << text;
    }
    const bool answer = c.exit == kDone || c.exit == kUnsound || c.exit == kAnswerNo;
    if (!answer) {
      EXPECT_EQ(text.out, "") << text;
      EXPECT_TRUE(contains(text.err, "ufdk: ")) << text;
    }

    auto args = with_drives(c.args);
    args.push_back("--json");
    const ToolRun json = run(args);
    EXPECT_EQ(json.exit, c.exit) << json;
    nlohmann::json value;
    ASSERT_NO_THROW(value = json.json()) << "one JSON document\n" << json;
    if (answer) {
      EXPECT_FALSE(value.is_object() && value.contains("error")) << json;
      continue;
    }
    const auto& error = value.at("error");
    const uint32_t code = error.at("code");
    const std::string name = error.at("name");
    EXPECT_FALSE(error.at("message").get<std::string>().empty()) << json;
    if (code < 1000) {
      // The library's own words, as it gives them for the code.
      EXPECT_EQ(name, UFDK_ResultName(code)) << json;
      EXPECT_EQ(error.at("message"), UFDK_DescribeResult(code)) << json;
      EXPECT_TRUE(contains(json.err, std::string("(") + name + ")")) << json;
    } else {
      EXPECT_EQ(code, 1000u + static_cast<uint32_t>(c.exit)) << json;
      EXPECT_EQ(name.rfind("UFDK_TOOL_", 0), 0u) << json;
    }
  }
}

// The label is the one fatlabel reads from the area the letter shows.
TEST_F(ExitStatus, LabelSetsTheShownVolumesLabelAsFatlabelReadsIt) {
  if (std::system("command -v fatlabel >/dev/null 2>&1") != 0) GTEST_SKIP() << "no fatlabel";
  ASSERT_TRUE(ufdk(with_drives({"-y", "format", "G"})).ok());
  const ToolRun set = ufdk(with_drives({"label", "G", "STICK 01", "--json"}));
  ASSERT_TRUE(set.ok()) << set;
  EXPECT_EQ(set.json().at("label"), "STICK 01");

  // The volume of the data LUN's area (at the offsets emu info gives), where
  // the area's master boot record puts it.
  const auto info = image_info(image_);
  const uint64_t dataOffset = info.at("data_offset");
  const uint64_t area = dataOffset + info.at("luns")[1].at("start").get<uint64_t>() * 512;
  const std::string bytes = read_file(image_);
  ASSERT_GE(bytes.size(), area + 512);
  const auto le32 = [&](uint64_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return uint64_t{v};
  };
  const uint64_t start = le32(area + 446 + 8), sectors = le32(area + 446 + 12);
  ASSERT_GE(bytes.size(), area + (start + sectors) * 512);
  write_file(path("area.img"), bytes.substr(area + start * 512, sectors * 512));
  FILE* pipe = ::popen(("fatlabel " + path("area.img").string() + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  ASSERT_TRUE(read);
  EXPECT_STREQ(line, "STICK 01\n");

  // An empty label removes it; a refused one leaves the volume as it was.
  EXPECT_EQ(ufdk(with_drives({"label", "G", "a:b"})).exit, kUsage);
  EXPECT_EQ(ufdk(with_drives({"--json", "info", "G"})).json().at("volume").at("label"), "STICK 01");
  ASSERT_TRUE(ufdk(with_drives({"label", "G", ""})).ok());
  EXPECT_EQ(ufdk(with_drives({"--json", "info", "G"})).json().at("volume").at("label"), "");
}

// Each letter names what was attached there, a device's second letter too.
TEST_F(ExitStatus, ScanShowsEachLettersTarget) {
  const ToolRun json = ufdk(with_drives({"scan", "--json"}));
  ASSERT_TRUE(json.ok()) << json;
  std::map<std::string, std::string> targets;
  for (const auto& record : json.json()) targets[record.at("letter")] = record.at("target");
  EXPECT_EQ(targets["F"], image_.string());
  EXPECT_EQ(targets["G"], image_.string());
  EXPECT_EQ(targets["H"], locked_.string());
  const ToolRun text = ufdk(with_drives({"scan"}));
  EXPECT_TRUE(contains(text.out, "TARGET")) << text;
  EXPECT_TRUE(contains(text.out, locked_.string())) << text;
  // The built-in drive is a target like any other.
  const ToolRun builtin = ufdk({"scan", "--json"});
  ASSERT_TRUE(builtin.ok()) << builtin;
  EXPECT_EQ(builtin.json()[0].at("target"), builtin_image().string());
}

}  // namespace
}  // namespace ufdk::tooltest
