// One drive's provisioning as the tool sees it: the library provisions and
// verifies (UFDK_ProvisionDrive); the tool attaches the drive, follows the
// steps for its report and display, and reads the drive's record.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "run_events.h"
#include "run_recipe.h"

namespace ufdk::tool::provision {

// What every drive of the run is given: the recipe's text and folder, and the
// secrets' lines (owned and wiped by the caller).
struct RunInputs {
  const RunRecipe* recipe = nullptr;
  const std::string* secrets = nullptr;
  RunEvents* events = nullptr;  // every drive's steps, progress and end (may be null)
  // Set once the run is interrupted: a drive that reaches a step then is
  // asked to stop, so that no drive starting late misses the request.
  const std::atomic<bool>* interrupted = nullptr;
};

// Now as the report and the events write times: UTC, ISO 8601, to the second.
std::string utc_now();

// Each drive gets letters of its own, as many as any drive can show (the
// CD-ROM and two data LUNs), so the LUNs a re-division brings never meet the
// next drive's.
inline constexpr int kLettersPerDrive = 3;

struct DriveJob {
  std::string target;
  char letter = 0;     // where its first LUN shows
  std::string serial;  // empty: the recipe gives none
};

struct StepRecord {
  std::string name;
  std::string result;  // "ok", "failed", "skipped", "cancelled"
  std::string detail;
  int64_t ms = 0;
};

struct DriveResult {
  DriveJob job;
  bool passed = false;
  bool cancelled = false;  // stopped at a safe point, or never started
  std::string failedStep, error;
  std::vector<StepRecord> steps;
  std::string resultName, reason;      // the library's result name and why, when not passed
  std::string family, started, ended;  // ended empty while the drive goes on
  std::string record;                  // the library's record of the drive, JSON
};

// Called as each step starts (result empty) and, for the step before it, ends.
using StepObserver = std::function<void(const DriveJob&, const StepRecord&)>;

DriveResult provision_drive(const RunInputs& inputs, const DriveJob& job,
                            const StepObserver& observe);

// Attaches the drive at its letter; the library shows the LUNs it brings at
// the letters after it.
bool attach_drive(const DriveJob& job);
void detach_drive(const DriveJob& job);

// A drive of the run that was never started: cancelled before its first step.
DriveResult not_started(const DriveJob& job);

// "passed", "failed" or "cancelled".
std::string result_text(const DriveResult& d);

// The step names in their order, for status displays.
std::vector<std::string> step_names();

}  // namespace ufdk::tool::provision
