#include "report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "../tool.h"
#include "run_line.h"
#include "ufdk_version.h"

namespace ufdk::tool::provision {
namespace {

using nlohmann::json;
using Ordered = nlohmann::ordered_json;

constexpr const char* kWaiting = "waiting";
constexpr const char* kReserved = "reserved";
constexpr const char* kInProgress = "in progress";

bool open_state(const std::string& state) {
  return state == kWaiting || state == kReserved || state == kInProgress;
}

json drive_json(const DriveResult& d, const std::string& state, size_t run) {
  json steps = json::array();
  for (const StepRecord& s : d.steps) {
    json step = {{"name", s.name},
                 {"result", s.result},
                 {"ms", s.ms},
                 {"seconds", static_cast<double>(s.ms) / 1000.0}};
    if (!s.detail.empty()) step["detail"] = s.detail;
    steps.push_back(step);
  }
  // What the library verified and read back, as its record of the drive says.
  const json record = d.record.empty() ? json::object() : json::parse(d.record, nullptr, false);
  json verification = {{"hidden_files", json::array()}, {"volumes", json::array()}};
  if (record.is_object() && record.contains("verification"))
    verification = record.at("verification");
  json drive = {{"run", run},
                {"target", d.job.target},
                {"letter", std::string(1, d.job.letter)},
                {"family", d.family},
                {"serial", d.job.serial},
                {"result", state},
                {"started", d.started},
                {"ended", d.ended},
                {"steps", steps},
                {"verification", verification}};
  if (record.is_object() && record.contains("identity")) {
    drive["identity"] = record.at("identity");
    drive["vid"] = record.at("identity").value("vid", "");
    drive["pid"] = record.at("identity").value("pid", "");
  }
  if (state == "failed" || state == "cancelled") {
    drive["failed_step"] = d.failedStep;
    drive["error"] = d.error;
    drive["reason"] = d.reason;
    drive["result_name"] = d.resultName;
  }
  return drive;
}

std::string errno_text() {
  return std::strerror(errno);
}

void write_all(int fd, const std::string& text, const std::string& path) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ToolError("cannot write the report " + path + ": " + errno_text());
    done += static_cast<size_t>(n);
  }
}

void sync_folder(const std::filesystem::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

}  // namespace

void write_report(const std::filesystem::path& file, const std::string& text) {
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  // A name of its own, so that two runs given one report never share a temporary file.
  std::string temp = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw ToolError("cannot write the report " + file.string() + ": " + errno_text());
  try {
    write_all(fd, text, temp);
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)
      throw ToolError("cannot write the report " + temp + ": " + errno_text());
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const std::string why = errno_text();
    ::unlink(temp.c_str());
    throw ToolError("cannot write the report " + file.string() + ": " + why);
  }
  sync_folder(folder);
}

RetryList failed_targets(const std::filesystem::path& report) {
  std::ifstream in(report);
  const json r = json::parse(in, nullptr, false);
  if (!in || r.is_discarded() || !r.is_object() || !r.contains("drives") ||
      !r.at("drives").is_array())
    throw UsageError("cannot read the report " + report.string() + ": not a provisioning report");
  RetryList list{r.value("recipe", ""), r.value("recipe_sha256", ""), {}};
  // A target's last entry decides: one retried and passed since is left alone.
  std::vector<std::pair<std::string, std::string>> last;
  for (const auto& d : r.at("drives")) {
    const std::string target = d.value("target", ""), result = d.value("result", "");
    const auto at =
        std::find_if(last.begin(), last.end(), [&](const auto& e) { return e.first == target; });
    if (at == last.end())
      last.emplace_back(target, result);
    else
      at->second = result;
  }
  for (const auto& [target, result] : last)
    if (result == "failed" || result == "cancelled") list.targets.push_back(target);
  return list;
}

