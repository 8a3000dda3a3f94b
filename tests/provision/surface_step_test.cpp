// The recipe's surface check as a step of provisioning: a drive whose flash
// wraps or cannot be read fails at `surface` with the reason, before any
// format; a sound one passes.
#include "provision_fixture.h"

namespace ufdk::tooltest {
namespace {

class SurfaceStep : public ProvisionSession {};

TEST_F(SurfaceStep, FlashThatWrapsOrHasBadSectorsFailsAtSurfaceWithTheReason) {
  const ToolRun help = ufdk({"emu", "fault", "--help"});
  if (!help.ok() || !contains(help.out, "--wrap-at"))
    GTEST_SKIP() << "this ufdk injects no faults into images";
  struct Case {
    const char* mode;
    std::vector<std::string> fault;  // empty: a sound drive
    const char* says;                // empty: passes
  };
  const Case cases[] = {
      {"sample", {}, ""},
      {"full", {}, ""},
      {"sample", {"--wrap-at", "32768"}, "LUN 0 public area holds only 16 MiB of"},
      {"full", {"--bad-sectors", "40000-40007"}, "LUN 0 public area: sectors "},
  };
  recipe_ = nlohmann::json::parse(R"({"hidden_sectors": 4096,
      "luns": [{"sectors": "rest", "private_sectors": 0, "label": "PUB"}]})");
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.says);
    const std::string image = create_image("s" + std::to_string(n) + ".img", "tv7126", "32M");
    if (!c.fault.empty()) {
      std::vector<std::string> a = {"emu", "fault", image};
      a.insert(a.end(), c.fault.begin(), c.fault.end());
      ASSERT_TRUE(ufdk(a).ok());
    }
    recipe_["surface"] = c.mode;
    const std::string report = "r" + std::to_string(n++) + ".json";
    const ToolRun run = provision({image}, {"--yes", "--report", path(report).string()});
    const auto d = nlohmann::json::parse(read_file(path(report))).at("drives").at(0);
    const auto step = std::find_if(d.at("steps").begin(), d.at("steps").end(),
                                   [](const auto& s) { return s.at("name") == "surface"; });
    ASSERT_NE(step, d.at("steps").end()) << d;
    if (std::string(c.says).empty()) {
      EXPECT_TRUE(run.ok()) << run;
      EXPECT_EQ(step->at("result"), "ok") << d;
      continue;
    }
    EXPECT_EQ(run.exit, kFailed) << run;
    EXPECT_EQ(d.at("failed_step"), "surface");
    EXPECT_TRUE(contains(d.at("reason"), c.says)) << d;
    EXPECT_EQ(step, d.at("steps").end() - 1) << "no format after a failed surface";
  }
  // The bad range is named.
  EXPECT_TRUE(contains(read_file(path("r3.json")), "unreadable"));
}

TEST_F(SurfaceStep, AnUnknownModeIsRefusedByName) {
  const auto images = create_drives(1, "32M");
  for (const nlohmann::json& mode : {nlohmann::json("quick"), nlohmann::json(true)}) {
    recipe_["surface"] = mode;
    const ToolRun run = provision(images, standard_options());
    EXPECT_EQ(run.exit, kUsage) << run;
    EXPECT_TRUE(contains(run.err, "surface: expected \"none\", \"sample\" or \"full\"")) << run;
    EXPECT_FALSE(std::filesystem::exists(path("report.json")));
  }
}

}  // namespace
}  // namespace ufdk::tooltest
