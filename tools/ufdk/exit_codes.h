// The tool's exit statuses, the same for every verb, and the one mapping from
// a library result to them. ufdk --help, the generated manual page and
// docs/json.md all print kExitStatuses.
#pragma once

#include <cstdint>

#include "ufdk/ufdk.h"

namespace ufdk::tool {

enum class ExitCode : int {
  Done = 0,
  Failed = 1,   // the operation failed for another cause
  Usage = 2,    // a parse error, an unknown verb or option, a bad argument, an unreadable input
  NoDrive = 3,  // no such drive, or its controller is not supported
  PasswordRefused = 4,
  Unsound = 5,    // the store or volume is not sound
  Cancelled = 6,  // declined at a confirmation, or interrupted
  AnswerNo = 7,   // a question's answer is no
};

constexpr int exit_status(ExitCode code) {
  return static_cast<int>(code);
}

// One row per status: what it means, and the code and name a --json error
// carries when the failure is the tool's own rather than a library call's.
// The tool's codes start at 1000, past every UFDK_RESULT_* code.
struct ExitStatusRow {
  ExitCode exit;
  const char* meaning;
  uint32_t toolCode;
  const char* toolName;
};

inline constexpr uint32_t kToolCodeBase = 1000;

inline constexpr ExitStatusRow kExitStatuses[] = {
    {ExitCode::Done, "done (a question's answer is yes)", 0, "UFDK_TOOL_OK"},
    {ExitCode::Failed, "the operation failed for another cause (the message says which)",
     kToolCodeBase + 1, "UFDK_TOOL_FAILED"},
    {ExitCode::Usage,
     "usage or bad input: a parse error, an unknown verb or option, a bad argument, an input "
     "file missing or unreadable",
     kToolCodeBase + 2, "UFDK_TOOL_USAGE"},
    {ExitCode::NoDrive, "no such drive, or its controller is not supported", kToolCodeBase + 3,
     "UFDK_TOOL_NO_DRIVE"},
    {ExitCode::PasswordRefused, "the password was refused (wrong, or the retry limit reached)",
     kToolCodeBase + 4, "UFDK_TOOL_PASSWORD_REFUSED"},
    {ExitCode::Unsound, "the store or volume is not sound", kToolCodeBase + 5, "UFDK_TOOL_UNSOUND"},
    {ExitCode::Cancelled,
     "cancelled: declined at a confirmation, or interrupted (SIGINT, SIGTERM) during format, "
     "cdrom write, hidden put or hidden get, which stop at a safe point",
     kToolCodeBase + 6, "UFDK_TOOL_CANCELLED"},
    {ExitCode::AnswerNo,
     "a question's answer is no (password exists without a password, and every other yes/no "
     "verb)",
     kToolCodeBase + 7, "UFDK_TOOL_ANSWER_NO"},
};

// What the signals do to the verbs the table does not name; printed under it.
inline constexpr const char* kInterruptNote =
    "SIGINT or SIGTERM ends a verb that only reads, or one still asking a question, at once "
    "(status 128 + the signal, 130 or 143): nothing was changed. A verb that has begun a change "
    "that cannot stop midway (every other verb that writes) holds the signals, completes the "
    "change, reports it with one more line (\"ufdk: interrupted; the change was already under "
    "way and was completed\", or \"... and failed: REASON\") and exits with its real status, 0 "
    "when done.";

constexpr const ExitStatusRow& exit_row(ExitCode code) {
  return kExitStatuses[static_cast<int>(code)];
}

// The exit status of a library call's failure, from its result alone.
constexpr ExitCode exit_for_result(uint32_t result) {
  switch (result) {
    case UFDK_RESULT_OK:
      return ExitCode::Done;
    case UFDK_RESULT_NO_DRIVE:
    case UFDK_RESULT_NOT_SUPPORTED_DRIVE:
      return ExitCode::NoDrive;
    case UFDK_RESULT_WRONG_PASSWORD:
    case UFDK_RESULT_RETRY_LIMIT:
      return ExitCode::PasswordRefused;
    case UFDK_RESULT_STORE_UNSOUND:
      return ExitCode::Unsound;
    case UFDK_RESULT_CANCELLED:
      return ExitCode::Cancelled;
    case UFDK_RESULT_FILE_NOT_FOUND:
    case UFDK_RESULT_LETTER_IN_USE:
    case UFDK_RESULT_BAD_ARGUMENT:
    case UFDK_RESULT_NAME_TOO_LONG:
    case UFDK_RESULT_PASSWORD_TOO_LONG:
      return ExitCode::Usage;
    default:
      return ExitCode::Failed;
  }
}

}  // namespace ufdk::tool
