#include "provision_drive.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "../tool.h"
#include "ufdk/ufdk.h"

namespace ufdk::tool::provision {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Room for any drive's record: steps, digests and volumes.
constexpr uint32_t kRecordSize = 1 << 20;

// A few progress events a second per drive are enough for any display.
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// How a step ended, from the library's record so far; "finished" where the
// record does not tell (it did not fit the buffer).
StepRecord ended_step(const char* record, const std::string& name) {
  StepRecord ended{name, "finished", {}, 0};
  const json so = json::parse(record, nullptr, false);
  if (so.is_discarded()) return ended;
  for (const auto& s : so.value("steps", json::array()))
    if (s.value("name", "") == name) {
      ended.result = s.value("status", "finished");
      ended.detail = s.value("detail", "");
      ended.ms = static_cast<int64_t>(s.value("seconds", 0.0) * 1000);
    }
  return ended;
}

struct Follow {
  const RunInputs* inputs;
  const DriveJob* job;
  const StepObserver* observe;
  const char* record;  // the library's record so far, while the call runs
  std::string current;
  Clock::time_point stepStart{}, lastProgress{};

  RunEvents* events() const { return inputs->events; }

  void step_started(const char* step) {
    // A step that starts means the one before it ended without stopping the drive.
    if (!current.empty()) {
      const StepRecord ended = ended_step(record, current);
      (*observe)(*job, ended);
      if (events())
        events()->step_end(job->target, current, ended.result, ended.detail,
                           seconds_since(stepStart));
    }
    current = step;
    stepStart = Clock::now();
    lastProgress = {};
    if (inputs->interrupted && inputs->interrupted->load()) UFDK_CancelProvision(job->letter);
    (*observe)(*job, {current, {}, {}, 0});
    if (events()) events()->step_start(job->target, current);
  }

  void bytes(uint64_t done, uint64_t total) {
    if (!events() || (done == 0 && total == 0)) return;
    const auto now = Clock::now();
    if (now - lastProgress < kProgressEvery && done != total) return;
    lastProgress = now;
    const double took = seconds_since(stepStart);
    events()->progress(job->target, current, done, total,
                       took > 0 ? static_cast<double>(done) / took : 0.0);
  }

  static void UFDK_CALL progress(const char* step, uint64_t done, uint64_t total, void* context) {
    auto* self = static_cast<Follow*>(context);
    if (step == nullptr) return;
    if (self->current != step) self->step_started(step);
    self->bytes(done, total);
  }
};

DriveResult read_record(const DriveJob& job, const std::string& text, bool passed) {
  DriveResult r;
  r.job = job;
  r.passed = passed;
  r.record = text;
  const json record = json::parse(text, nullptr, false);
  if (record.is_discarded()) {
    r.passed = false;
    r.failedStep = "record";
    r.error = r.reason = "the library's record of the drive cannot be read";
    return r;
  }
  for (const auto& s : record.value("steps", json::array()))
    r.steps.push_back({s.value("name", ""), s.value("status", ""), s.value("detail", ""),
                       static_cast<int64_t>(s.value("seconds", 0.0) * 1000)});
  if (!passed) {
    r.cancelled = record.value("result", "") == "cancelled";
    r.failedStep = record.value("failed_step", "provision");
    r.reason = r.error = record.value("error", "");
    r.resultName = record.value("result_name", "");
    if (!r.resultName.empty())
      r.error += " (" + r.resultName + ": " + record.value("result_text", "") + ")";
  }
  return r;
}

}  // namespace

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

bool attach_drive(const DriveJob& job) {
  return UFDK_AttachDrive(job.letter, job.target.c_str()) == 1;
}

void detach_drive(const DriveJob& job) {
  for (int k = 0; k < kLettersPerDrive; ++k) UFDK_DetachDrive(static_cast<char>(job.letter + k));
}

DriveResult provision_drive(const RunInputs& inputs, const DriveJob& job,
                            const StepObserver& observe) {
  const auto start = Clock::now();
  const std::string started = utc_now();
  const std::string family = family_name(job.letter);
  if (inputs.events) inputs.events->drive_start(job.target, job.letter, family, job.serial);
  std::string record(kRecordSize, '\0');
  Follow follow{&inputs, &job, &observe, record.c_str(), {}, {}, {}};
  const int passed =
      UFDK_ProvisionDrive(job.letter, inputs.recipe->text.c_str(), inputs.recipe->folder.c_str(),
                          inputs.secrets->c_str(), job.serial.c_str(), &Follow::progress, &follow,
                          record.data(), kRecordSize);
  record.resize(record.find('\0'));
  DriveResult result = read_record(job, record, passed == 1);
  result.family = family;
  result.started = started;
  result.ended = utc_now();
  for (const StepRecord& step : result.steps)
    if (step.name == follow.current) {
      observe(job, step);
      if (inputs.events)
        inputs.events->step_end(job.target, step.name, step.result, step.detail,
                                seconds_since(follow.stepStart));
    }
  if (inputs.events)
    inputs.events->drive_end(job.target, job.serial, result_text(result), result.failedStep,
                             result.resultName, result.reason, seconds_since(start));
  return result;
}

DriveResult not_started(const DriveJob& job) {
  DriveResult r;
  r.job = job;
  r.job.serial.clear();
  r.cancelled = true;
  r.failedStep = "start";
  r.resultName = "UFDK_RESULT_CANCELLED";
  r.error = r.reason = "interrupted before the drive was started";
  r.started = r.ended = utc_now();
  return r;
}

std::string result_text(const DriveResult& d) {
  return d.passed ? "passed" : d.cancelled ? "cancelled" : "failed";
}

std::vector<std::string> step_names() {
  return {"identity", "serial", "partitions", "luns",  "surface",
          "format",   "cdrom",  "store",      "verify"};
}

}  // namespace ufdk::tool::provision
