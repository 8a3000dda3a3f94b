// Shared pieces of the ufdk tool: verb registration, drive selection, output.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "exit_codes.h"
#include "json_output.h"
#include "ufdk/ufdk.h"

namespace ufdk::tool {

// A failure the user reads: printed as "ufdk: <message>" (with --json as
// an error object); the exit status is its code (1 unless said). result is
// the library's UFDK_RESULT_* when a library call failed, else
// UFDK_RESULT_OK and the failure is the tool's own.
struct ToolError : std::runtime_error {
  explicit ToolError(const std::string& message, ExitCode code = ExitCode::Failed)
      : std::runtime_error(message), exit(code) {}
  ToolError(const std::string& message, ExitCode code, uint32_t libraryResult)
      : std::runtime_error(message), exit(code), result(libraryResult) {}
  ExitCode exit;
  uint32_t result = UFDK_RESULT_OK;
};

// A bad argument: exit status 2, like every parse error.
struct UsageError : ToolError {
  explicit UsageError(const std::string& message) : ToolError(message, ExitCode::Usage) {}
};

// A library call failed: the thread's last result (read when this is made, so
// make it right after the call) decides the exit status, and the message ends
// in the library's sentence and the result's name.
struct LibraryError : ToolError {
  explicit LibraryError(const std::string& what, uint32_t cause = UFDK_GetLastResult());
};

struct Options {
  std::vector<std::string> drives;  // LETTER=TARGET
  bool json = false;
  bool yes = false;
  bool usb = false;  // attach the machine's USB drives (Linux)
  // How a verb that succeeded ends: Done, or AnswerNo for a question answered no.
  ExitCode outcome = ExitCode::Done;
};

Options& options();

// Attaches the drives named with --drive and, with --usb, the machine's USB
// drives; with neither, the built-in virtual drive.
// Verbs that work on drives call it once before their work.
void attach_drives();

// Refuses a source that is missing or is no regular file (a folder, a FIFO,
// /dev/zero): only a regular file has a size to check before writing.
void require_regular_file(const std::string& path);

// A LETTER argument: one letter A..Z (lower case taken), optionally with ':'.
// A failing verb whose letter names no drive that answers exits with 3.
char parse_letter(const std::string& text);

// What the tool attached at a letter (an image path or a device node), also
// for a device's second letter; empty when it did not attach it by name.
std::string target_of(char letter);

// The controller family of a letter's drive as the library tells it
// ("TV7122"); empty when it does not answer.
std::string family_name(char letter);

// The library's version as it reports it, "major.minor.patch.build".
std::string library_version();

// Why the drive at a letter could not be attached, cannot be opened or opened
// for reading only, as the library tells it; empty when none of these.
std::string drive_access_problem(char letter);

// Ends the verb with the library's cause when the drive behind a letter
// does not open or has no supported controller.
void require_drive(char letter);

// What guards the private area behind a letter, in the tool's words (for
// example "password stored in the drive in plain text"), and the longest
// password and hint the drive keeps; found false when the drive does not say.
struct ProtectionInfo {
  bool found = false;
  uint32_t kind = UFDK_PROTECTION_NONE;
  std::string words;
  uint32_t longestPassword = 0;
  uint32_t longestHint = 0;
};
ProtectionInfo protection_of(char letter);
// "(at most N characters) " before a password prompt, or nothing.
std::string password_limit_note(const ProtectionInfo& protection);

// Every verb file registers its verbs at start-up.
using VerbRegistrar = std::function<void(CLI::App&)>;
struct VerbRegistration {
  VerbRegistration(int order, VerbRegistrar registrar);
};

// Small output helpers. JSON goes through print_json (json_output.h); the
// escape is left for text built by hand.
std::string json_escape(const std::string& text);
std::string hex32(uint32_t value);
// Asks before destroying data unless --yes was given; false when declined.
bool confirm(const std::string& question);
// confirm, and a declined question ends the verb with exit status 6.
void confirm_or_cancel(const std::string& question);
// A one-line progress bar on standard error, drawn only when standard error
// is a terminal and only when it changes.
void show_progress(const std::string& label, uint64_t done, uint64_t total);
// A running count of sectors written where the total is not known beforehand.
void show_count(const std::string& label, uint64_t sectors);
// Ends a bar left unfinished by a failure, so that the message starts a line.
void end_progress();

// While it lives, the long calls of this thread report the sectors they write
// to sink (UFDK_SetWriteProgressSink).
class WriteProgress {
 public:
  WriteProgress(UFDK_WriteProgressSink sink, void* context) {
    UFDK_SetWriteProgressSink(sink, context);
  }
  ~WriteProgress() { UFDK_SetWriteProgressSink(nullptr, nullptr); }
  WriteProgress(const WriteProgress&) = delete;
  WriteProgress& operator=(const WriteProgress&) = delete;
};

}  // namespace ufdk::tool
