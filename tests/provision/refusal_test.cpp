// What ufdk provision refuses before any drive is touched, and a drive that
// fails halfway while the others pass.
#include <sys/stat.h>

#include "provision_fixture.h"

namespace ufdk::tooltest {
namespace {

// Feeds provision bad recipes, secrets, targets and drives, and checks how far each failure
// reaches. Input that is wrong for the whole run must leave every image's digest as it was and
// create no serial state. A fault of one drive must fail that drive alone, with the others passing
// and the report naming the failed step. Tests of the first kind take digests before and after;
// the others look drives up in the report, by position or through drives_by_target.
class ProvisionRuns : public ProvisionSession {
 protected:
  // Each image's bytes, to show a refusal left them alone.
  std::vector<std::string> digests(const std::vector<std::string>& images) {
    // The results keep the order of the images, so two calls can be compared as whole vectors.
    std::vector<std::string> out;
    for (const auto& image : images)
      out.push_back(testing::run_tool("sha256sum " + image).output.substr(0, 64));
    return out;
  }
};

// One way to spoil a recipe: what labels the case in the trace, change edits one place in a full
// recipe, and says is the text the error must carry.
struct RecipeCase {
  const char* what;
  std::function<void(nlohmann::json&)> change;
  const char* says;
};

TEST_F(ProvisionRuns, BadRecipesAreRefusedNamingTheField) {
  const auto images = create_drives(2, "32M");
  const auto before = digests(images);
  // A sparse image larger than any division can hold.
  std::filesystem::resize_file((write_file(path("huge.iso"), "x"), path("huge.iso")),
                               (uint64_t{1} << 41) + 4096);
  // Several cases sit on a limit. A private part of 40000 equals the whole LUN and leaves no
  // public sector; a store of 5000 exceeds the 4096 hidden sectors; the long pattern makes 19
  // characters plus 9 digits, 28 against the 24 allowed. The huge image is 2^41 + 4096 =
  // 2199023259648 bytes, the number its message must repeat.
  const RecipeCase cases[] = {
      {"label too long", [](auto& r) { r["luns"][0]["label"] = "MUCH TOO LONG"; },
       "luns[0].label: expected 1 to 11 characters"},
      {"lower-case label", [](auto& r) { r["luns"][1]["label"] = "data"; }, "luns[1].label"},
      {"sectors not a number", [](auto& r) { r["luns"][0]["sectors"] = "most"; },
       "luns[0].sectors: expected a number of sectors or \"rest\""},
      {"rest before the last", [](auto& r) { r["luns"][0]["sectors"] = "rest"; },
       "luns[0].sectors: only the last LUN can take the rest"},
      {"private part fills the LUN", [](auto& r) { r["luns"][0]["private_sectors"] = 40000; },
       "luns[0].private_sectors"},
      {"three LUNs", [](auto& r) { r["luns"].push_back(r["luns"][0]); }, "luns: expected a list"},
      {"negative size", [](auto& r) { r["hidden_sectors"] = -1; }, "hidden_sectors"},
      {"unknown field", [](auto& r) { r["identity"]["colour"] = "red"; },
       "identity.colour: unknown field"},
      {"vid not hexadecimal", [](auto& r) { r["identity"]["vid"] = "12G4"; }, "identity.vid"},
      {"pattern without a number", [](auto& r) { r["serial"]["pattern"] = "SN%s"; },
       "serial.pattern"},
      {"serial too long", [](auto& r) { r["serial"]["pattern"] = "A-VERY-LONG-SERIAL-%09u"; },
       "serial.pattern: makes serial numbers longer than 24 characters"},
      {"store larger than the hidden area", [](auto& r) { r["store_sectors"] = 5000; },
       "store_sectors"},
      {"format not a flag", [](auto& r) { r["format"] = "yes"; }, "format: expected true or false"},
      {"missing hidden source",
       [](auto& r) { r["hidden_files"][1]["source"] = "files/absent.bin"; },
       "hidden_files[1].source: no such file"},
      {"missing image", [](auto& r) { r["cdrom"]["image"] = "absent.iso"; },
       "cdrom.image: no such file"},
      {"image too large", [](auto& r) { r["cdrom"]["image"] = "huge.iso"; },
       "cdrom.image: the image (2199023259648 bytes) is too large for any division"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh recipe, so an earlier fault cannot be the one that is
    // reported.
    nlohmann::json recipe = full_recipe();
    c.change(recipe);
    expect_one_line_failure(provision(images, standard_options(), write_recipe(recipe)), c.says,
                            kUsage);
  }
  // A field given twice is refused by its name, not taken from its last occurrence.
  const std::pair<std::string, const char*> repeated[] = {
      {R"({"hidden_sectors": 4096, "luns": [{"sectors": "rest", "label": "A"}],
           "hidden_sectors": 0})",
       "hidden_sectors: given twice"},
      {R"({"hidden_sectors": 0, "luns": [{"sectors": 100, "label": "A"},
           {"sectors": "rest", "label": "B", "label": "C"}]})",
       "luns[1].label: given twice"},
  };
  for (const auto& [text, says] : repeated) {
    SCOPED_TRACE(says);
    // These recipes are written as raw text because a parsed JSON object keeps one value per key
    // and would lose the repetition.
    write_file(path("twice.json"), text);
    expect_one_line_failure(provision(images, standard_options(), path("twice.json").string()),
                            says, kUsage);
  }
  // The third target spells the first one differently, so comparing the names as text would not
  // find the repetition.
  expect_one_line_failure(
      provision({images[0], images[1], path("./drive0.img").string()}, standard_options()),
      "target named twice");
  expect_one_line_failure(provision({images[0], path("absent.img").string()}, standard_options()),
                          "no such target");
  write_file(path("broken.json"), "{\"hidden_sectors\": 4096,");
  expect_one_line_failure(provision(images, standard_options(), path("broken.json").string()),
                          "is not valid JSON", kUsage);
  // Neither an image nor a block device: refused before a serial is taken.
  std::filesystem::create_directories(path("folder"));
  // Opening a FIFO for reading normally blocks until a writer appears, so a tool that opened its
  // targets before checking their type would hang here.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  for (const char* target : {"folder", "fifo"}) {
    SCOPED_TRACE(target);
    expect_one_line_failure(provision({images[0], path(target).string()}, standard_options()),
                            "not a drive image or block device", kUsage);
  }
  // One comparison covers all the refusals above, since they share the same two images. The absent
  // state file shows that no serial was taken in any of them.
  EXPECT_EQ(digests(images), before);
  EXPECT_FALSE(std::filesystem::exists(path("serial.state")));
  EXPECT_FALSE(std::filesystem::exists(path("report.json")));
}

