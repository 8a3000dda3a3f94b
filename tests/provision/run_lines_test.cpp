// ufdk provision as operators run it: the JSON Lines of --json, an interrupt
// in the middle of a batch, reports that refuse to be overwritten, append and
// are retried.
#include <csignal>
#include <map>

#include "provision_fixture.h"

namespace ufdk::tooltest {
namespace {

class ProvisionOperation : public ProvisionSession {
 protected:
  // Every line of standard output parsed on its own.
  static std::vector<nlohmann::json> lines_of(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      const auto value = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(value.is_discarded()) << "not one JSON object: " << line;
      if (!value.is_discarded()) lines.push_back(value);
    }
    return lines;
  }

  static std::vector<nlohmann::json> of_target(const std::vector<nlohmann::json>& lines,
                                               const std::string& target) {
    std::vector<nlohmann::json> mine;
    for (const auto& l : lines)
      if (l.value("target", "") == target) mine.push_back(l);
    return mine;
  }
};

TEST_F(ProvisionOperation, JsonLinesTellEachDrivesStepsAndEndThenOneSummary) {
  const ToolRun help = ufdk({"emu", "fault", "--help"});
  if (!help.ok() || !contains(help.out, "--nth"))
    GTEST_SKIP() << "this ufdk injects no faults into images";
  const auto images = create_drives(2);
  ASSERT_TRUE(ufdk({"emu", "fault", images[1], "--fail", "0xD8", "--nth", "100"}).ok());
  std::vector<std::string> options = standard_options();
  options.insert(options.begin(), "--json");
  const ToolRun run = provision(images, options);
  EXPECT_EQ(run.exit, 1) << run;
  const auto lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 2u) << run;
  const auto& summary =
      lines[lines.size() - 2].contains("event") ? lines[lines.size() - 2] : lines.back();
  EXPECT_EQ(summary.at("event"), "summary") << run;
  EXPECT_EQ(summary.at("passed"), 1);
  EXPECT_EQ(summary.at("failed"), 1);
  EXPECT_EQ(summary.at("cancelled"), 0);
  EXPECT_TRUE(lines.back().contains("error")) << "the failure ends the output as always";

  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(images[i]);
    const auto mine = of_target(lines, images[i]);
    ASSERT_GE(mine.size(), 3u);
    EXPECT_EQ(mine.front().at("event"), "drive_start");
    EXPECT_EQ(mine.back().at("event"), "drive_end");
    EXPECT_EQ(mine.back().at("result"), i == 0 ? "passed" : "failed");
    // Every step that starts ends before the next starts, with its seconds.
    std::string open;
    for (size_t k = 1; k + 1 < mine.size(); ++k) {
      const auto& e = mine[k];
      const std::string event = e.at("event");
      if (event == "step_start") {
        EXPECT_EQ(open, "") << e;
        open = e.at("step");
      } else if (event == "step_end") {
        EXPECT_EQ(e.at("step"), open);
        EXPECT_GE(e.at("seconds").get<double>(), 0.0);
        open.clear();
      } else {
        EXPECT_EQ(event, "progress");
        EXPECT_EQ(e.at("step"), open);
        // A total of 0: the step has no size known beforehand.
        if (e.at("total") != 0) {
          EXPECT_LE(e.at("done").get<uint64_t>(), e.at("total").get<uint64_t>());
        }
      }
    }
    EXPECT_EQ(open, "") << "the last step has its end";
  }
  const auto failedEnd = of_target(lines, images[1]).back();
  EXPECT_NE(failedEnd.at("failed_step"), "");
  EXPECT_NE(failedEnd.at("reason"), "");
  const auto passed = of_target(lines, images[0]);
  const auto count = [&](const char* event) {
    return std::count_if(passed.begin(), passed.end(),
                         [&](const auto& e) { return e.at("event") == event; });
  };
  EXPECT_GE(count("step_end"), 8);
  EXPECT_EQ(count("step_end"), count("step_start"));

  // Each step_end says how its step ended, as the report's steps do.
  const auto drives = report().at("drives");
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(images[i]);
    std::map<std::string, std::pair<std::string, std::string>> recorded;
    for (const auto& step : drives[i].at("steps"))
      recorded[step.at("name")] = {step.at("result"), step.value("detail", "")};
    for (const auto& e : of_target(lines, images[i])) {
      if (e.at("event") != "step_end") continue;
      EXPECT_EQ(
          std::make_pair(e.at("status").get<std::string>(), e.at("detail").get<std::string>()),
          recorded[e.at("step")])
          << e;
    }
  }
  const auto ends = of_target(lines, images[1]);
  const auto lastEnd = *std::find_if(ends.rbegin(), ends.rend(),
                                     [](const auto& e) { return e.at("event") == "step_end"; });
  EXPECT_EQ(lastEnd.at("status"), "failed");
  EXPECT_EQ(lastEnd.at("detail"), failedEnd.at("reason"));
}

