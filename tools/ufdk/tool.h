// Shared pieces of the ufdk tool: verb registration, drive selection, output.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ufdk::tool {

// A failure the user reads: printed as "ufdk: <message>", exit status 1.
struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::vector<std::string> drives;  // LETTER=TARGET
  bool json = false;
  bool yes = false;
  bool usb = false;  // attach the machine's USB drives (Linux)
};

Options& options();

// Attaches the drives named with --drive and, with --usb, the machine's USB
// drives; with neither, the built-in virtual drive.
// Verbs that work on drives call it once before their work.
void attach_drives();

// Refuses a volume label that FAT checkers would reject, before anything is
// written; `what` names the option in the message.
void check_volume_label(const std::string& label, const std::string& what);

// Refuses a source that is missing or is no regular file (a folder, a FIFO,
// /dev/zero): only a regular file has a size to check before writing.
void require_regular_file(const std::string& path);

// A LETTER argument: one letter A..Z (lower case taken), optionally with ':'.
char parse_letter(const std::string& text);

// Every verb file registers its verbs at start-up.
using VerbRegistrar = std::function<void(CLI::App&)>;
struct VerbRegistration {
  VerbRegistration(int order, VerbRegistrar registrar);
};

// Small output helpers.
std::string json_escape(const std::string& text);
std::string hex32(uint32_t value);
// Asks before destroying data unless --yes was given; false when declined.
bool confirm(const std::string& question);
// A one-line progress bar on standard error.
void show_progress(const std::string& label, unsigned done, unsigned total);

}  // namespace ufdk::tool