TEST_F(ProvisionRuns, WrongSecretsFilesAreRefusedUnrepeated) {
  const auto images = create_drives(2, "32M");
  const auto before = digests(images);
  // Seventeen characters, one more than the limit of 16 that the message names.
  const std::string longPassword = "Seventeen-chars-x";
  // The file is read as a password line and a hint line for each LUN with a private part, here LUN
  // 0 alone. So one line lacks the hint, an empty file lacks the password, and four lines are two
  // too many.
  const std::pair<std::string, const char*> cases[] = {
      {kLunPassword + "\n", "no hint for LUN 0"},
      {"", "no password for LUN 0"},
      {"\n" + kLunHint + "\n", "the password of LUN 0 in"},
      {longPassword + "\n" + kLunHint + "\n", "is too long (at most 16 characters)"},
      {kLunPassword + "\n" + std::string(33, 'h') + "\n", "the hint of LUN 0"},
      {kLunPassword + "\n" + kLunHint + "\nSecondPass\nhint\n", "holds more lines than the 2"},
  };
  for (const auto& [lines, says] : cases) {
    SCOPED_TRACE(says);
    write_file(path("wrong.txt"), lines);
    expect_one_line_failure(
        provision(images, {"--yes", "--secrets-file", path("wrong.txt").string()}), says);
  }
  expect_one_line_failure(
      provision(images, {"--yes", "--secrets-file", path("absent.txt").string()}),
      "cannot read the secrets file");
  nlohmann::json open = full_recipe();
  // With no private part left, no LUN takes a secret, so even the normal two-line file holds too
  // much.
  open["luns"][0]["private_sectors"] = 0;
  expect_one_line_failure(
      provision(images, {"--yes", "--secrets-file", path("secrets.txt").string()},
                write_recipe(open)),
      "holds more lines than the 0");
  EXPECT_EQ(digests(images), before);
  EXPECT_FALSE(std::filesystem::exists(path("serial.state")));
  // The messages may say what is wrong with a password but must not quote it, even when it was
  // refused for its length.
  EXPECT_FALSE(contains(transcript(), longPassword));
  EXPECT_FALSE(contains(transcript(), kLunPassword));
}

