// What scripts rely on: exit statuses, --json on every verb, no progress bars
// into logs, and the questions and warnings before what cannot be undone.
#include "tool/tool_session.h"
#include "ufdk_version.h"

namespace ufdk::tooltest {
namespace {

using Conventions = ToolSession;

TEST_F(Conventions, UsageErrorsExitWithTwoAndHelpNamesTheCodes) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{}, "A subcommand is required"},
      {{"scna"}, "unknown verb; did you mean 'scan'?"},
      {{"frobnicate"}, "unknown verb"},
      {{"-d", "F=x.img", "scna"}, "unknown verb; did you mean 'scan'?"},
      {{"hidden", "E", "lss"}, "unknown action of 'hidden'; did you mean 'ls'?"},
      {{"emu", "creat", "x.img"}, "unknown action of 'emu'; did you mean 'create'?"},
      {{"scan", "--bogus"}, "unknown options"},
      {{"--bogus", "scan"}, "unknown options"},
      {{"related"}, "LETTER is required"},
      {{"info", "12"}, "not a drive letter"},
      {{"partition", "E", "carve"}, "ACTION"},
      {{"emu", "create", "x.img", "--family", "tv7122", "--size", "9Q"}, "unknown size suffix"},
      {{"--json", "-d", "E", "scan"}, "--drive wants LETTER=TARGET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const ToolRun run = ufdk(c.args);
    EXPECT_EQ(run.exit, kUsage) << run;
    // With --json the error object is all that standard output holds.
    if (c.args.empty() || c.args[0] != "--json")
      EXPECT_EQ(run.out, "") << run;
    else
      EXPECT_EQ(run.json().at("error").at("name"), "UFDK_TOOL_USAGE") << run;
    EXPECT_TRUE(contains(run.err, c.says)) << run;
  }

  const ToolRun version = ufdk({"--version"});
  EXPECT_EQ(version.exit, 0) << version;
  EXPECT_EQ(version.out.rfind("ufdk 2.", 0), 0u) << version;

  const ToolRun help = ufdk({"--help"});
  EXPECT_EQ(help.exit, 0) << help;
  EXPECT_TRUE(contains(help.out, "Usage: ufdk ")) << "the name, not the path\n" << help;
  EXPECT_TRUE(contains(help.out, "6  cancelled: declined at a confirmation")) << help;
  EXPECT_TRUE(contains(help.out, "7  a question's answer is no")) << help;
  const ToolRun verbHelp = ufdk({"format", "--help"});
  EXPECT_EQ(verbHelp.exit, 0) << verbHelp;
  for (const char* part : {"Usage: ufdk format", "--json", "--drive", "Example:", "Exit status:"})
    EXPECT_TRUE(contains(verbHelp.out, part)) << part << "\n" << verbHelp;
}

// The tool is an application of libufdk.so like any other; the libraries
// only some verbs need are not loaded at its start.
TEST_F(Conventions, TheToolRunsOnTheSharedLibrary) {
  add_environment("LD_TRACE_LOADED_OBJECTS=1");  // the loader lists what it loads, then stops
  const ToolRun loaded = ufdk({"--version"});
  EXPECT_TRUE(contains(loaded.out, "libufdk.so.2 => /")) << loaded;
  EXPECT_FALSE(contains(loaded.out, "not found")) << loaded;
  EXPECT_FALSE(contains(loaded.out, "libcrypto")) << loaded;
  EXPECT_FALSE(contains(loaded.out, "libudev")) << loaded;
}

// The library's load and unload lines stay out of what the tool prints, at a
// terminal or not, also when the tool works on a drive.
TEST_F(Conventions, TheLibrarysLinesStayOutOfTheToolsOutput) {
  const std::string version = "ufdk " + std::string(UFDK_VERSION_STRING);
  EXPECT_EQ(ufdk({"--version"}).out, version + "\n");
  EXPECT_EQ(ufdk_with_terminal_stdout({"--version"}).out, version + "\r\n");
  for (const ToolRun& run : {ufdk({"scan", "--json"}), ufdk_with_terminal_stdout({"scan"})}) {
    EXPECT_TRUE(run.ok()) << run;
    EXPECT_TRUE(contains(run.out, "TV7122")) << run;
    EXPECT_FALSE(contains(run.out + run.err, "Library be")) << run;
  }
}

