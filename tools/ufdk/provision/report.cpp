#include "report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "../tool.h"

namespace ufdk::tool::provision {
namespace {

using nlohmann::json;

constexpr const char* kReserved = "reserved";
constexpr const char* kInProgress = "in progress";

json drive_json(const DriveResult& d, const std::string& state) {
  json steps = json::array();
  for (const StepRecord& s : d.steps) {
    json step = {{"name", s.name}, {"result", s.result}, {"ms", s.ms}};
    if (!s.detail.empty()) step["detail"] = s.detail;
    steps.push_back(step);
  }
  // What the library verified and read back, as its record of the drive says.
  const json record = d.record.empty() ? json::object() : json::parse(d.record, nullptr, false);
  json verification = {{"hidden_files", json::array()}, {"volumes", json::array()}};
  if (record.is_object() && record.contains("verification"))
    verification = record.at("verification");
  json drive = {{"target", d.job.target}, {"letter", std::string(1, d.job.letter)},
                {"serial", d.job.serial}, {"result", state},
                {"steps", steps},         {"verification", verification}};
  if (record.is_object() && record.contains("identity")) drive["identity"] = record.at("identity");
  if (state == "failed") {
    drive["failed_step"] = d.failedStep;
    drive["error"] = d.error;
    if (record.is_object() && record.contains("result_name"))
      drive["result_name"] = record.at("result_name");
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

RunReport::RunReport(const RunRecipe& recipe, std::filesystem::path file)
    : recipe_(recipe), file_(std::move(file)) {}

void RunReport::reserve(const std::vector<DriveJob>& jobs) {
  const std::lock_guard lock(mutex_);
  for (const DriveJob& job : jobs) {
    Entry entry;
    entry.drive.job = job;
    entry.state = kReserved;
    entries_.push_back(std::move(entry));
  }
  write_locked();
}

// The entry of a drive not finished yet; a target comes back in a watch
// only after its earlier drive has finished.
RunReport::Entry* RunReport::open_entry(const DriveJob& job) {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->drive.job.target == job.target && (it->state == kReserved || it->state == kInProgress))
      return &*it;
  entries_.push_back({DriveResult{job, false, {}, {}, {}, {}}, kReserved});
  return &entries_.back();
}

void RunReport::step(const DriveJob& job, const StepRecord& step) {
  const std::lock_guard lock(mutex_);
  Entry& entry = *open_entry(job);
  const bool started = entry.state == kReserved;
  entry.state = kInProgress;
  if (!step.result.empty()) entry.drive.steps.push_back(step);
  if (started || !step.result.empty()) keep_writing();
}

void RunReport::finish(const DriveResult& result) {
  const std::lock_guard lock(mutex_);
  Entry& entry = *open_entry(result.job);
  entry.drive = result;
  entry.state = result.passed ? "passed" : "failed";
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
    if (e.state != kReserved && e.state != kInProgress) out.push_back(e.drive);
  return out;
}

void RunReport::write_locked() const {
  if (file_.empty()) return;
  json report = {{"recipe", recipe_.path.string()},
                 {"recipe_sha256", recipe_.sha256},
                 {"library_version", library_version()},
                 {"complete", complete_},
                 {"drives", json::array()}};
  for (const Entry& e : entries_) report["drives"].push_back(drive_json(e.drive, e.state));
  // Texts from drives and files may hold bytes that are not UTF-8.
  write_report(file_, report.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

}  // namespace ufdk::tool::provision
