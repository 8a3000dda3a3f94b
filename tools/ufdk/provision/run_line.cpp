#include "run_line.h"

#include <unistd.h>

#include <ctime>
#include <iostream>

#include "../drive_text.h"
#include "../tool.h"
#include "ufdk/ufdk.h"
#include "ufdk_version.h"

namespace ufdk::tool::provision {
namespace {

// The lease outlives a few missed renewals, never a stopped station for long.
constexpr uint32_t kLeaseSeconds = 30;
constexpr auto kRenewEvery = std::chrono::seconds(5);

}  // namespace

std::string this_host() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

RunRecords::RunRecords(const std::string& url, const std::string& station, const RunRecipe& recipe)
    : recipe_(recipe), station_(station) {
  line::LineFailure failure;
  store_.reset(line::open_record_store()(url, failure));
  if (!store_)
    throw ToolError(failure.message.empty() ? "the records cannot be opened" : failure.message);
  try {
    if (const uint32_t dead = store_->dead_runs(station_); dead != 0)
      std::cerr << "ufdk: " << dead << " earlier run(s) of station " << shown(station_)
                << " stopped without closing; `ufdk records repair --station " << shown(station_)
                << "` closes them and voids their unfinished drives\n";
    runId_ = store_->begin_run({station_, this_host(), ::getpid()}, kLeaseSeconds);
  } catch (const std::exception& e) {
    throw ToolError(e.what());
  }
  lease_ = std::thread([this] { keep_lease(); });
}

RunRecords::~RunRecords() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (lease_.joinable()) lease_.join();
}

void RunRecords::keep_lease() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kRenewEvery, [this] { return stopping_; })) {
    if (!lost_.empty()) return;
    lock.unlock();
    try {
      store_->renew_lease(runId_, kLeaseSeconds);
      lock.lock();
    } catch (const std::exception& e) {
      lock.lock();
      if (lost_.empty()) lost_ = e.what();
      return;
    }
  }
}

void RunRecords::fail(const std::string& cause) {
  const std::lock_guard lock(mutex_);
  if (lost_.empty()) lost_ = cause;
}

std::string RunRecords::lost() const {
  const std::lock_guard lock(mutex_);
  return lost_;
}

records::DriveRow RunRecords::new_row(const DriveJob& job) const {
  records::DriveRow row;
  row.runId = runId_;
  row.station = station_;
  row.target = job.target;
  row.serial = job.serial;
  row.currentStep = "reserved";
  row.recipeDigest = recipe_.sha256;
  row.toolVersion = UFDK_VERSION_STRING;
  row.libraryVersion = library_version();
  return row;
}

void RunRecords::reserve(std::vector<DriveJob>& jobs) {
  const bool numbered = recipe_.serial && recipe_.serial->state.empty();
  try {
    for (DriveJob& job : jobs) {
      records::DriveRow row;
      if (numbered) {
        const SerialRecipe& s = *recipe_.serial;
        row = store_->insert_with_next_serial(
            s.text, s.start,
            [&s](uint64_t n) {
              std::string serial = s.pattern.format(n);
              // Taken back with the transaction: a number too long for a drive.
              if (serial.size() > kSerialLength)
                throw ToolError("serial.pattern: serial number " + serial +
                                " is longer than 24 characters");
              return serial;
            },
            new_row(job));
        job.serial = row.serial;
      } else {
        row = store_->insert(new_row(job));
      }
      const std::lock_guard lock(mutex_);
      rows_[job.target] = row;
    }
  } catch (const ToolError&) {
    throw;
  } catch (const std::exception& e) {
    fail(e.what());
    throw ToolError(e.what());
  }
}

void RunRecords::add_untouched(const DriveJob& job) {
  DriveJob unnumbered = job;
  unnumbered.serial.clear();
  try {
    const records::DriveRow row = store_->insert(new_row(unnumbered));
    const std::lock_guard lock(mutex_);
    rows_[job.target] = row;
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

void RunRecords::on_event(const Json& event) {
  const std::string kind = event.value("event", "");
  if (kind == "summary" || !event.contains("target")) return;
  const std::string target = event.value("target", "");
  records::DriveRow row;
  {
    const std::lock_guard lock(mutex_);
    if (!lost_.empty()) return;
    const auto found = rows_.find(target);
    if (found == rows_.end()) return;
    records::DriveRow& r = found->second;
    if (kind == "drive_start") {
      r.startedAt = utc_now();
      r.family = event.value("family", "");
      r.currentStep = "";
      r.steps = "[]";
      r.result.clear();
      const std::string letter = event.value("letter", "");
      if (!letter.empty()) letters_[target] = letter[0];
    } else if (kind == "step_start") {
      r.currentStep = event.value("step", "");
    } else if (kind == "step_end") {
      Json steps = Json::parse(r.steps, nullptr, false);
      if (!steps.is_array()) steps = Json::array();
      steps.push_back({{"name", event.value("step", "")},
                       {"status", event.value("status", "")},
                       {"seconds", event.value("seconds", 0.0)}});
      r.steps = steps.dump(-1, ' ', false, Json::error_handler_t::replace);
    } else if (kind == "drive_end") {
      r.finishedAt = utc_now();
      if (r.startedAt.empty()) r.startedAt = r.finishedAt;
      r.result = event.value("result", "failed");
      r.failedStep = event.value("failed_step", "");
      r.reason = event.value("reason", "");
      r.resultName = event.value("result_name", "");
      r.serial = event.value("serial", r.serial);
      r.currentStep = "";
      // The USB IDs as the drive serves them now, while it is still attached.
      if (const auto at = letters_.find(target); at != letters_.end()) {
        char vid[8] = {}, pid[8] = {};
        if (UFDK_GetSysInfo(at->second, vid, pid) == 1) {
          r.vid = vid;
          r.pid = pid;
        }
      }
    } else {
      return;  // progress: the row keeps the step, not its bytes
    }
    row = r;
  }
  try {
    store_->update(row);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

void RunRecords::complete() {
  if (!lost().empty()) return;
  try {
    store_->end_run(runId_);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

RunView::RunView(const std::string& listen, const std::string& token) {
  line::LineFailure failure;
  view_.reset(line::open_station_view()(listen, token, failure));
  if (!view_) throw ToolError(failure.message, static_cast<ExitCode>(failure.exit));
  std::cerr << "ufdk: the station view is at " << view_->url() << "\n" << std::flush;
}

RunView::~RunView() {
  if (view_) view_->stop();
}

}  // namespace ufdk::tool::provision
