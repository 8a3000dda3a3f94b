// The record store over either database: the same statements, the same
// transactions; only placeholders, the id column and the write lock differ.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <type_traits>

#include "record_store.h"
#include "sql_connection.h"

namespace ufdk::tool::records {
namespace {

// The drives table's columns after id, in the order rows are read and written.
constexpr std::array<const char*, 19> kDriveColumns = {
    "run_id",      "serial",      "station",      "target",        "family",       "capacity_sectors",
    "vid",         "pid",         "started_at",   "finished_at",   "result",       "current_step",
    "failed_step", "reason",      "result_name",  "recipe_digest", "tool_version", "library_version",
    "steps"};

// "a, b, c", or with a suffix per column: "a = $1, b = $2".
std::string drive_column_list(bool assignments) {
  std::string list;
  for (size_t i = 0; i < kDriveColumns.size(); ++i) {
    list += (i ? ", " : "") + std::string(kDriveColumns[i]);
    if (assignments) list += " = $" + std::to_string(i + 1);
  }
  return list;
}

SqlValue text_or_null(const std::string& text) { return text.empty() ? std::nullopt : SqlValue(text); }
std::string text_of(const SqlValue& value) { return value.value_or(""); }
int64_t number_of(const SqlValue& value) { return value ? std::strtoll(value->c_str(), nullptr, 10) : 0; }

std::vector<SqlValue> drive_values(const DriveRow& row) {
  return {std::to_string(row.runId),   row.serial,
          row.station,                 text_or_null(row.target),
          text_or_null(row.family),    std::to_string(row.capacitySectors),
          text_or_null(row.vid),       text_or_null(row.pid),
          text_or_null(row.startedAt), text_or_null(row.finishedAt),
          text_or_null(row.result),    text_or_null(row.currentStep),
          text_or_null(row.failedStep), text_or_null(row.reason),
          text_or_null(row.resultName), text_or_null(row.recipeDigest),
          text_or_null(row.toolVersion), text_or_null(row.libraryVersion),
          row.steps.empty() ? SqlValue("[]") : SqlValue(row.steps)};
}

DriveRow drive_from(const SqlRow& r) {
  DriveRow row;
  row.id = number_of(r[0]);
  row.runId = number_of(r[1]);
  row.serial = text_of(r[2]);
  row.station = text_of(r[3]);
  row.target = text_of(r[4]);
  row.family = text_of(r[5]);
  row.capacitySectors = static_cast<uint64_t>(number_of(r[6]));
  row.vid = text_of(r[7]);
  row.pid = text_of(r[8]);
  row.startedAt = text_of(r[9]);
  row.finishedAt = text_of(r[10]);
  row.result = text_of(r[11]);
  row.currentStep = text_of(r[12]);
  row.failedStep = text_of(r[13]);
  row.reason = text_of(r[14]);
  row.resultName = text_of(r[15]);
  row.recipeDigest = text_of(r[16]);
  row.toolVersion = text_of(r[17]);
  row.libraryVersion = text_of(r[18]);
  row.steps = r[19] ? *r[19] : "[]";
  return row;
}

std::string placeholders(size_t from, size_t count) {
  std::string list;
  for (size_t i = 0; i < count; ++i) list += (i ? ", $" : "$") + std::to_string(from + i);
  return list;
}

int64_t epoch_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool process_alive(int64_t pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// "2027-01-04", "2027-01-04 10:00" and "2027-01-04T10:00:00Z" compare as the
// stored times do.
std::string comparable_time(std::string time) {
  for (auto& c : time)
    if (c == ' ') c = 'T';
  return time;
}

class SqlRecordStore final : public RecordStore {
 public:
  explicit SqlRecordStore(std::unique_ptr<SqlConnection> db, bool advisoryLock)
      : db_(std::move(db)), advisoryLock_(advisoryLock) {
    prepare_schema();
  }

  int64_t begin_run(const RunInfo& run, uint32_t leaseSeconds) override {
    std::lock_guard lock(mutex_);
    return in_transaction([&] {
      const auto rows = db_->exec(
          "INSERT INTO runs (station, host, pid, started_at, lease_until) VALUES ($1, $2, $3, $4, $5) "
          "RETURNING id",
          {run.station, run.host, std::to_string(run.pid), utc_now(),
           std::to_string(epoch_seconds() + leaseSeconds)});
      return number_of(rows.at(0).at(0));
    });
  }

  void renew_lease(int64_t runId, uint32_t leaseSeconds) override {
    std::lock_guard lock(mutex_);
    db_->exec("UPDATE runs SET lease_until = $1 WHERE id = $2",
              {std::to_string(epoch_seconds() + leaseSeconds), std::to_string(runId)});
  }

  void end_run(int64_t runId) override {
    std::lock_guard lock(mutex_);
    db_->exec("UPDATE runs SET ended_at = $1 WHERE id = $2", {utc_now(), std::to_string(runId)});
  }

  DriveRow insert_with_next_serial(const std::string& pattern, uint64_t start, const SerialFormat& format,
                                   DriveRow row) override {
    std::lock_guard lock(mutex_);
    return in_transaction([&] {
      db_->exec("INSERT INTO serial_counters (pattern, next_number) VALUES ($1, $2) ON CONFLICT (pattern) DO NOTHING",
                {pattern, std::to_string(start)});
      // The update locks the counter's row until the drive's row is in.
      const auto taken = db_->exec(
          "UPDATE serial_counters SET next_number = next_number + 1 WHERE pattern = $1 RETURNING next_number - 1",
          {pattern});
      row.serial = format(static_cast<uint64_t>(number_of(taken.at(0).at(0))));
      return insert_row(std::move(row));
    });
  }

  DriveRow insert(DriveRow row) override {
    std::lock_guard lock(mutex_);
    return in_transaction([&] { return insert_row(std::move(row)); });
  }

  void update(const DriveRow& row) override {
    std::lock_guard lock(mutex_);
    auto values = drive_values(row);
    values.push_back(std::to_string(row.id));
    db_->exec("UPDATE drives SET " + drive_column_list(true) + " WHERE id = $" + std::to_string(values.size()),
              values);
  }

  std::vector<DriveRow> list(const RowFilter& filter) override {
    std::lock_guard lock(mutex_);
    std::string where = " WHERE id > $1";
    std::vector<SqlValue> values{std::to_string(filter.afterId)};
    const auto add = [&](const std::string& condition, const std::string& value) {
      values.emplace_back(value);
      where += " AND " + condition + " $" + std::to_string(values.size());
    };
    if (filter.station) add("station =", *filter.station);
    if (filter.result) add("result =", *filter.result);
    if (filter.serial) add("serial =", *filter.serial);
    if (filter.since) add("started_at >=", comparable_time(*filter.since));
    if (filter.day) add("substr(started_at, 1, 10) =", *filter.day);
    std::string sql = "SELECT id, " + drive_column_list(false) + " FROM drives" + where + " ORDER BY id";
    if (filter.limit) sql += " LIMIT " + std::to_string(filter.limit);
    std::vector<DriveRow> rows;
    for (const auto& r : db_->exec(sql, values)) rows.push_back(drive_from(r));
    return rows;
  }

  RepairReport repair(const std::optional<std::string>& station) override {
    std::lock_guard lock(mutex_);
    return in_transaction([&] {
      RepairReport report;
      const std::string now = utc_now();
      for (const auto& run : gone_runs(station)) {
        const auto voided = db_->exec(
            "UPDATE drives SET result = $1, finished_at = $2, "
            "reason = 'station stopped during ' || COALESCE(current_step, 'start') "
            "WHERE run_id = $3 AND result IS NULL RETURNING id",
            {kVoid, now, run});
        report.rows += static_cast<uint32_t>(voided.size());
        db_->exec("UPDATE runs SET ended_at = $1 WHERE id = $2", {now, run});
        ++report.runs;
      }
      return report;
    });
  }

  uint32_t dead_runs(const std::string& station) override {
    std::lock_guard lock(mutex_);
    return static_cast<uint32_t>(gone_runs(station).size());
  }

 private:
  template <typename Work>
  std::invoke_result_t<Work&> in_transaction(Work work) {
    db_->begin_write();
    try {
      auto result = work();
      db_->exec("COMMIT", {});
      return result;
    } catch (...) {
      try {
        db_->exec("ROLLBACK", {});
      } catch (...) {
        // The connection is gone; the database rolled back on its own.
      }
      throw;
    }
  }

  DriveRow insert_row(DriveRow row) {
    const auto rows = db_->exec("INSERT INTO drives (" + drive_column_list(false) + ") VALUES (" +
                                    placeholders(1, kDriveColumns.size()) + ") RETURNING id",
                                drive_values(row));
    row.id = number_of(rows.at(0).at(0));
    return row;
  }

  std::vector<std::string> gone_runs(const std::optional<std::string>& station) {
    std::string sql = "SELECT id, host, pid, lease_until FROM runs WHERE ended_at IS NULL";
    std::vector<SqlValue> values;
    if (station) {
      sql += " AND station = $1";
      values.emplace_back(*station);
    }
    const int64_t now = epoch_seconds();
    const std::string here = host_name();
    std::vector<std::string> gone;
    for (const auto& run : db_->exec(sql, values)) {
      const bool leaseExpired = number_of(run[3]) <= now;
      const bool processGone = text_of(run[1]) == here && !process_alive(number_of(run[2]));
      if (leaseExpired || processGone) gone.push_back(text_of(run[0]));
    }
    return gone;
  }

  void prepare_schema() {
    in_transaction([&] {
      // Stations starting at once on one PostgreSQL create the schema once.
      if (advisoryLock_) db_->exec("SELECT pg_advisory_xact_lock(7011071)", {});
      db_->exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", {});
      const auto found = db_->exec("SELECT max(version) FROM schema_version", {});
      const int64_t version = found.empty() ? 0 : number_of(found[0][0]);
      if (version > kSchemaVersion)
        throw RecordsError("the records database has schema version " + std::to_string(version) +
                           "; this ufdk knows versions up to " + std::to_string(kSchemaVersion));
      if (version < 1) create_version_1();
      return 0;
    });
  }

  void create_version_1() {
    const std::string id = db_->id_column();
    db_->exec("CREATE TABLE runs (id " + id +
                  ", station TEXT NOT NULL, host TEXT NOT NULL, pid BIGINT NOT NULL, "
                  "started_at TEXT NOT NULL, lease_until BIGINT NOT NULL, ended_at TEXT)",
              {});
    db_->exec("CREATE TABLE serial_counters (pattern TEXT PRIMARY KEY, next_number BIGINT NOT NULL)", {});
    db_->exec("CREATE TABLE drives (id " + id +
                  ", run_id BIGINT REFERENCES runs (id), serial TEXT NOT NULL, station TEXT NOT NULL, "
                  "target TEXT, family TEXT, capacity_sectors BIGINT, vid TEXT, pid TEXT, started_at TEXT, "
                  "finished_at TEXT, result TEXT, current_step TEXT, failed_step TEXT, reason TEXT, "
                  "result_name TEXT, recipe_digest TEXT, tool_version TEXT, library_version TEXT, steps TEXT)",
              {});
    db_->exec("CREATE INDEX drives_by_serial ON drives (serial)", {});
    db_->exec("CREATE INDEX drives_by_start ON drives (started_at)", {});
    db_->exec("INSERT INTO schema_version (version) VALUES (1)", {});
  }

  std::unique_ptr<SqlConnection> db_;
  bool advisoryLock_;
  std::mutex mutex_;  // one connection, shared by a run's drive workers
};

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::unique_ptr<RecordStore> open_record_store(const std::string& url) {
  if (starts_with(url, "sqlite:")) {
    const std::string path = url.substr(7);
    if (path.empty()) throw RecordsError("sqlite: needs a path (sqlite:PATH)");
    return std::make_unique<SqlRecordStore>(open_sqlite(path), false);
  }
  if (starts_with(url, "postgresql://") || starts_with(url, "postgres://"))
    return std::make_unique<SqlRecordStore>(open_postgres(url), true);
  throw RecordsError("records URL " + displayable_url(url) + ": use sqlite:PATH or postgresql://...");
}

std::string default_records_url() {
  std::filesystem::path dir;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    dir = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home)
    dir = std::filesystem::path(home) / ".local" / "share";
  else
    throw RecordsError("cannot tell where the records go: neither XDG_DATA_HOME nor HOME is set (use --records)");
  return "sqlite:" + (dir / "ufdk" / "records.db").string();
}

std::string displayable_url(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto authorityStart = scheme + 3;
  const auto authorityEnd = url.find_first_of("/?", authorityStart);
  const auto at = url.rfind('@', authorityEnd == std::string::npos ? url.size() : authorityEnd);
  std::string shown = url;
  if (at != std::string::npos && at >= authorityStart) {
    const auto colon = url.find(':', authorityStart);
    if (colon != std::string::npos && colon < at) shown = url.substr(0, colon + 1) + "***" + url.substr(at);
  }
  // A password given as a query parameter is hidden too.
  const std::string key = "password=";
  for (size_t found = shown.find(key); found != std::string::npos; found = shown.find(key, found + 1)) {
    const auto valueStart = found + key.size();
    const auto valueEnd = shown.find('&', valueStart);
    shown = shown.substr(0, valueStart) + "***" + (valueEnd == std::string::npos ? "" : shown.substr(valueEnd));
  }
  return shown;
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "station";
  return name;
}

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace ufdk::tool::records
