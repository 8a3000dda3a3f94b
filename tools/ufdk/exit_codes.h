// The tool's exit statuses, the same for every verb; ufdk --help and the
// manual page list them.
#pragma once

namespace ufdk::tool {

enum class ExitCode : int {
  Done = 0,
  Failed = 1,   // the operation failed
  Usage = 2,    // a parse error, an unknown verb or option, a bad argument
  NoDrive = 3,  // no such drive, or its controller is not supported
  PasswordRefused = 4,
  Unsound = 5,    // the store or volume is not sound
  Cancelled = 6,  // declined at a confirmation
};

constexpr int exit_status(ExitCode code) {
  return static_cast<int>(code);
}

}  // namespace ufdk::tool