TEST_F(ProvisionOperation, AnInterruptCancelsTheBatchAndTheReportAccountsForEveryDrive) {
  const auto images = create_drives(4, "32M");
  std::vector<std::string> a = {"--json", "provision", write_recipe(recipe_)};
  a.insert(a.end(), images.begin(), images.end());
  for (const auto& o : standard_options()) a.push_back(o);
  a.push_back("--jobs");
  a.push_back("1");
  const ToolRun run = ufdk_signalled_at(a, "\"step_start\"", SIGINT);
  EXPECT_EQ(run.exit, kCancelled) << run;
  const auto r = report();
  EXPECT_EQ(r.at("complete"), true);
  ASSERT_EQ(r.at("drives").size(), images.size());
  std::set<std::string> serials;
  for (const auto& d : r.at("drives")) {
    SCOPED_TRACE(d.dump());
    const std::string result = d.at("result");
    EXPECT_TRUE(result == "passed" || result == "cancelled") << result;
    if (result == "cancelled") {
      EXPECT_NE(d.at("failed_step"), "");
    }
    if (!d.at("serial").get<std::string>().empty()) serials.insert(d.at("serial"));
  }
  // Drive 0 was running; the ones after it never started and took no number.
  EXPECT_EQ(r.at("drives")[3].at("result"), "cancelled");
  EXPECT_EQ(r.at("drives")[3].at("serial"), "");
  EXPECT_EQ(read_file(path("serial.state")), std::to_string(serials.size() + 1) + "\n");
  // A retry takes exactly the cancelled ones and appends to the report.
  const ToolRun retry = ufdk({"provision", "--retry-failed", path("report.json").string(), "--yes",
                              "--secrets-file", path("secrets.txt").string()});
  ASSERT_TRUE(retry.ok()) << retry;
  const auto after = report();
  EXPECT_EQ(after.at("runs").size(), 2u);
  size_t retried = 0;
  for (const auto& d : after.at("drives"))
    if (d.at("run") == 1) {
      ++retried;
      EXPECT_EQ(d.at("result"), "passed") << d;
    }
  EXPECT_EQ(retried, images.size() - (r.at("drives")[0].at("result") == "passed" ? 1 : 0));
}

TEST_F(ProvisionOperation, AReportIsNeverOverwrittenAndAppendAddsTheRun) {
  const auto images = create_drives(1, "32M");
  write_file(path("report.json"), "kept\n");
  const std::string before = sha256sum(images[0]);
  const ToolRun refused = provision(images, standard_options());
  EXPECT_EQ(refused.exit, kUsage) << refused;
  EXPECT_TRUE(contains(refused.err, "--append")) << refused;
  EXPECT_EQ(read_file(path("report.json")), "kept\n");
  EXPECT_EQ(sha256sum(images[0]), before) << "a drive was touched";
  EXPECT_FALSE(std::filesystem::exists(path("serial.state")));

  std::filesystem::remove(path("report.json"));
  ASSERT_TRUE(provision(images, standard_options()).ok());
  auto options = standard_options();
  options.push_back("--append");
  ASSERT_TRUE(provision(images, options).ok());
  const auto r = report();
  ASSERT_EQ(r.at("drives").size(), 2u);
  ASSERT_EQ(r.at("runs").size(), 2u);
  for (const auto& run : r.at("runs")) {
    EXPECT_EQ(run.at("recipe_sha256"), sha256sum(path("recipe.json")));
    EXPECT_NE(run.at("station"), "");
    EXPECT_NE(run.at("tool_version"), "");
    EXPECT_NE(run.at("ended"), "");
  }
  const auto& d = r.at("drives")[1];
  EXPECT_EQ(d.at("run"), 1);
  EXPECT_EQ(d.at("serial"), "SN000002");
  EXPECT_EQ(d.at("vid").get<std::string>().size(), 4u);
  EXPECT_NE(d.at("family"), "");
  EXPECT_NE(d.at("started"), "");
  EXPECT_EQ(d.at("verification").at("hidden_files").size(), 2u);
  EXPECT_TRUE(d.at("verification").contains("cdrom_sha256"));
  for (const auto& step : d.at("steps")) EXPECT_TRUE(step.contains("seconds")) << step;
}