TEST_F(ProvisionRuns, ADeclinedRunTouchesNothing) {
  const auto images = create_drives(1, "32M");
  const auto before = digests(images);
  // Without --yes the tool asks first, and an input that ends without an answer counts as a
  // refusal.
  const ToolRun declined =
      provision(images, {"--secrets-file", path("secrets.txt").string()});  // stdin: no answer
  EXPECT_EQ(declined.exit, 1) << declined;
  EXPECT_TRUE(contains(declined.err, "ufdk: cancelled")) << declined;
  EXPECT_EQ(digests(images), before);
  EXPECT_FALSE(std::filesystem::exists(path("serial.state")));
}

// Two private parts, their secrets typed on standard input. A TV7140AB drive
// keeps no password for a LUN behind its CD-ROM and the second: the library
// refuses that division, the run fails that drive alone.
TEST_F(ProvisionRuns, SecretsFromStandardInputServeEveryDriveThatKeepsThem) {
  const auto images = create_drives(3, "32M");
  nlohmann::json recipe = full_recipe();
  // A 32M image has 65536 sectors before any overhead. Halving LUN 0 leaves room for a second LUN
  // with its own private part, and its 12000 private sectors still fit in 20000.
  recipe["luns"][0]["sectors"] = 20000;
  recipe["luns"][1]["private_sectors"] = 4000;
  const std::string second = "Second-Lun-Pw";
  // The order is that of the secrets file: password and hint of LUN 0, then those of LUN 1.
  const std::string typed = kLunPassword + "\n" + kLunHint + "\n" + second + "\nlun one\n";
  // The command is built by hand because provision() passes no standard input. Leaving out
  // --secrets-file makes the tool read the secrets there.
  std::vector<std::string> a = {"provision", write_recipe(recipe)};
  a.insert(a.end(), images.begin(), images.end());
  a.insert(a.end(), {"--yes", "--report", path("report.json").string()});
  const ToolRun run = ufdk(a, typed);
  EXPECT_EQ(run.exit, 1) << run;
  EXPECT_TRUE(contains(run.out, images[0] + ": failed at luns: the data LUNs were not divided"))
      << run;
  const auto drives = report().at("drives");
  // Starts at 1 because create_drives makes image 0 the TV7140AB, the drive that was just seen to
  // fail.
  for (size_t i = 1; i < images.size(); ++i) {
    SCOPED_TRACE(images[i]);
    EXPECT_EQ(drives[i].at("result"), "passed");
    // Data LUN 1 shows at C: behind the CD-ROM at A: and LUN 0 at B:.
    EXPECT_EQ(ufdk({"-d", "A=" + images[i], "password", "C", "hint"}).out, "lun one\n");
    // Logging in with the second password shows that LUN 1 got its own secret and not the one of
    // LUN 0.
    EXPECT_TRUE(ufdk({"-d", "A=" + images[i], "login", "C"}, second + "\n").ok());
  }
  EXPECT_FALSE(contains(transcript(), second));
  EXPECT_FALSE(contains(transcript(), kLunPassword));
}

