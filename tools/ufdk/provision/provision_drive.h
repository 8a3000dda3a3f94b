// One drive's provisioning: the recipe's steps in order through the
// library's exports, then the verification, each step timed and recorded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recipe.h"

namespace ufdk::tool::provision {

// The passwords and hints of the recipe's private parts, in LUN order; owned
// (and wiped) by the caller.
struct LunSecret {
  const std::string* password = nullptr;
  const std::string* hint = nullptr;
};

// What the run knows before any drive is touched.
struct RunInputs {
  const Recipe* recipe = nullptr;
  std::vector<LunSecret> secrets;        // one per entry of recipe->private_luns()
  std::string imageSha256;               // of the CD-ROM image, when there is one
  std::vector<std::string> fileSha256s;  // of each hidden file's source
};

struct DriveJob {
  std::string target;
  char letter = 0;     // where its first LUN shows
  std::string serial;  // empty: the recipe gives none
  // A device node's USB interface in sysfs, found before the drive is touched.
  std::optional<std::filesystem::path> usbInterface;
};

struct StepRecord {
  std::string name;
  std::string result;  // "ok", "failed", "skipped"
  std::string detail;
  int64_t ms = 0;
};

struct VolumeCheck {
  size_t lun = 0;
  std::string area;  // "public", "private"
  std::string label, fileSystem;
};

struct HiddenFileCheck {
  std::string name, sha256;
};

struct Verification {
  std::string serial;
  std::string cdromSha256;  // of the area's first image-size bytes
  std::vector<HiddenFileCheck> hiddenFiles;
  std::vector<VolumeCheck> volumes;
};

struct DriveResult {
  DriveJob job;
  bool passed = false;
  std::string failedStep, error;
  std::vector<StepRecord> steps;
  Verification verification;
};

// Called as each step starts (result empty) and ends.
using StepObserver = std::function<void(const DriveJob&, const StepRecord&)>;

// Routes the library's trace lines to the thread that causes them, so that a
// failing step can say what the library said. Install once per run.
void install_trace_capture();

DriveResult provision_drive(const RunInputs& inputs, const DriveJob& job,
                            const StepObserver& observe);

// The step names in their order, for status displays.
std::vector<std::string> step_names(const Recipe& recipe);

}  // namespace ufdk::tool::provision
