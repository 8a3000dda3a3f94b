// The record store on SQLite and on a real PostgreSQL cluster: serials no two
// stations share, repair of stopped runs, values as data, refusals by cause.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "record_store.h"
#include "row_text.h"
#include "sql_connection.h"

namespace ufdk::tool::records {
namespace {

[[maybe_unused]] std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// One fresh database per test: a file for SQLite, a database of its own in
// the tests' cluster for PostgreSQL.
std::string fresh_database(const std::string& backend) {
  static std::atomic<int> counter{0};
  const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  if (backend == "sqlite") {
    const auto dir = std::filesystem::temp_directory_path() / ("ufdk-records-" + name);
    std::filesystem::remove_all(dir);
    return "sqlite:" + (dir / "sub" / "records.db").string();
  }
#ifdef UFDK_TEST_POSTGRES_INFO
  const std::string cluster = read_line(UFDK_TEST_POSTGRES_INFO);
#else
  const std::string cluster;
#endif
  if (cluster.empty()) return "";
  open_postgres(cluster)->exec("CREATE DATABASE " + name, {});
  std::string url = cluster;
  url.replace(url.find("/postgres?"), 10, "/" + name + "?");
  return url;
}

std::string serial_of(uint64_t number) {
  char text[32];
  std::snprintf(text, sizeof text, "SN%06llu", static_cast<unsigned long long>(number));
  return text;
}

DriveRow running_row(const std::string& station, int64_t run, const std::string& step) {
  DriveRow row;
  row.runId = run;
  row.station = station;
  row.target = "/tmp/drive.img";
  row.family = "TV7122";
  row.startedAt = utc_now();
  row.currentStep = step;
  return row;
}

class RecordStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    url = fresh_database(GetParam());
    if (GetParam() == "sqlite") folder = std::filesystem::path(url.substr(7)).parent_path().parent_path();
    if (url.empty()) GTEST_FAIL() << "the tests' PostgreSQL cluster did not start (tests/postgres/postgres_cluster.sh)";
  }
  void TearDown() override {
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }
  std::string url;
  std::filesystem::path folder;
};

TEST_P(RecordStoreTest, StationsAtOnceNeverShareASerialAndEveryNumberHasItsRow) {
  constexpr int kStations = 4, kDrives = 6;
  std::vector<std::thread> stations;
  std::vector<std::string> failures(kStations);
  for (int s = 0; s < kStations; ++s)
    stations.emplace_back([&, s] {
      try {
        auto store = open_record_store(url);  // a connection per station
        const std::string station = "station-" + std::to_string(s);
        const auto run = store->begin_run({station, host_name(), ::getpid()}, 60);
        for (int d = 0; d < kDrives; ++d)
          store->insert_with_next_serial("SN%06u", 1, serial_of, running_row(station, run, "serial"));
        store->end_run(run);
      } catch (const std::exception& e) {
        failures[s] = e.what();
      }
    });
  for (auto& t : stations) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");

  const auto rows = open_record_store(url)->list({});
  ASSERT_EQ(rows.size(), size_t{kStations * kDrives});
  std::set<std::string> serials;
  for (const auto& row : rows) serials.insert(row.serial);
  ASSERT_EQ(serials.size(), rows.size()) << "a serial handed out twice";
  EXPECT_EQ(*serials.begin(), "SN000001");
  EXPECT_EQ(*serials.rbegin(), "SN000024") << "numbers are contiguous";
}

TEST_P(RecordStoreTest, ACounterContinuesAcrossRunsAndStartsWhereTheRecipeSays) {
  {
    auto store = open_record_store(url);
    const auto run = store->begin_run({"a", host_name(), ::getpid()}, 60);
    EXPECT_EQ(store->insert_with_next_serial("P%u", 500, serial_of, running_row("a", run, "")).serial, "SN000500");
  }
  auto store = open_record_store(url);
  const auto run = store->begin_run({"a", host_name(), ::getpid()}, 60);
  EXPECT_EQ(store->insert_with_next_serial("P%u", 1, serial_of, running_row("a", run, "")).serial, "SN000501");
  EXPECT_EQ(store->insert_with_next_serial("Q%u", 7, serial_of, running_row("a", run, "")).serial, "SN000007")
      << "each pattern has its own counter";
}

TEST_P(RecordStoreTest, QuotesAndMarkupAreStoredAsData) {
  auto store = open_record_store(url);
  const auto run = store->begin_run({"o'hara; DROP TABLE drives;--", host_name(), ::getpid()}, 60);
  const auto quoted = [](uint64_t n) { return "SN'" + std::to_string(n) + "\"<i>"; };
  auto row = store->insert_with_next_serial("SN'%u\"<i>", 1, quoted, running_row("o'hara", run, "x"));
  row.reason = "it's \"bad\"; DELETE FROM drives";
  row.result = kFailed;
  store->update(row);
  RowFilter bySerial;
  bySerial.serial = "SN'1\"<i>";
  const auto rows = store->list(bySerial);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].reason, "it's \"bad\"; DELETE FROM drives");
  EXPECT_EQ(csv_line(rows[0]).find("\"SN'1\"\"<i>\""), csv_line(rows[0]).find(",") + 1) << csv_line(rows[0]);
}

