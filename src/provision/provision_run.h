// One drive's provisioning: the recipe's steps in order on an attached
// drive, then the verification, each step timed and recorded. Everything a
// drive can refuse is asked before its first write (check_drive).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure_cause.h"
#include "recipe.h"

namespace ufdk::provision {

// The password and hint of each private part, in LUN order.
struct LunSecret {
  std::string_view password;
  std::string_view hint;
};

// Splits the secrets text: a password line and a hint line per private part.
// Throws RecipeError naming what is missing or wrong; never quotes a secret.
std::vector<LunSecret> split_secrets(std::string_view text, const Recipe& recipe);

// What a drive refuses of a recipe before anything is written: the step that
// would fail, the field it is about and why.
struct Refusal {
  std::string step;
  std::string message;  // "luns: ...": the field, then why
  Result cause = Result::kFailed;
};

// Reads the drive at letter (nothing is written). With secrets, their
// lengths are held to what the drive's family keeps.
std::optional<Refusal> check_drive(char letter, const Recipe& recipe,
                                   const std::vector<LunSecret>* secrets);

// Called at each step's start (0, 0, or the step's size) and as bytes move.
using Progress = std::function<void(const char* step, uint64_t done, uint64_t total)>;

struct RunOutcome {
  bool passed = false;
  Result cause = Result::kOk;
  nlohmann::json record;  // the drive's record
};

// Called with the drive's record so far each time a step's outcome is added.
using StepEnded = std::function<void(const nlohmann::json& record)>;

RunOutcome provision_drive(char letter, const Recipe& recipe, const std::vector<LunSecret>& secrets,
                           std::string_view serial, const Progress& progress,
                           const StepEnded& stepEnded = {});

// Asks the run on letter to stop at its next safe point; false when no run
// is on it.
bool cancel_run(char letter);

// The step names in their order.
const std::vector<const char*>& step_names();

}  // namespace ufdk::provision