// Every verb form with --json prints one JSON value on one line, also the
// verbs that change the drive, and nothing of it is progress or prompts.
TEST_F(Conventions, JsonOnEveryVerb) {
  const auto image =
      create_image("d.img", "tv7122", "64M", {"--cdrom", "4096", "--hidden", "2048"});
  write_file(path("note.txt"), "a note\n");
  write_file(path("cd.iso"), pattern_bytes(4 * 512, 3));
  write_file(path("pw.txt"), "\nsecret1\n");
  write_file(path("pw2.txt"), "secret1\n");
  write_file(path("sector.bin"), std::string(512, 'S'));
  const std::string d = "F=" + image.string();
  // F: the CD-ROM, G: the data LUN.
  const std::vector<std::vector<std::string>> forms = {
      {"version"},
      {"emu", "create", path("other.img").string(), "--family", "tv7126", "--size", "16M"},
      {"emu", "info", image.string()},
      {"-d", d, "scan"},
      {"-d", d, "related", "G"},
      {"-d", d, "info", "G"},
      {"-d", d, "serial", "G"},
      {"-d", d, "serial", "G", "set", "SN-JSON-1"},
      {"-d", d, "identity", "G", "--vendor", "ACME"},
      {"-d", d, "sectors", "write", "G", "5", path("sector.bin").string()},
      {"-d", d, "sectors", "read", "G", "5", "1", path("back.bin").string()},
      {"-d", d, "cdrom", "F", "size"},
      {"-d", d, "cdrom", "F", "write", path("cd.iso").string()},
      {"-d", d, "cdrom", "F", "refresh"},
      {"-d", d, "partition", "G", "show"},
      {"-d", d, "removable", "G", "show"},
      {"-d", d, "hidden", "G", "init"},
      {"-d", d, "hidden", "G", "put", path("note.txt").string()},
      {"-d", d, "hidden", "G", "ls"},
      {"-d", d, "hidden", "G", "stat", "note.txt"},
      {"-d", d, "hidden", "G", "get", "note.txt", path("out.txt").string()},
      {"-d", d, "hidden", "G", "check"},
      {"-d", d, "hidden", "G", "rm", "note.txt"},
      {"-d", d, "format", "G", "--label", "JSON"},
      {"-d", d, "label", "G", "JSON2"},
      {"-d", d, "status", "G"},
      {"-d", d, "password", "G", "change", "--password-file", path("pw.txt").string(), "--hint",
       "h\xff"},
      {"-d", d, "password", "G", "exists"},
      {"-d", d, "password", "G", "hint"},
      {"-d", d, "password", "G", "check", "--password-file", path("pw2.txt").string()},
      {"-d", d, "login", "G", "--password-file", path("pw2.txt").string()},
      {"-d", d, "logout", "G"},
      // Last: a new division, which formats every data area.
      {"-d", d, "partition", "G", "set", "--hidden", "2048", "--cdrom", "4096"},
  };
  std::string hintJson;
  for (auto args : forms) {
    args.push_back("--json");
    args.push_back("-y");
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    const ToolRun run = ufdk(args);
    ASSERT_EQ(run.exit, 0) << run;
    ASSERT_FALSE(run.out.empty()) << run;
    EXPECT_EQ(run.out.back(), '\n') << run;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run;
    nlohmann::json value;
    ASSERT_NO_THROW(value = run.json()) << run;
    EXPECT_TRUE(value.is_object() || value.is_array()) << run;
    if (value.is_object() && value.contains("letter")) {
      EXPECT_TRUE(value.at("letter").is_string());
    }
    EXPECT_FALSE(contains(run.err, "%]") || contains(run.err, "] 100%")) << "no bar into a pipe";
    if (args.size() > 4 && args[4] == "hint") hintJson = run.out;
  }
  // A byte that is no UTF-8 comes out replaced, never as it is.
  EXPECT_EQ(nlohmann::json::parse(hintJson).at("hint"), "h\xEF\xBF\xBD") << hintJson;
}

TEST_F(Conventions, PasswordExistsAnswersThroughItsExitStatus) {
  const auto image = create_image("d.img", "tv7126", "16M");
  const std::string d = "F=" + image.string();
  EXPECT_EQ(ufdk({"-d", d, "password", "F", "exists"}).exit, kAnswerNo);
  write_file(path("pw.txt"), "\nsecret1\n");
  ASSERT_TRUE(
      ufdk({"-d", d, "password", "F", "change", "--password-file", path("pw.txt").string()}).ok());
  EXPECT_EQ(ufdk({"-d", d, "password", "F", "exists"}).exit, kDone);
  EXPECT_EQ(ufdk({"-d", d, "password", "Q", "exists"}).exit, kNoDrive);
}

