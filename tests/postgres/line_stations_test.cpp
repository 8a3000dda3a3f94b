// The line on a real PostgreSQL: `ufdk provision` processes as stations,
// numbering their drives from one database, a station killed and repaired,
// and a database that cannot be reached or stops under a run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "record_store.h"
#include "tool/tool_session.h"

namespace ufdk::tooltest {
namespace {

using tool::records::DriveRow;
using tool::records::open_record_store;

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// A database of its own on the tests' cluster; empty when the cluster is not there.
std::string fresh_database() {
  static int counter = 0;
  const std::string cluster = first_line(UFDK_TEST_POSTGRES_INFO);
  if (cluster.empty()) return "";
  const std::string name = "line" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  const std::string command = "psql -q -d '" + cluster + "' -c 'CREATE DATABASE " + name + "'";
  if (std::system(command.c_str()) != 0) return "";
  std::string url = cluster;
  url.replace(url.find("/postgres?"), 10, "/" + name + "?");
  return url;
}

class LineStations : public ToolSession {
 protected:
  void SetUp() override {
    ToolSession::SetUp();
    write_file(path("cd.iso"), std::string(48 << 20, 'c'));
  }
  // A recipe whose serials come from the records (no state file).
  std::string recipe(const std::string& pattern, bool cdrom = false) {
    nlohmann::json r = {{"hidden_sectors", 64},
                        {"luns", {{{"sectors", "rest"}, {"label", "DATA"}}}},
                        {"serial", {{"pattern", pattern}, {"start", 1}}},
                        {"format", true}};
    if (cdrom) r["cdrom"] = {{"image", "cd.iso"}};
    const std::string file = "recipe" + std::to_string(recipes_++) + ".json";
    write_file(path(file), r.dump());
    return path(file).string();
  }
  std::vector<std::string> drives(const std::string& prefix, int count,
                                  const std::string& size = "16M") {
    std::vector<std::string> images;
    for (int i = 0; i < count; ++i)
      images.push_back(create_image(prefix + std::to_string(i) + ".img", "tv7122", size).string());
    return images;
  }
  static std::vector<std::string> provision(const std::string& recipe,
                                            const std::vector<std::string>& images,
                                            const std::vector<std::string>& extra) {
    std::vector<std::string> a = {"provision", recipe};
    a.insert(a.end(), images.begin(), images.end());
    a.push_back("--yes");
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  static std::vector<DriveRow> rows(const std::string& url) {
    return open_record_store(url)->list({});
  }
  int recipes_ = 0;
};

#define REQUIRE_DATABASE(url) \
  if ((url).empty()) GTEST_FAIL() << "the tests' PostgreSQL cluster did not start"

TEST_F(LineStations, FourStationsNumberTheirDrivesFromOneDatabase) {
  const std::string url = fresh_database();
  REQUIRE_DATABASE(url);
  const std::string r = recipe("SN%06u");
  std::vector<std::vector<std::string>> images;
  for (int s = 0; s < 4; ++s) images.push_back(drives("s" + std::to_string(s) + "-", 6));
  std::vector<ToolRun> runs(4);
  std::vector<std::thread> stations;
  for (int s = 0; s < 4; ++s)
    stations.emplace_back([&, s] {
      runs[s] = ufdk(provision(r, images[s],
                               {"--records", url, "--station", "line-" + std::to_string(s + 1)}));
    });
  for (auto& t : stations) t.join();
  for (const auto& run : runs) EXPECT_TRUE(run.ok()) << run;

  const auto all = rows(url);
  ASSERT_EQ(all.size(), 24u);
  std::set<std::string> serials;
  std::map<std::string, int> perStation;
  for (const auto& row : all) {
    serials.insert(row.serial);
    ++perStation[row.station];
    EXPECT_EQ(row.result, "passed") << row.serial;
    EXPECT_EQ(row.family, "TV7122");
    EXPECT_FALSE(row.vid.empty());
    EXPECT_FALSE(row.recipeDigest.empty());
    EXPECT_NE(row.steps.find("verify"), std::string::npos) << row.steps;
  }
  std::set<std::string> expected;
  for (int n = 1; n <= 24; ++n) {
    char text[16];
    std::snprintf(text, sizeof text, "SN%06d", n);
    expected.insert(text);
  }
  EXPECT_EQ(serials, expected);  // distinct and contiguous
  for (int s = 1; s <= 4; ++s) EXPECT_EQ(perStation["line-" + std::to_string(s)], 6);
}

TEST_F(LineStations, AKilledStationRepairedLeavesEveryNumberInOneFinishedRow) {
  const std::string url = fresh_database();
  REQUIRE_DATABASE(url);
  const std::string r = recipe("K%04u", true);
  // Killed once its first drive has passed, with the others still to come.
  std::vector<std::string> argv = {UFDK_TOOL_PATH};
  for (const auto& a : provision(r, drives("k", 6, "128M"),
                                 {"--records", url, "--station", "line-k", "--jobs", "1"}))
    argv.push_back(a);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execv(argp[0], argp.data());
    ::_exit(127);
  }
  bool onePassed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!onePassed && std::chrono::steady_clock::now() < deadline) {
    try {
      for (const auto& row : rows(url)) onePassed = onePassed || row.result == "passed";
    } catch (const std::exception&) {
    }
    if (!onePassed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";
  auto before = rows(url);
  // A number is taken with its row as its drive starts: the drives not
  // started when the station died have neither.
  ASSERT_GE(before.size(), 1u);
  ASSERT_LE(before.size(), 6u);
  ASSERT_TRUE(std::any_of(before.begin(), before.end(),
                          [](const DriveRow& row) { return row.result.empty(); }));

  // The next run of that station names the repair; the repair ends the dead run.
  const auto next =
      ufdk(provision(r, drives("n", 1, "128M"), {"--records", url, "--station", "line-k"}));
  EXPECT_TRUE(next.ok()) << next;
  EXPECT_NE(next.err.find("ufdk records repair"), std::string::npos) << next.err;
  // The dead run's lease must lapse or its process be gone; it is gone (same host).
  const auto repaired = ufdk({"records", "repair", "--records", url, "--station", "line-k"});
  ASSERT_TRUE(repaired.ok()) << repaired;

  const auto after = rows(url);
  ASSERT_EQ(after.size(), before.size() + 1);
  std::set<std::string> serials;
  for (const auto& row : after) {
    EXPECT_TRUE(serials.insert(row.serial).second) << "twice: " << row.serial;
    EXPECT_FALSE(row.result.empty()) << row.serial << " left unfinished";
    if (row.result == "void") {
      EXPECT_NE(row.reason.find("stopped during"), std::string::npos);
    }
  }
  EXPECT_EQ(*serials.begin(), "K0001");
  EXPECT_EQ(*serials.rbegin(), "K000" + std::to_string(after.size()));
}

TEST_F(LineStations, AQuoteInTheSerialPatternIsStoredAsData) {
  const std::string url = fresh_database();
  REQUIRE_DATABASE(url);
  const auto run = ufdk(provision(recipe("O'N');--%03u"), drives("q", 2), {"--records", url}));
  ASSERT_TRUE(run.ok()) << run;
  const auto all = rows(url);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].serial, "O'N');--001");
  EXPECT_EQ(all[1].serial, "O'N');--002");
}

TEST_F(LineStations, AnUnreachableDatabaseIsRefusedBeforeAnyDriveIsTouched) {
  const auto image = drives("u", 1);
  const std::string before = read_file(image[0]);
  for (const std::string& url :
       {std::string("postgresql://ufdk:Hunter2-pw@127.0.0.1:1/none"),
        "postgresql:///none?host=" + path("no-socket").string() + "&port=5432"}) {
    const auto run = ufdk(provision(recipe("U%04u"), image, {"--records", url}));
    EXPECT_EQ(run.exit, 1) << run;
    EXPECT_NE(run.err.find("records database"), std::string::npos) << run.err;
    EXPECT_EQ((run.out + run.err).find("Hunter2-pw"), std::string::npos) << run.err;
    EXPECT_TRUE(read_file(image[0]) == before) << "the drive was touched";
  }
}

// A cluster of the test's own, since this test stops it.
struct OwnCluster {
  std::string info = std::string(UFDK_TEST_POSTGRES_INFO) + ".stop-" + std::to_string(::getpid());
  OwnCluster() { run("start"); }
  ~OwnCluster() { run("stop"); }
  void run(const std::string& action) const {
    const std::string command = std::string(UFDK_TEST_POSTGRES_SCRIPT) + " " + action + " " + info;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
};

TEST_F(LineStations, ADatabaseStoppedMidRunStopsTheRunWithItsCause) {
  OwnCluster cluster;
  const std::string url = first_line(cluster.info);
  ASSERT_FALSE(url.empty());
  const std::string r = recipe("L%04u", true);
  const auto images = drives("l", 8, "128M");
  ToolRun run;
  std::thread station([&] {
    run = ufdk(provision(
        r, images, {"--records", url, "--jobs", "1", "--report", path("report.json").string()}));
  });
  // Stopped once the first drive's row says it passed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool onePassed = false;
  while (!onePassed && std::chrono::steady_clock::now() < deadline) {
    try {
      for (const auto& row : rows(url)) onePassed = onePassed || row.result == "passed";
    } catch (const std::exception&) {
    }
    if (!onePassed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  cluster.run("stop");
  station.join();
  ASSERT_TRUE(onePassed) << run;
  EXPECT_EQ(run.exit, 1) << run;
  EXPECT_NE(run.err.find("records"), std::string::npos) << run.err;
  const auto report = nlohmann::json::parse(read_file(path("report.json")));
  size_t passed = 0;
  for (const auto& d : report.at("drives")) passed += d.value("result", "") == "passed";
  EXPECT_GE(passed, 1u) << report.dump(1);
  EXPECT_LT(passed, images.size()) << "the run went on without its records";
}

}  // namespace
}  // namespace ufdk::tooltest
