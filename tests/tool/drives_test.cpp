// Which drives the tool works on: the built-in virtual drive (created on first
// use, and said so), drives named with -d, and what scan, info and serial
// show of them.
#include "tool_session.h"

namespace ufdk::tooltest {
namespace {

using DrivesTest = ToolSession;

// Runs the tool with no -d and expects it to make its own drive at E:, announce that on stderr and
// keep stdout for the answer. A store made by one run must then be found by the next, which shows
// that the drive lives in its image file and not in the process.
TEST_F(DrivesTest, BuiltInDriveIsCreatedOnFirstUseAndSaidSo) {
  const ToolRun first = ufdk({"info"});
  ASSERT_TRUE(first.ok()) << first;
  const std::string image = builtin_image().string();
  EXPECT_TRUE(std::filesystem::exists(image));
  EXPECT_TRUE(contains(first.err, "created the built-in virtual drive at E: (" + image + ")"))
      << first;
  EXPECT_TRUE(contains(first.out, "drive          E:")) << first;

  // The next run finds it, with what the first one stored.
  ASSERT_TRUE(ufdk({"--yes", "hidden", "E", "init"}).ok());
  // The check can pass only if this run opened the existing image; a newly made drive would have
  // no store and would bring the notice again.
  const ToolRun second = ufdk({"hidden", "E", "check"});
  EXPECT_TRUE(second.ok()) << second;
  // The notice comes once, when the drive is made.
  EXPECT_EQ(second.err, "") << second;
}

// Without a data home the image goes to .local/share under the home directory, which is a folder
// of the test here. The letter is E as before, so scripts see no difference.
TEST_F(DrivesTest, BuiltInDriveFallsBackToTheHomeDataDirectory) {
  unset_data_home();
  const ToolRun run = ufdk({"--json", "info", "E"});
  ASSERT_TRUE(run.ok()) << run;
  EXPECT_TRUE(std::filesystem::exists(path("home/.local/share/ufdk/builtin-drive.img"))) << run;
  EXPECT_EQ(run.json().at("letter"), "E");
}

TEST_F(DrivesTest, NoBuiltInDriveWhereNoneIsUsed) {
  const auto image = create_image("stick.img", "tv7126", "16M");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"version"},
                                               {"emu", "info", image.string()},
                                               {"-d", "F=" + image.string(), "scan"},
                                               {"--help"},
                                               {"--version"}}) {
    const ToolRun run = ufdk(args);
    EXPECT_TRUE(run.ok()) << args[0] << "\n" << run;
    EXPECT_FALSE(contains(run.err, "built-in")) << run;
  }
  EXPECT_FALSE(std::filesystem::exists(data_home() / "ufdk"));
}

// A CD-ROM area gives a drive a second LUN and with it the next letter: the stick named at F also
// takes G, so three drives make four records. The third is named with --drive and a small m, which
// must work like -d and come out as M.
TEST_F(DrivesTest, ScanListsEveryLunOfEveryNamedDrive) {
  const auto stick = create_image("stick.img", "tv7122", "64M",
                                  {"--cdrom", "4096", "--serial", "STICK0000000000000042"});
  const auto locked =
      create_image("locked.img", "tv7126", "16M", {"--write-protect", "--serial", "0042"});
  // Made without --serial, so its record shows the serial that new images get by default.
  const auto old = create_image("old.img", "tv7101", "16M");
  const std::vector<std::string> drives = {
      "-d", "F=" + stick.string(), "-d", "K=" + locked.string(), "--drive", "m=" + old.string()};

  std::vector<std::string> args = drives;
  args.insert(args.end(), {"scan", "--json"});
  const ToolRun json = ufdk(args);
  ASSERT_TRUE(json.ok()) << json;
  EXPECT_FALSE(contains(json.err, "built-in"));
  const auto records = json.json();
  struct Expected {
    const char* letter;
    int kind;
    int lun;
    const char* serial;
    const char* family;
  };
  // The rows follow the order of the records. The table output further down puts the kinds in
  // words: 4 is a CD-ROM, 3 a removable drive, 2 a removable one that is write-protected.
  const Expected expected[] = {
      {"F", 4, 0, "STICK0000000000000042", "TV7122"},  // the CD-ROM LUN, record 0
      {"G", 3, 1, "STICK0000000000000042", "TV7122"},  // the data LUN
      {"K", 2, 0, "0042", "TV7126"},                   // write-protected
      {"M", 3, 0, "UFDK0000000000000001", "TV7101"},
  };
  // Has to be an ASSERT: the loop runs over the records and indexes expected with the same i, so a
  // surplus record would read past the array.
  ASSERT_EQ(records.size(), std::size(expected)) << json;
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(expected[i].letter);
    EXPECT_EQ(records[i].at("letter"), expected[i].letter);
    // Each path has the Windows device form, \\.\F: for letter F.
    EXPECT_EQ(records[i].at("path"), std::string("\\\\.\\") + expected[i].letter + ":");
    EXPECT_EQ(records[i].at("kind"), expected[i].kind);
    EXPECT_EQ(records[i].at("lun"), expected[i].lun);
    EXPECT_EQ(records[i].at("serial"), expected[i].serial);
    EXPECT_EQ(records[i].at("family"), expected[i].family);
  }

  // Starts again from the bare drive list, since args already holds the first run's verb and
  // --json.
  args = drives;
  args.push_back("scan");
  const ToolRun table = ufdk(args);
  ASSERT_TRUE(table.ok()) << table;
  for (const char* line :
       {"F:      CD-ROM", "G:      removable  ", "K:      removable, write-protected", "M:      "})
    EXPECT_TRUE(contains(table.out, line)) << line << "\n" << table;
}

