// The run on the line: its drives' rows in the records (a run that renews its
// lease while it lives) and the station's live view, both observers of the
// run's events. The records and the view live in ufdk-line.so, loaded only
// when a run asks for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../line/line_entry.h"
#include "../records/record_store.h"
#include "provision_drive.h"
#include "run_events.h"
#include "run_recipe.h"

namespace ufdk::tool::provision {

// "none" turns the records off.
inline constexpr const char* kNoRecords = "none";

class RunRecords final : public RunObserver {
 public:
  // Opens the store and registers the run; ToolError (exit 1) with the
  // database's cause when it cannot be reached, refuses or is newer. Says on
  // stderr when runs of this station stopped without closing.
  RunRecords(const std::string& url, const std::string& station, const RunRecipe& recipe);
  ~RunRecords() override;

  // A row for each job before any drive is touched; a job whose serial comes
  // from the records gets it here.
  void reserve(std::vector<DriveJob>& jobs);
  // A row for a drive the run never works on (refused, not attached, not
  // started): it takes no number.
  void add_untouched(const DriveJob& job);
  void on_event(const Json& event) override;
  // The run is over: closes it (unless the database was lost).
  void complete();

  // Why the records can no longer be kept (empty while they can).
  std::string lost() const;

 private:
  void keep_lease();
  void fail(const std::string& cause);
  records::DriveRow new_row(const DriveJob& job) const;

  std::unique_ptr<records::RecordStore> store_;
  const RunRecipe& recipe_;
  std::string station_;
  int64_t runId_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, records::DriveRow> rows_;  // by target
  std::map<std::string, char> letters_;
  std::string lost_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread lease_;
};

class RunView final : public RunObserver {
 public:
  RunView(const std::string& listen, const std::string& token);
  ~RunView() override;
  void on_event(const Json& event) override { view_->publish(event); }

 private:
  std::unique_ptr<line::StationView> view_;
};

// This host's name (the default station).
std::string this_host();

}  // namespace ufdk::tool::provision