TEST_F(ProvisionOperation, RetryFailedTakesOnlyTheFailedTargets) {
  auto images = create_drives(2, "64M");
  images.push_back(create_image("small.img", "tv7122", "16M").string());
  EXPECT_EQ(provision(images, standard_options()).exit, kFailed);
  // The small drive is replaced by a sound one under the same name.
  std::filesystem::remove(images[2]);
  create_image("small.img", "tv7122", "64M");
  const ToolRun retry = ufdk({"provision", "--retry-failed", path("report.json").string(), "--yes",
                              "--secrets-file", path("secrets.txt").string()});
  ASSERT_TRUE(retry.ok()) << retry;
  const auto r = report();
  ASSERT_EQ(r.at("drives").size(), 4u);
  EXPECT_EQ(r.at("drives")[3].at("target"), images[2]);
  EXPECT_EQ(r.at("drives")[3].at("result"), "passed");
  // Nothing left to retry.
  EXPECT_EQ(ufdk({"provision", "--retry-failed", path("report.json").string(), "--yes"}).exit,
            kFailed);
  // A recipe changed since is refused.
  recipe_["luns"][0]["label"] = "OTHER";
  write_recipe(recipe_);
  std::filesystem::remove(images[2]);
  auto r2 = r;
  r2["drives"][3]["result"] = "failed";
  write_file(path("report.json"), r2.dump());
  EXPECT_EQ(ufdk({"provision", "--retry-failed", path("report.json").string(), "--yes"}).exit,
            kUsage);
}

TEST_F(ProvisionOperation, TheStationSeesEachDrivesProgressOnATerminalAndStepLinesElsewhere) {
  auto images = create_drives(2, "32M");
  std::vector<std::string> a = {"provision", write_recipe(recipe_)};
  a.insert(a.end(), images.begin(), images.end());
  for (const auto& o : standard_options()) a.push_back(o);
  const ToolRun live = ufdk_with_terminal_stderr(a);
  ASSERT_TRUE(live.ok()) << live;
  EXPECT_TRUE(contains(live.err, "\x1b[")) << "redrawn in place";
  EXPECT_TRUE(contains(live.err, "% ")) << live.err;
  EXPECT_TRUE(contains(live.err, " MB/s")) << live.err;
  EXPECT_TRUE(contains(live.err, " left")) << live.err;

  std::filesystem::remove(path("report.json"));
  // A third drive that fails, when this ufdk can make one.
  const ToolRun help = ufdk({"emu", "fault", "--help"});
  const bool faults = help.ok() && contains(help.out, "--nth");
  if (faults) {
    images.push_back(create_drives(1, "32M", 2)[0]);
    ASSERT_TRUE(ufdk({"emu", "fault", images[2], "--fail", "0xD8", "--nth", "100"}).ok());
  }
  const ToolRun plain = provision(images, standard_options());
  ASSERT_EQ(plain.exit, faults ? 1 : 0) << plain;
  EXPECT_FALSE(contains(plain.err, "\x1b[")) << plain;
  EXPECT_FALSE(contains(plain.err, " finished (")) << "every step says how it ended: " << plain;
  // Drive 0 is a TV7140AB, whose configuration keeps no identity texts.
  EXPECT_TRUE(contains(plain.err, images[0] + ": identity (1/9) skipped: this drive's")) << plain;
  for (size_t i = 0; i < images.size(); ++i) {
    EXPECT_TRUE(contains(plain.err, images[i] + ": serial (2/9) ok (")) << plain;
    if (i < 2) {
      EXPECT_TRUE(contains(plain.err, images[i] + ": passed\n")) << plain;
    }
  }
  if (!faults) return;
  const auto drive = report().at("drives")[2];
  const std::string step = drive.at("failed_step"), reason = drive.at("reason");
  EXPECT_TRUE(contains(plain.err, images[2] + ": " + step + " (")) << plain;
  EXPECT_TRUE(contains(plain.err, ") failed: " + reason + " (")) << plain;
}

}  // namespace
}  // namespace ufdk::tooltest