TEST_P(RecordStoreTest, RepairVoidsTheRowsOfStoppedRunsAndLeavesLiveOnesAlone) {
  auto store = open_record_store(url);
  const auto expired = store->begin_run({"line-1", "elsewhere", 1}, 0);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const auto processGone = store->begin_run({"line-1", host_name(), child}, 3600);
  const auto alive = store->begin_run({"line-1", host_name(), ::getpid()}, 3600);
  const auto otherStation = store->begin_run({"line-2", "elsewhere", 1}, 0);
  store->insert_with_next_serial("S%u", 1, serial_of, running_row("line-1", expired, "format"));
  store->insert_with_next_serial("S%u", 1, serial_of, running_row("line-1", processGone, "cdrom"));
  auto finished = store->insert_with_next_serial("S%u", 1, serial_of, running_row("line-1", processGone, "verify"));
  finished.result = kPassed;
  store->update(finished);
  store->insert_with_next_serial("S%u", 1, serial_of, running_row("line-1", alive, "partitions"));
  store->insert_with_next_serial("S%u", 1, serial_of, running_row("line-2", otherStation, "serial"));

  EXPECT_EQ(store->dead_runs("line-1"), 2u);
  const auto report = store->repair(std::string("line-1"));
  EXPECT_EQ(report.runs, 2u);
  EXPECT_EQ(report.rows, 2u);
  EXPECT_EQ(store->dead_runs("line-1"), 0u);

  const auto rows = store->list({});
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].result, kVoid);
  EXPECT_EQ(rows[0].reason, "station stopped during format");
  EXPECT_EQ(rows[1].reason, "station stopped during cdrom");
  EXPECT_EQ(rows[2].result, kPassed) << "a finished row keeps its result";
  EXPECT_EQ(rows[3].result, "") << "a live run's row is left alone";
  EXPECT_EQ(rows[4].result, "") << "another station's run is not repaired with --station";

  EXPECT_EQ(store->repair(std::nullopt).rows, 1u);
}

TEST_P(RecordStoreTest, FiltersSelectByStationResultSerialAndTime) {
  auto store = open_record_store(url);
  const auto run = store->begin_run({"a", host_name(), ::getpid()}, 60);
  for (const auto& [station, result, started] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"a", kPassed, "2027-01-04T09:00:00Z"},
                                                                      {"b", kFailed, "2027-01-05T10:00:00Z"},
                                                                      {"a", kFailed, "2027-01-05T11:30:00Z"}}) {
    auto row = running_row(station, run, "");
    row.result = result;
    row.startedAt = started;
    store->insert_with_next_serial("F%u", 1, serial_of, row);
  }
  RowFilter filter;
  filter.station = "a";
  EXPECT_EQ(store->list(filter).size(), 2u);
  filter.result = kFailed;
  EXPECT_EQ(store->list(filter).size(), 1u);
  RowFilter since;
  since.since = "2027-01-05 10:30";
  ASSERT_EQ(store->list(since).size(), 1u);
  RowFilter day;
  day.day = "2027-01-05";
  EXPECT_EQ(store->list(day).size(), 2u);
  RowFilter after;
  after.afterId = store->list({})[0].id;
  EXPECT_EQ(store->list(after).size(), 2u);
}

TEST_P(RecordStoreTest, ASchemaNewerThanTheToolIsRefused) {
  open_record_store(url);
  if (GetParam() == "sqlite")
    open_sqlite(url.substr(7))->exec("INSERT INTO schema_version (version) VALUES (99)", {});
  else
    open_postgres(url)->exec("INSERT INTO schema_version (version) VALUES (99)", {});
  try {
    open_record_store(url);
    FAIL() << "opened a schema of version 99";
  } catch (const RecordsError& e) {
    EXPECT_NE(std::string(e.what()).find("schema version 99"), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Backend, RecordStoreTest, ::testing::Values(UFDK_RECORDS_BACKEND),
                         [](const auto& backend) { return backend.param; });

#ifndef UFDK_TEST_POSTGRES_INFO  // the backend-free cases run once, beside SQLite
TEST(RecordsUrl, AnUnreachableDatabaseIsRefusedWithoutShowingItsPassword) {
  for (const std::string url : {"postgresql://line:s3cretpw@127.0.0.1:1/records",
                                "postgresql:///records?host=/nonexistent&port=1&password=s3cretpw"}) {
    try {
      open_record_store(url);
      ADD_FAILURE() << "connected to " << url;
    } catch (const RecordsError& e) {
      EXPECT_EQ(std::string(e.what()).find("s3cretpw"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("cannot connect"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(open_record_store("mysql://x"), RecordsError);
  EXPECT_THROW(open_record_store("sqlite:"), RecordsError);
  EXPECT_EQ(displayable_url("postgresql://line:pw@db:5432/r"), "postgresql://line:***@db:5432/r");
  EXPECT_EQ(displayable_url("postgresql://line@db/r"), "postgresql://line@db/r");
}

TEST(RecordsUrl, TheDefaultLivesInTheDataFolder) {
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(default_records_url(), "sqlite:/srv/data/ufdk/records.db");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/op", 1);
  EXPECT_EQ(default_records_url(), "sqlite:/home/op/.local/share/ufdk/records.db");
}
#endif

}  // namespace
}  // namespace ufdk::tool::records
