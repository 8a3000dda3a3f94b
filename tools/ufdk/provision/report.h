// The run's report: the recipe's digest, the library's version and what each
// drive got. It is replaced whole (a temporary file in the same folder,
// fsync, rename) at every change of a drive's state, so that a run stopped
// at any moment leaves every serial number it took in it, with its last
// state.
#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "provision_drive.h"
#include "run_recipe.h"

namespace ufdk::tool::provision {

// Replaces file with text: a temporary file beside it, fsync, rename, and the
// folder synced, so that the old or the new report is there after any stop.
void write_report(const std::filesystem::path& file, const std::string& text);

// The targets a report lists as failed or cancelled at their last run, in
// report order, and the recipe path it names. Throws UsageError when the
// report cannot be read.
struct RetryList {
  std::string recipe, recipeSha256;
  std::vector<std::string> targets;
};
RetryList failed_targets(const std::filesystem::path& report);

// A drive's state in the report: "waiting" (named, not started, no serial),
// "reserved" (its serial is taken, the drive not touched yet), "in progress"
// (the steps so far), then "passed", "failed" or "cancelled".
class RunReport {
 public:
  // With no file the states are only kept in memory. An existing file is
  // refused (UsageError) unless append, which keeps its drives and runs and
  // adds this run's.
  // station: the station's name (empty: the host's).
  RunReport(const RunRecipe& recipe, std::filesystem::path file, bool append = false,
            std::string station = {});

  // The run's targets, in order, before any of them is touched.
  void add(const std::vector<DriveJob>& jobs);
  // Drives that have their serial numbers: written before the numbers are
  // taken, so that no number is ever taken outside the report.
  void reserve(const std::vector<DriveJob>& jobs);
  // A step of a drive has ended (steps that start change nothing).
  void step(const DriveJob& job, const StepRecord& step);
  void finish(const DriveResult& result);
  // The run is over: the report says so. Throws ToolError when any state
  // of the run could not be written.
  void complete();

  std::vector<DriveResult> finished() const;

 private:
  struct Entry {
    DriveResult drive;
    std::string state;
  };
  Entry* open_entry(const DriveJob& job);
  void write_locked() const;
  void keep_writing();

  const RunRecipe& recipe_;
  std::filesystem::path file_;
  nlohmann::ordered_json earlier_;  // the runs and drives an appended report held
  std::string started_, station_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  bool complete_ = false;
  std::string failure_;
};

}  // namespace ufdk::tool::provision