TEST_F(Conventions, NewUsbIdsAreAskedAboutAndTheScanWarnedOf) {
  const auto image = create_image("d.img", "tv7126", "16M");
  const std::string d = "F=" + image.string();
  const std::string before = read_file(image);
  const ToolRun declined = ufdk({"-d", d, "identity", "F", "--vid", "1234"}, "n\n");
  EXPECT_EQ(declined.exit, kCancelled) << declined;
  EXPECT_TRUE(contains(declined.err, "scan does not list the drive")) << declined;
  EXPECT_TRUE(contains(declined.err, "to 1234:")) << declined;
  EXPECT_EQ(read_file(image), before);
  const ToolRun zero = ufdk({"-d", d, "identity", "F", "--pid", "0000"}, "n\n");
  EXPECT_TRUE(contains(zero.err, "never listed by scan")) << zero;

  // Texts alone change nothing the scan looks at: no question.
  EXPECT_TRUE(ufdk({"-d", d, "identity", "F", "--vendor", "ACME"}).ok());
  // One rule for serial lengths, whichever verb stores it.
  const std::string serial(25, 's');
  expect_one_line_failure(ufdk({"-d", d, "serial", "F", "set", serial}), "at most 24", kUsage);
  expect_one_line_failure(ufdk({"-d", d, "identity", "F", "--serial", serial}), "at most 24",
                          kUsage);
}

// Partitions made by the tool allow five wrong attempts: before the fifth the
// user is told that it is the last and what a wrong one wipes.
TEST_F(Conventions, TheLastPasswordTryIsAnnounced) {
  const auto image = create_image("d.img", "tv7126", "64M");
  const std::string d = "F=" + image.string();
  write_file(path("secrets.txt"), "right1\nhint\n");
  ASSERT_TRUE(ufdk({"-d", d, "-y", "removable", "F", "set", "--lun0", "40000", "--lun0-private",
                    "10000", "--secrets-file", path("secrets.txt").string()})
                  .ok());
  for (int tries = 5; tries > 1; --tries) {
    const ToolRun wrong = ufdk({"-d", d, "password", "F", "check"}, "wrong\n");
    EXPECT_EQ(wrong.exit, kRefused) << wrong;
    EXPECT_FALSE(contains(wrong.err, "last try")) << wrong;
  }
  const ToolRun last = ufdk_at_terminal({"-d", d, "password", "F", "check"}, "right1");
  EXPECT_TRUE(last.ok()) << last;
  EXPECT_TRUE(contains(last.err, "this is the last try: a wrong password wipes the hidden area"))
      << last;
  EXPECT_TRUE(contains(last.err, "(last try) Password: ")) << last;
}

TEST_F(Conventions, CtrlCAtAPasswordPromptRestoresTheTerminal) {
  const auto image = create_image("d.img", "tv7126", "16M");
  bool echoBack = false;
  const ToolRun run =
      ufdk_interrupted_at_prompt({"-d", "F=" + image.string(), "login", "F"}, echoBack);
  EXPECT_EQ(run.exit, 128 + SIGINT) << run;
  EXPECT_TRUE(echoBack) << "echo stays off after Ctrl-C\n" << run;
}

}  // namespace
}  // namespace ufdk::tooltest

namespace ufdk::tooltest {
namespace {

// The texts a terminal was shown, one per redraw.
std::vector<std::string> redraws(const std::string& terminal) {
  std::vector<std::string> lines;
  std::string current;
  for (const char c : terminal) {
    if (c == '\r' || c == '\n') {
      if (!current.empty()) lines.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

// On a terminal the format counts the sectors it writes and the CD-ROM write
// fills its bar, each redrawn only when its text changes.
TEST_F(Conventions, ProgressOnATerminalFollowsTheWrites) {
  const auto image = create_image("d.img", "tv7122", "256M", {"--cdrom", "8192"});
  const std::string d = "F=" + image.string();
  const ToolRun format = ufdk_with_terminal_stderr({"-d", d, "-y", "format", "G"});
  ASSERT_TRUE(format.ok()) << format;
  const auto counts = redraws(format.err);
  ASSERT_FALSE(counts.empty()) << format;
  EXPECT_TRUE(contains(counts.back(), "format G: ")) << format;
  EXPECT_TRUE(contains(counts.back(), " sectors written")) << format;
  const uint64_t written = std::stoull(counts.back().substr(std::string("format G: ").size()));
  EXPECT_GT(written, 32u) << "boot records, the FATs and the root directory";
  for (size_t i = 1; i < counts.size(); ++i) EXPECT_NE(counts[i], counts[i - 1]) << format;

  write_file(path("cd.iso"), pattern_bytes(3000 * 512, 5));
  const ToolRun cdrom =
      ufdk_with_terminal_stderr({"-d", d, "-y", "cdrom", "F", "write", path("cd.iso").string()});
  ASSERT_TRUE(cdrom.ok()) << cdrom;
  const auto bars = redraws(cdrom.err);
  ASSERT_FALSE(bars.empty()) << cdrom;
  EXPECT_EQ(bars.back(), "CD-ROM F: [##############################] 100%") << cdrom;
  for (size_t i = 1; i < bars.size(); ++i) EXPECT_NE(bars[i], bars[i - 1]) << cdrom;
}

}  // namespace
}  // namespace ufdk::tooltest
