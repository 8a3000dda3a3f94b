#include "run_emit.h"

#include <nlohmann/json.hpp>

#include "ufdk/ufdk.h"

namespace ufdk::tool::provision {
namespace {

std::string family_at(char letter) {
  switch (UFDK_GetControllerFamily(letter)) {
    case UFDK_FAMILY_TV7140AA:
      return "TV7140AA";
    case UFDK_FAMILY_TV7140AB:
      return "TV7140AB";
    case UFDK_FAMILY_TV7122:
      return "TV7122";
    case UFDK_FAMILY_TV7126:
      return "TV7126";
    case UFDK_FAMILY_TV7101:
      return "TV7101";
    default:
      return "";
  }
}

double seconds_since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

RunEvents& run_events() {
  static RunEvents events;
  return events;
}

EventEmitter& run_emitter() {
  static EventEmitter emitter(run_events());
  return emitter;
}

EventEmitter::Drive& EventEmitter::started(const DriveJob& job) {
  const auto found = drives_.find(job.target);
  if (found != drives_.end()) return found->second;
  Drive& drive = drives_[job.target];
  drive.started = drive.stepStarted = Clock::now();
  events_.drive_start(job.target, job.letter, family_at(job.letter), job.serial);
  return drive;
}

void EventEmitter::step(const DriveJob& job, const StepRecord& step) {
  const std::lock_guard lock(mutex_);
  Drive& drive = started(job);
  if (step.result.empty()) {
    drive.stepStarted = Clock::now();
    events_.step_start(job.target, step.name);
    return;
  }
  // "finished": the step ended without stopping the drive.
  const std::string status = step.result == "finished" ? "ok" : step.result;
  const double seconds =
      step.ms > 0 ? static_cast<double>(step.ms) / 1000.0 : seconds_since(drive.stepStarted);
  events_.step_end(job.target, step.name, status, seconds);
}

void EventEmitter::drive_end(const DriveResult& d) {
  const std::lock_guard lock(mutex_);
  const Drive drive = started(d.job);
  drives_.erase(d.job.target);  // a drive that comes again (--watch) starts anew
  std::string reason = d.error, resultName;
  const auto record = nlohmann::json::parse(d.record.empty() ? "null" : d.record, nullptr, false);
  if (record.is_object() && !d.passed) {
    resultName = record.value("result_name", "");
    reason = record.value("error", "");
    if (reason.empty()) reason = record.value("result_text", d.error);
  }
  const std::string result =
      d.passed ? "passed" : (record.is_object() ? record.value("result", "failed") : "failed");
  events_.drive_end(d.job.target, d.job.serial, result, d.failedStep, resultName, reason,
                    seconds_since(drive.started));
}

void EventEmitter::summary(int passed, int failed, int cancelled) {
  events_.summary(passed, failed, cancelled, seconds_since(runStart_));
}

}  // namespace ufdk::tool::provision