// The result each drive got in the report, by target.
std::map<std::string, nlohmann::json> drives_by_target(const nlohmann::json& report) {
  std::map<std::string, nlohmann::json> drives;
  // Looking up a target that is not in the map with [] adds a null value, and at() on that throws,
  // so a drive missing from the report still fails the test.
  for (const auto& d : report.at("drives")) drives[d.at("target")] = d;
  return drives;
}

TEST_F(ProvisionRuns, ADriveTooSmallForTheDivisionIsRefusedUntouchedAndTheOthersGoOn) {
  // Image 1 is replaced below, so the small drive stands between two good ones and the run has to
  // continue past it.
  auto images = create_drives(3);
  // 16 MiB: the hidden area and the CD-ROM fit, the LUNs' 40000 sectors do not.
  images[1] = create_image("small.img", "tv7122", "16M").string();
  // And a file that is no drive at all: it is not attached.
  write_file(path("notes.txt"), "not a drive\n");
  images.push_back(path("notes.txt").string());
  const std::string smallBefore = sha256sum(images[1]);
  const ToolRun run = provision(images, standard_options());
  EXPECT_EQ(run.exit, 1) << run;
  // The two failures come from different steps: the text file fails at attach, the small drive at
  // check.
  EXPECT_TRUE(contains(run.err, "ufdk: 2 of 4 drives failed")) << run;
  EXPECT_TRUE(contains(run.out, images[3] + ": failed at attach: cannot attach")) << run;
  EXPECT_TRUE(contains(run.err, images[1] + " refused, left untouched")) << run;
  EXPECT_TRUE(contains(run.out, images[1] + ": failed at check:")) << run;
  auto drives = drives_by_target(report());
  EXPECT_EQ(drives[images[0]].at("result"), "passed");
  EXPECT_EQ(drives[images[2]].at("result"), "passed");
  const auto& failed = drives[images[1]];
  EXPECT_EQ(failed.at("result"), "failed");
  EXPECT_EQ(failed.at("failed_step"), "check");
  EXPECT_FALSE(failed.at("reason").get<std::string>().empty());
  // Refused before the first write to any drive: not a byte changed, no serial spent.
  EXPECT_EQ(sha256sum(images[1]), smallBefore);
  EXPECT_EQ(failed.at("serial"), "");
  // Failed drives leave no gap: the first and third targets get 1 and 2, and the counter stops at
  // 3.
  EXPECT_EQ(drives[images[0]].at("serial"), "SN000001");
  EXPECT_EQ(drives[images[2]].at("serial"), "SN000002");
  EXPECT_EQ(read_file(path("serial.state")), "3\n");
}

TEST_F(ProvisionRuns, APasswordLongerThanAFamilyKeepsIsRefusedBeforeAnyWrite) {
  // The sole LUN takes all the space and has a private part, so the two lines of the secrets file
  // match. There is no serial or CD-ROM, which leaves the password length as the difference that
  // matters between the two drives.
  recipe_ = nlohmann::json::parse(R"({"hidden_sectors": 4096,
      "luns": [{"sectors": "rest", "private_sectors": 12000, "label": "PUB"}]})");
  // A TV7140AA keeps passwords of 8 characters; the secrets' has 14.
  const std::vector<std::string> images = {create_image("short.img", "tv7140aa", "64M").string(),
                                           create_image("long.img", "tv7122", "64M").string()};
  const std::string before = sha256sum(images[0]);
  const ToolRun run = provision(images, standard_options());
  EXPECT_EQ(run.exit, kFailed) << run;
  EXPECT_EQ(sha256sum(images[0]), before) << "the refused drive was touched";
  auto drives = drives_by_target(report());
  EXPECT_EQ(drives[images[0]].at("failed_step"), "check");
  EXPECT_TRUE(contains(drives[images[0]].at("reason"), "keeps at most 8")) << drives[images[0]];
  // The report gives the library's result by name next to the readable reason, so scripts need not
  // parse the text.
  EXPECT_EQ(drives[images[0]].at("result_name"), "UFDK_RESULT_PASSWORD_TOO_LONG");
  EXPECT_EQ(drives[images[1]].at("result"), "passed");
  EXPECT_FALSE(contains(transcript(), kLunPassword));
}

