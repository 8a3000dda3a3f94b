// ufdk provision stopped by SIGKILL at seeded random moments, as a power loss
// would stop it: after every stop each serial number taken is in the run's
// report once, with its last state, and the numbers on the drives are theirs.
#include <chrono>
#include <cstdio>
#include <random>

#include "provision_fixture.h"

namespace ufdk::tooltest {
namespace {

using std::chrono::microseconds;

std::string serial_name(uint64_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "SN%06llu", static_cast<unsigned long long>(n));
  return text;
}

// The serials the pattern makes ("SN" and six digits) in an image's
// controller state: the header, configuration sectors and memory before the
// flash data.
std::set<std::string> serials_on(const std::string& image) {
  std::ifstream in(image, std::ios::binary);
  std::string bytes(0x200000, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::set<std::string> found;
  for (size_t at = bytes.find("SN"); at != std::string::npos; at = bytes.find("SN", at + 1)) {
    const std::string digits = bytes.substr(at + 2, 6);
    if (digits.size() == 6 && digits.find_first_not_of("0123456789") == std::string::npos)
      found.insert(bytes.substr(at, 8));
  }
  return found;
}

class ProvisionKills : public ProvisionSession {
 protected:
  // The next number the state hands out; the recipe starts at 1.
  uint64_t next_serial() const {
    if (!std::filesystem::exists(path("serial.state"))) return 1;
    return std::stoull(read_file(path("serial.state")));
  }

  std::vector<std::string> arguments(const std::vector<std::string>& images,
                                     const std::string& report) const {
    std::vector<std::string> a = {"provision", path("recipe.json").string()};
    a.insert(a.end(), images.begin(), images.end());
    for (const auto& o : {"--yes", "--secrets-file"}) a.push_back(o);
    a.push_back(path("secrets.txt").string());
    a.push_back("--report");
    a.push_back(path(report).string());
    return a;
  }

  // Numbers from..to (not included) were taken by the run that wrote report.
  void account(const std::string& report, const std::vector<std::string>& images, uint64_t from,
               uint64_t to) {
    SCOPED_TRACE(report);
    if (!std::filesystem::exists(path(report))) {
      EXPECT_EQ(to, from) << "numbers taken outside any report";
      for (const auto& image : images) EXPECT_TRUE(serials_on(image).empty()) << image;
      return;
    }
    const auto r = nlohmann::json::parse(read_file(path(report)));
    const auto& drives = r.at("drives");
    ASSERT_EQ(drives.size(), images.size());
    for (uint64_t n = from; n < to; ++n) {
      const auto count = std::count_if(drives.begin(), drives.end(), [&](const auto& d) {
        return d.at("serial") == serial_name(n);
      });
      EXPECT_EQ(count, 1) << serial_name(n);
    }
    for (size_t i = 0; i < images.size(); ++i) {
      const auto& d = drives[i];
      ASSERT_EQ(d.at("target"), images[i]);
      const std::string state = d.at("result");
      const std::string serial = d.at("serial");
      const std::set<std::string> on = serials_on(images[i]);
      SCOPED_TRACE(images[i] + ": " + state);
      bool serialStored = false;
      for (const auto& step : d.at("steps"))
        serialStored = serialStored || (step.at("name") == "serial" && step.at("result") == "ok");
      if (state == "waiting") {
        // Not started: it took no number and nothing was written to it.
        EXPECT_EQ(serial, "");
        EXPECT_TRUE(on.empty());
        continue;
      }
      if (state == "reserved") {
        EXPECT_TRUE(on.empty());
      } else if (state == "passed" || serialStored) {
        EXPECT_EQ(on, std::set<std::string>{serial});
      } else {
        EXPECT_EQ(state, "in progress");
        EXPECT_TRUE(on.empty() || on == std::set<std::string>{serial});
      }
      // A number the state did not move past was recorded and never used.
      const uint64_t n = std::stoull(serial.substr(2));
      if (n < from || n >= to) {
        EXPECT_EQ(state, "reserved");
      }
    }
  }
};

TEST_F(ProvisionKills, EverySerialTakenIsInTheReportWithItsLastState) {
  write_recipe(recipe_);
  // One run to its end, to know how long a run takes.
  auto images = create_drives(3, "32M");
  const auto start = std::chrono::steady_clock::now();
  const ToolRun whole = ufdk(arguments(images, "report-0.json"));
  const auto took =
      std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(whole.ok()) << whole;
  EXPECT_EQ(nlohmann::json::parse(read_file(path("report-0.json"))).at("complete"), true);
  account("report-0.json", images, 1, next_serial());

  std::mt19937 random(29);
  std::uniform_int_distribution<int64_t> moment(0, took.count() * 6 / 5);
  for (size_t kill = 1; kill <= 12; ++kill) {
    images = create_drives(3, "32M", 3 * kill);
    const std::string report = "report-" + std::to_string(kill) + ".json";
    const uint64_t before = next_serial();
    const microseconds delay(moment(random));
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us");
    const ToolRun run = ufdk_killed_after(arguments(images, report), delay);
    EXPECT_TRUE(run.exit == 128 + SIGKILL || run.ok()) << run;
    account(report, images, before, next_serial());
  }
}

}  // namespace
}  // namespace ufdk::tooltest
