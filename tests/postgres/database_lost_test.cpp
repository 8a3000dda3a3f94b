// A database that goes away under a run: the next call says so by cause,
// and a run can tell its store is gone rather than record into nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "record_store.h"

namespace ufdk::tool::records {
namespace {

std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// A cluster of the test's own, since this test stops it.
struct OwnCluster {
  std::string info = std::string(UFDK_TEST_POSTGRES_INFO) + ".lost-" + std::to_string(::getpid());
  OwnCluster() { run("start"); }
  ~OwnCluster() { run("stop"); }
  void run(const std::string& action) const {
    const std::string command = std::string(UFDK_TEST_POSTGRES_SCRIPT) + " " + action + " " + info;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
  std::string url() const { return read_line(info); }
};

TEST(PostgresLine, ADatabaseStoppedMidRunFailsTheNextCallWithItsCause) {
  OwnCluster cluster;
  auto store = open_record_store(cluster.url());
  const auto run = store->begin_run({"line-1", host_name(), ::getpid()}, 60);
  DriveRow row;
  row.runId = run;
  row.station = "line-1";
  const auto format = [](uint64_t n) { return "SN" + std::to_string(n); };
  ASSERT_EQ(store->insert_with_next_serial("SN%u", 1, format, row).serial, "SN1");

  cluster.run("stop");
  try {
    store->insert_with_next_serial("SN%u", 1, format, row);
    FAIL() << "recorded into a stopped database";
  } catch (const RecordsError& e) {
    EXPECT_NE(std::string(e.what()).find("records database"), std::string::npos) << e.what();
  }
  EXPECT_THROW(store->renew_lease(run, 60), RecordsError);
}

}  // namespace
}  // namespace ufdk::tool::records
