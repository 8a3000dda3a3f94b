// The line's provisioning records: one row per drive, runs that renew a lease
// while they live, serial counters taken in the transaction that inserts the
// drive's row. One interface, a SQLite and a PostgreSQL side behind it; every
// value reaches SQL as a bound parameter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ufdk::tool::records {

// A database that cannot be reached, refuses, or holds what this tool cannot
// read. The message names the cause and never the URL's password.
struct RecordsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The results a row can end with; an unfinished row has none.
inline constexpr const char* kPassed = "passed";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kVoid = "void";

struct DriveRow {
  int64_t id = 0;
  int64_t runId = 0;
  std::string serial, station, target, family;
  uint64_t capacitySectors = 0;
  std::string vid, pid;
  std::string startedAt, finishedAt;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"; empty while unset
  std::string result;                 // passed | failed | cancelled | void; empty while running
  std::string currentStep;            // the step under way (what a repair names)
  std::string failedStep, reason, resultName;
  std::string recipeDigest, toolVersion, libraryVersion;
  std::string steps = "[]";  // JSON: each step with its status and seconds
};

struct RowFilter {
  std::optional<std::string> station, result, serial;
  std::optional<std::string> since;  // rows started at or after this UTC time (or day)
  std::optional<std::string> day;    // rows started on this UTC day, "YYYY-MM-DD"
  int64_t afterId = 0;               // rows with a larger id only (for streams)
  uint32_t limit = 0;                // 0: every row
};

struct RunInfo {
  std::string station, host;
  int64_t pid = 0;
};

struct RepairReport {
  uint32_t runs = 0;  // dead runs closed
  uint32_t rows = 0;  // unfinished rows marked void
};

// Formats the number a counter hands out as the serial text.
using SerialFormat = std::function<std::string(uint64_t)>;

class RecordStore {
 public:
  virtual ~RecordStore() = default;

  // The schema is created or migrated in a transaction when the store opens; a
  // schema newer than this tool knows is refused.
  static constexpr int kSchemaVersion = 1;

  // Registers a run; it stays alive while its lease is renewed.
  virtual int64_t begin_run(const RunInfo& run, uint32_t leaseSeconds) = 0;
  virtual void renew_lease(int64_t runId, uint32_t leaseSeconds) = 0;
  virtual void end_run(int64_t runId) = 0;

  // Takes the next number of pattern's counter (start when the counter is
  // new) and inserts row with its serial, in one transaction: no two callers,
  // on one host or many, get one number, and every number has its row.
  virtual DriveRow insert_with_next_serial(const std::string& pattern, uint64_t start,
                                           const SerialFormat& format, DriveRow row) = 0;
  // Inserts row with the serial it carries.
  virtual DriveRow insert(DriveRow row) = 0;
  // Writes every field of row (found by its id) anew.
  virtual void update(const DriveRow& row) = 0;

  virtual std::vector<DriveRow> list(const RowFilter& filter) = 0;

  // Closes the runs that are gone (lease expired, or a process of this host
  // that no longer lives), with station given only that station's, and marks
  // their unfinished rows void: "station stopped during STEP".
  virtual RepairReport repair(const std::optional<std::string>& station) = 0;
  // How many runs of station are gone but not yet repaired.
  virtual uint32_t dead_runs(const std::string& station) = 0;
};

// Opens "sqlite:PATH" (the file and its folder created on first use) or a
// PostgreSQL URI ("postgresql://user@host:port/db",
// "postgresql:///db?host=/socket/dir&port=N"). Throws RecordsError.
std::unique_ptr<RecordStore> open_record_store(const std::string& url);

// The default: sqlite:$XDG_DATA_HOME/ufdk/records.db (~/.local/share/ufdk/...).
std::string default_records_url();

// The URL as it may be shown: a password in it is replaced by "***".
std::string displayable_url(const std::string& url);

// This host's name, the default station.
std::string host_name();

// Now, in UTC, as the rows keep times.
std::string utc_now();

}  // namespace ufdk::tool::records