// IDs are shown in upper-case hex without prefix or padding: abcd becomes ABCD, and 0x12 becomes
// 12, not 0012. The JSON and the text form must agree on this.
TEST_F(DrivesTest, InfoAndSerialShowTheIdentity) {
  const auto image = create_image(
      "id.img", "tv7122", "64M",
      {"--vid", "abcd", "--pid", "0x12", "--serial", "ID0000000000000007", "--hidden", "4096"});
  const std::string drive = "F=" + image.string();

  const ToolRun json = ufdk({"-d", drive, "info", "F", "--json"});
  ASSERT_TRUE(json.ok()) << json;
  const auto info = json.json();
  EXPECT_EQ(info.at("letter"), "F");
  EXPECT_EQ(info.at("vid"), "ABCD");
  EXPECT_EQ(info.at("pid"), "12");
  EXPECT_EQ(info.at("serial"), "ID0000000000000007");
  EXPECT_EQ(info.at("hidden_sectors"), 4096);

  // A letter may be given in lower case and with its colon; f: means the same drive as F.
  const ToolRun text = ufdk({"-d", drive, "info", "f:"});
  ASSERT_TRUE(text.ok()) << text;
  EXPECT_TRUE(contains(text.out, "USB ID         ABCD:12")) << text;
  EXPECT_TRUE(contains(text.out, "hidden area    4096 sectors")) << text;

  const ToolRun serial = ufdk({"-d", drive, "serial", "F"});
  ASSERT_TRUE(serial.ok()) << serial;
  // The whole output is compared: the serial and a newline with no label, so a script can take it
  // as it is.
  EXPECT_EQ(serial.out, "ID0000000000000007\n");
}

// The stick's CD-ROM and data LUN take F and G, while the single drive at K has one letter, so
// both answers of related are covered.
TEST_F(DrivesTest, RelatedLettersAndEject) {
  // Letters belong together by serial number: the two devices need their own.
  const auto stick = create_image("stick.img", "tv7140ab", "32M",
                                  {"--cdrom", "2048", "--serial", "STICK0000000000000001"});
  const auto single = create_image("single.img", "tv7126", "16M", {"--serial", "ALONE01"});
  const std::vector<std::string> drives = {"-d", "F=" + stick.string(), "-d",
                                           "K=" + single.string()};
  // Puts the same two drives before every verb, because each run of the tool attaches its drives
  // anew.
  auto run = [&](std::vector<std::string> verb) {
    std::vector<std::string> args = drives;
    args.insert(args.end(), verb.begin(), verb.end());
    return ufdk(args);
  };
  EXPECT_EQ(run({"related", "F"}).out, "F: and G: belong to one device\n");
  // Asked from the other side, G must name F; the relation holds both ways.
  const auto related = run({"--json", "related", "G"}).json();
  EXPECT_EQ(related.at("related"), "F");
  EXPECT_EQ(related.at("other_letter"), true);
  EXPECT_EQ(run({"related", "K"}).out, "K: has no other letter\n");

  // Ejecting one letter removes the whole device, and the message says so. Q belongs to no drive
  // and gets the status for that, not a general failure.
  const ToolRun eject = run({"eject", "G"});
  EXPECT_TRUE(eject.ok()) << eject;
  EXPECT_EQ(eject.out, "the device of G: was removed; it is safe to unplug\n");
  EXPECT_EQ(run({"eject", "Q"}).exit, kNoDrive);
}

// Each failure: its exit status, one line "ufdk: ..." on stderr, nothing on stdout.
TEST_F(DrivesTest, DriveMistakesFailWithOneLine) {
  const auto image = create_image("one.img", "tv7126", "16M");
  const auto other = create_image("two.img", "tv7126", "16M");
  const std::string drive = "F=" + image.string();
  struct Mistake {
    std::vector<std::string> args;
    const char* says;
    int exit;
  };
  const Mistake mistakes[] = {
      {{"-d", "F", "info", "F"}, "--drive wants LETTER=TARGET", kUsage},
      {{"-d", "1=" + image.string(), "info", "F"}, "not a drive letter: '1'", kUsage},
      {{"-d", "F=" + path("none.img").string(), "info", "F"}, "cannot attach", kUsage},
      {{"-d", drive, "-d", "F=" + other.string(), "scan"}, "cannot attach", kUsage},
      {{"-d", drive, "info", "Q"}, "drive Q: No drive is attached", kNoDrive},
      {{"-d", drive, "info", "FF"}, "not a drive letter: 'FF'", kUsage},
      {{"-d", drive, "serial", "Q"}, "cannot read the serial number", kNoDrive},
      {{"-d", drive, "related", "Q"}, "drive Q: No drive is attached", kNoDrive},
      {{"-d", drive, "status", "Q"}, "(UFDK_RESULT_NO_DRIVE)", kNoDrive},
      {{"-d", drive, "sectors", "read", "F", "4096", "1", "out.bin"},
       "sectors 4096+1 lie outside the hidden area",
       kUsage},
  };
  for (const auto& m : mistakes) {
    SCOPED_TRACE(m.says);
    const ToolRun run = ufdk(m.args);
    EXPECT_EQ(run.exit, m.exit) << run;
    EXPECT_EQ(run.out, "") << run;
    EXPECT_EQ(run.err.rfind("ufdk: ", 0), 0u) << run;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run;
    EXPECT_TRUE(contains(run.err, m.says)) << run;
  }
}

}  // namespace
}  // namespace ufdk::tooltest
