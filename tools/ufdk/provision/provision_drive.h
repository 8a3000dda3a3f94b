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

// Each drive gets letters of its own, as many as any drive can show (the
// CD-ROM and two data LUNs), so the LUNs a re-division brings never meet the
// next drive's.
inline constexpr int kLettersPerDrive = 3;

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

// Attaches the drive at its letters: a virtual drive shows all its LUNs from
// the letter on; a device node's LUNs are attached one by one, in LUN order,
// as the kernel shows them (again after a division, which may bring new ones).
bool attach_drive(const DriveJob& job);
void detach_drive(const DriveJob& job);

// The step names in their order, for status displays.
std::vector<std::string> step_names();

}  // namespace ufdk::tool::provision