RunReport::RunReport(const RunRecipe& recipe, std::filesystem::path file, bool append,
                     std::string station)
    : recipe_(recipe),
      file_(std::move(file)),
      started_(utc_now()),
      station_(station.empty() ? this_host() : std::move(station)) {
  earlier_ = {{"runs", Ordered::array()}, {"drives", Ordered::array()}};
  std::error_code ec;
  if (file_.empty() || !std::filesystem::exists(file_, ec)) return;
  if (!append)
    throw UsageError("the report " + file_.string() +
                     " exists; give --append to add this run to it, or another file");
  std::ifstream in(file_);
  const Ordered old = Ordered::parse(in, nullptr, false);
  if (old.is_discarded() || !old.is_object() || !old.contains("drives"))
    throw UsageError("cannot append to " + file_.string() + ": not a provisioning report");
  if (old.contains("runs")) earlier_["runs"] = old.at("runs");
  earlier_["drives"] = old.at("drives");
}

void RunReport::add(const std::vector<DriveJob>& jobs) {
  const std::lock_guard lock(mutex_);
  for (const DriveJob& job : jobs) {
    Entry entry;
    entry.drive.job = job;
    entry.drive.job.serial.clear();
    entry.state = kWaiting;
    entries_.push_back(std::move(entry));
  }
  write_locked();
}

void RunReport::reserve(const std::vector<DriveJob>& jobs) {
  const std::lock_guard lock(mutex_);
  for (const DriveJob& job : jobs) {
    Entry& entry = *open_entry(job);
    entry.drive.job = job;
    entry.state = kReserved;
  }
  write_locked();
}

// The entry of a drive not finished yet; a target comes back in a watch
// only after its earlier drive has finished.
RunReport::Entry* RunReport::open_entry(const DriveJob& job) {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->drive.job.target == job.target && open_state(it->state)) return &*it;
  DriveResult fresh;
  fresh.job = job;
  entries_.push_back({fresh, kReserved});
  return &entries_.back();
}

void RunReport::step(const DriveJob& job, const StepRecord& step) {
  const std::lock_guard lock(mutex_);
  Entry& entry = *open_entry(job);
  const bool started = entry.state != kInProgress;
  entry.state = kInProgress;
  if (!step.result.empty()) entry.drive.steps.push_back(step);
  if (started || !step.result.empty()) keep_writing();
}

void RunReport::finish(const DriveResult& result) {
  const std::lock_guard lock(mutex_);
  Entry& entry = *open_entry(result.job);
  entry.drive = result;
  entry.state = result_text(result);
  keep_writing();
}

void RunReport::complete() {
  const std::lock_guard lock(mutex_);
  complete_ = true;
  write_locked();
  if (!failure_.empty()) throw ToolError(failure_);
}

// Workers must not stop at a report that cannot be written: the first
// failure is kept for the end of the run, and later states are still tried.
void RunReport::keep_writing() {
  try {
    write_locked();
  } catch (const std::exception& e) {
    if (failure_.empty()) failure_ = e.what();
  }
}

std::vector<DriveResult> RunReport::finished() const {
  const std::lock_guard lock(mutex_);
  std::vector<DriveResult> out;
  for (const Entry& e : entries_)
    if (!open_state(e.state)) out.push_back(e.drive);
  return out;
}

void RunReport::write_locked() const {
  if (file_.empty()) return;
  const json run = {{"recipe", recipe_.path.string()},
                    {"recipe_sha256", recipe_.sha256},
                    {"tool_version", UFDK_VERSION_STRING},
                    {"library_version", library_version()},
                    {"station", station_},
                    {"started", started_},
                    {"ended", complete_ ? utc_now() : ""},
                    {"complete", complete_}};
  json report = run;
  report["runs"] = json::parse(earlier_.at("runs").dump());
  report["runs"].push_back(run);
  report["drives"] = json::parse(earlier_.at("drives").dump());
  const size_t index = report["runs"].size() - 1;
  for (const Entry& e : entries_) report["drives"].push_back(drive_json(e.drive, e.state, index));
  // Texts from drives and files may hold bytes that are not UTF-8.
  write_report(file_, report.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

}  // namespace ufdk::tool::provision