TEST_F(ProvisionRuns, AFaultKeptInTheImageFailsOnlyItsDrive) {
  // Help for a verb that does not exist shows the help of "emu" and succeeds.
  const ToolRun help = ufdk({"emu", "fault", "--help"});
  // Success alone proves nothing here, so the option's name must also appear in the help text.
  if (!help.ok() || !contains(help.out, "--nth"))
    GTEST_SKIP() << "this ufdk injects no faults into images";
  const auto images = create_drives(3);
  // A vendor command of the middle drive fails in the middle of its work (its
  // data transfers are vendor commands too).
  ASSERT_TRUE(ufdk({"emu", "fault", images[1], "--fail", "0xD8", "--nth", "100"}).ok());
  // The fault was set by an earlier, separate call, so it reaches this run only through the image
  // file.
  const ToolRun run = provision(images, standard_options());
  EXPECT_EQ(run.exit, 1) << run;
  auto drives = drives_by_target(report());
  EXPECT_EQ(drives[images[0]].at("result"), "passed");
  EXPECT_EQ(drives[images[2]].at("result"), "passed");
  EXPECT_EQ(drives[images[1]].at("result"), "failed");
  // The hundredth such command comes after the first step, so the drive has to fail partway
  // through and not at identity.
  EXPECT_NE(drives[images[1]].at("failed_step"), "identity");
}

// More drives than the letters hold go in batches; --jobs bounds the workers.
TEST_F(ProvisionRuns, NineDrivesGoInTwoBatches) {
  const auto images = create_drives(9, "32M");
  nlohmann::json recipe = full_recipe();
  // Smaller sizes let both data LUNs and the hidden area fit a 32M image; LUN 0 keeps 20000 - 5000
  // = 15000 public sectors.
  recipe["luns"][0]["sectors"] = 20000;
  recipe["luns"][0]["private_sectors"] = 5000;
  const ToolRun run =
      provision(images,
                {"--yes", "--jobs", "2", "--secrets-file", path("secrets.txt").string(), "--report",
                 path("report.json").string()},
                write_recipe(recipe));
  ASSERT_TRUE(run.ok()) << run;
  const auto r = report();
  ASSERT_EQ(r.at("drives").size(), 9u);
  std::set<std::string> letters;
  for (const auto& d : r.at("drives")) letters.insert(d.at("letter").get<std::string>());
  // Each drive takes three letters, one for the CD-ROM and two for the data LUNs, so the starts
  // are three apart. The eighth uses V to X; Y and Z are too few for a ninth, which waits for the
  // second batch and starts at A again. The set therefore holds eight letters for nine drives.
  EXPECT_EQ(letters, (std::set<std::string>{"A", "D", "G", "J", "M", "P", "S", "V"}));
  EXPECT_EQ(r.at("drives")[8].at("letter"), "A");
  // Numbering runs on across batches: the ninth drive gets 9 and the counter moves to 10, even
  // with two workers.
  EXPECT_EQ(r.at("drives")[8].at("serial"), "SN000009");
  EXPECT_EQ(read_file(path("serial.state")), "10\n");
}

}  // namespace
}  // namespace ufdk::tooltest
