// ufdk: one verb per capability of the library, on real or virtual drives.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#if defined(_WIN32)
#include <io.h>
#define UFDK_ISATTY _isatty
#define UFDK_STDERR_FD 2
#else
#include <unistd.h>
#define UFDK_ISATTY ::isatty
#define UFDK_STDERR_FD STDERR_FILENO
#endif

#include "command_docs.h"
#include "drive_text.h"
#include "library_lines.h"
#include "signal_watch.h"
#include "tool.h"
#include "ufdk/ufdk.h"
#include "ufdk_emu/virtual_drive.h"
#include "ufdk_version.h"

namespace ufdk::tool {
namespace {

// A function-local static is built at its first use, so a registration made during static
// initialization still finds it ready. The multimap sorts by order number and lets two verbs share
// one; those then keep the order they were added in.
std::multimap<int, VerbRegistrar>& registrars() {
  static std::multimap<int, VerbRegistrar> all;
  return all;
}

// The first variable that is set and not empty wins. XDG_DATA_HOME=/x gives /x/ufdk, while
// HOME=/home/u alone gives /home/u/.local/share/ufdk.
std::filesystem::path data_directory() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "ufdk";
#if defined(_WIN32)
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local)
    return std::filesystem::path(local) / "ufdk";
#endif
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / "ufdk";
  throw ToolError("cannot tell the data directory: neither XDG_DATA_HOME nor HOME is set");
}

// 262144 sectors of 512 bytes are 134217728 bytes.
constexpr uint32_t kBuiltInDriveSectors = 262144;  // 128 MiB, sparse

// An image that exists is used as it is, so what earlier runs wrote to it stays. Only the run that
// creates it announces it, on standard error, because standard output belongs to the results.
std::filesystem::path built_in_drive() {
  const auto dir = data_directory();
  const auto image = dir / "builtin-drive.img";
  if (std::filesystem::exists(image)) return image;
  std::filesystem::create_directories(dir);
  emu::CreateOptions create;
  create.family = emu::Family::TV7122;
  create.totalSectors = kBuiltInDriveSectors;
  std::string error;
  if (!emu::VirtualDrive::create(image, create, &error))
    throw ToolError("cannot create the built-in virtual drive " + image.string() + ": " + error);
  std::cerr << "ufdk: created the built-in virtual drive at E: (" << image.string() << ")\n";
  return image;
}

}  // namespace

// One object for the whole process: main binds the global options to its fields, so their values
// hold only once the parse has filled them in.
Options& options() {
  static Options o;
  return o;
}

// Only stores the registrar; main calls it later, when there is an app to add the verb to.
VerbRegistration::VerbRegistration(int order, VerbRegistrar registrar) {
  registrars().emplace(order, std::move(registrar));
}

// The letter the verb works on, to tell "no such drive" from other failures.
std::optional<char>& verb_letter() {
  // Empty until parse_letter has accepted a letter, which failure_code checks before it uses the
  // value.
  static std::optional<char> letter;
  return letter;
}

namespace {
// Takes "e" and "E:" alike and gives 'E'; an empty text, "EF" or "E:\" is a usage error. It does
// not record the letter, so attach_drives can read --drive values without making them the verb's
// drive.
char read_letter(const std::string& text) {
  std::string t = text;
  if (t.size() == 2 && t[1] == ':') t.resize(1);
  // The casts matter: isalpha and toupper are undefined for negative values, which a plain char
  // can hold for bytes above 0x7F.
  if (t.size() != 1 || !std::isalpha(static_cast<unsigned char>(t[0])))
    throw UsageError("not a drive letter: '" + text + "' (expected A..Z)");
  return static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
}
}  // namespace

char parse_letter(const std::string& text) {
  const char letter = read_letter(text);
  // Reached only for a valid letter. When a verb parses several letters, the last one is kept for
  // failure_code.
  verb_letter() = letter;
  return letter;
}

namespace {
// A failed call that left no cause still failed.
uint32_t failure_result(uint32_t result) {
  return result == UFDK_RESULT_OK ? UFDK_RESULT_FAILED : result;
}
std::string joined(const std::string& what, const char* sentence) {
  return what + (!what.empty() && what.back() == ':' ? " " : ": ") + sentence;
}
}  // namespace

LibraryError::LibraryError(const std::string& what, uint32_t cause)
    : ToolError(joined(what, UFDK_DescribeResult(failure_result(cause))) + " (" +
                    UFDK_ResultName(failure_result(cause)) + ")",
                exit_for_result(failure_result(cause)), failure_result(cause)) {}

std::map<char, std::string>& attached_targets() {
  static std::map<char, std::string> targets;
  return targets;
}

std::string target_of(char letter) {
  const auto& targets = attached_targets();
  if (const auto it = targets.find(letter); it != targets.end()) return it->second;
  // A device's second LUN shows at the letter after its first.
  const char related = UFDK_GetRelatedLetter(letter);
  if (const auto it = targets.find(related); related != 0 && it != targets.end()) return it->second;
  return {};
}

std::string drive_access_problem(char letter) {
  char problem[512];
  if (UFDK_GetDriveAccessProblem(letter, problem, sizeof problem) != 1) return {};
  return problem;
}

void require_drive(char letter) {
  char vid[8] = {}, pid[8] = {};
  if (UFDK_GetSysInfo(letter, vid, pid) != 1)
    throw LibraryError(std::string("drive ") + letter + ":");
}

constexpr char kFirstUsbLetter = 'D';

// The USB drives from D: on; a device that cannot be opened is named with
// the group that grants access to it.
static void attach_machine_usb_drives() {
  if (UFDK_AttachUsbDrives(kFirstUsbLetter) == 0) {
    std::cerr << "ufdk: no USB drives found\n";
    return;
  }
  for (char letter = kFirstUsbLetter; letter <= 'Z'; ++letter)
    if (const std::string problem = drive_access_problem(letter); !problem.empty())
      std::cerr << "ufdk: " << letter << ": " << shown(problem) << "\n";
}

void attach_drives() {
  static bool attached = false;
  if (attached) return;
  attached = true;
  if (options().drives.empty() && !options().usb) {
    const auto image = built_in_drive();
    if (UFDK_AttachDrive('E', image.string().c_str()) != 1) {
      const uint32_t result = UFDK_GetLastResult();
      throw LibraryError("cannot attach the built-in virtual drive " + image.string() + " (" +
                             drive_access_problem('E') + ")",
                         result);
    }
    attached_targets()['E'] = image.string();
    return;
  }
  for (const std::string& spec : options().drives) {
    const auto eq = spec.find('=');
    if (eq == std::string::npos)
      throw UsageError("--drive wants LETTER=TARGET, got '" + spec + "'");
    const char letter = read_letter(spec.substr(0, eq));
    const std::string target = spec.substr(eq + 1);
    if (target.empty())
      throw UsageError("--drive " + spec + " names no image or device after the '='");
    if (UFDK_AttachDrive(letter, target.c_str()) != 1) {
      const uint32_t result = UFDK_GetLastResult();
      const std::string problem = drive_access_problem(letter);
      throw LibraryError(std::string("cannot attach ") + target + " at " + letter + ":" +
                             (problem.empty() ? "" : " " + problem),
                         result);
    }
    attached_targets()[letter] = target;
  }
  if (options().usb) attach_machine_usb_drives();
}

void require_regular_file(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    throw UsageError("cannot read " + path + ": no such file");
  if (!std::filesystem::is_regular_file(path, ec))
    throw UsageError("cannot read " + path + ": not a regular file");
}

std::string family_name(char letter) {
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

std::string library_version() {
  return std::to_string(UFDK_GetVersion(0)) + "." + std::to_string(UFDK_GetVersion(1)) + "." +
         std::to_string(UFDK_GetVersion(2)) + "." + std::to_string(UFDK_GetVersion(3));
}

std::string json_escape(const std::string& text) {
  std::string out;
  // Unsigned, so that bytes of 0x80 and above are not negative and do not fall into the control
  // character branch.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // The escape takes six characters and a terminator, seven of the eight bytes.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Pads to eight digits, so 255 gives 0x000000FF; with its terminator that is 11 of the 16 bytes.
std::string hex32(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", value);
  return buf;
}

// Asks on standard error to keep standard output for results. Only "y", "Y" and "yes" agree; an
// empty line, "YES" or the end of input counts as no, so a script without --yes destroys nothing
// by accident.
bool confirm(const std::string& question) {
  if (options().yes) return true;
  std::cerr << question << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

// Throws on a no, so the code after the call runs only with consent; main turns the exception into
// the exit status.
void confirm_or_cancel(const std::string& question) {
  if (!confirm(question)) throw ToolError("cancelled", ExitCode::Cancelled);
}

namespace {
// The bar last drawn, so that an unchanged one is not drawn again.
struct ProgressLine {
  std::string text;
  // True while the terminal's cursor still stands on the bar's line, which end_progress then has
  // to close.
  bool open = false;
};
ProgressLine& progress_line() {
  static ProgressLine line;
  return line;
}

// Logs and pipes get no bar: it is a terminal's redrawn line, drawn again
// only when its text changes.
void draw_progress(const std::string& text, bool finished) {
  // Asked once per process, and of standard error, since that is where the bar goes.
  static const bool terminal = UFDK_ISATTY(UFDK_STDERR_FD) != 0;
  if (!terminal) return;
  auto& line = progress_line();
  if (text == line.text) return;
  line.text = text;
  line.open = !finished;
  // The carriage return takes the cursor back so that the new text covers the old; the newline
  // comes only with the last bar.
  std::cerr << "\r" << text << (finished ? "\n" : "") << std::flush;
}
}  // namespace

// With 50 of 200 done the bar has 50 * 30 / 200 = 7 marks and 23 dots and shows 25%. A total of
// zero counts as finished: a full bar at 100%.
void show_progress(const std::string& label, uint64_t done, uint64_t total) {
  constexpr uint64_t kWidth = 30;
  // Without this clamp filled could exceed kWidth, and the unsigned subtraction for the dots would
  // wrap to a huge length.
  if (done > total) done = total;
  const auto filled = static_cast<size_t>(total == 0 ? kWidth : done * kWidth / total);
  const uint64_t percent = total == 0 ? 100 : done * 100 / total;
  draw_progress(label + " [" + std::string(filled, '#') +
                    std::string(size_t{kWidth} - filled, '.') + "] " + std::to_string(percent) +
                    "%",
                done >= total);
}

// For work whose total is not known. It never marks the line finished, so the caller has to close
// it with end_progress.
void show_count(const std::string& label, uint64_t sectors) {
  draw_progress(label + " " + std::to_string(sectors) + " sectors written", false);
}

// May be called at any time: it does nothing when no bar was drawn or the last one ended its own
// line.
void end_progress() {
  auto& line = progress_line();
  if (!line.open) return;
  line.open = false;
  std::cerr << "\n" << std::flush;
}

}  // namespace ufdk::tool

namespace ufdk::tool {
namespace {

// The exit statuses as --help lists them, from the one table.
std::string exit_codes_text() {
  std::string text = "Exit status:\n";
  for (const ExitStatusRow& row : kExitStatuses)
    text += "  " + std::to_string(exit_status(row.exit)) + "  " + row.meaning + "\n";
  return text + kInterruptNote + "\n";
}

constexpr const char* kGlobalOptions =
    "Global options (before or after the verb):\n"
    "  -d,--drive LETTER=TARGET  attach a virtual drive image or a /dev/sdX device\n"
    "  --usb                     attach the USB drives of this machine from D: on\n"
    "  --json                    print one JSON value for scripts\n"
    "  -y,--yes                  do not ask before destroying data\n";

// One example per verb, shown at the end of its help.
const std::map<std::string, std::string>& examples() {
  static const std::map<std::string, std::string> all = {
      {"version", "ufdk version --json"},
      {"emu", "ufdk emu create stick.img --family tv7122 --size 512M"},
      {"create", "ufdk emu create stick.img --family tv7122 --size 512M --cdrom 8192"},
      {"info", "ufdk -d F=stick.img info F --json"},
      {"scan", "ufdk -d F=stick.img scan --json"},
      {"related", "ufdk -d F=stick.img related F"},
      {"eject", "ufdk --usb eject D"},
      {"serial", "ufdk -d F=stick.img serial F set SN0001"},
      {"identity", "ufdk -d F=stick.img identity F --vendor ACME --product Stick"},
      {"sectors", "ufdk -d F=stick.img sectors read F 0 8 head.bin"},
      {"password", "ufdk -d F=stick.img password F change --hint 'first pet'"},
      {"login", "ufdk -d F=stick.img login F --password-file pw.txt"},
      {"logout", "ufdk -d F=stick.img logout F"},
      {"status", "ufdk -d F=stick.img status F"},
      {"hidden", "ufdk -d F=stick.img hidden F put notes.txt"},
      {"format", "ufdk -d F=stick.img -y format F --label DATA"},
      {"label", "ufdk -d F=stick.img label F DATA"},
      {"partition", "ufdk -d F=stick.img partition F set --hidden 4096 --cdrom 65536"},
      {"removable", "ufdk -d F=stick.img removable F set --lun0 300000 --lun0-private 100000"},
      {"cdrom", "ufdk -d F=stick.img cdrom F write disc.iso"},
  };
  return all;
}

// Every verb's help ends with the global options, an example and the exit statuses.
void add_verb_footers(CLI::App& app) {
  for (CLI::App* verb : app.get_subcommands({})) {
    std::string footer = std::string("\n") + kGlobalOptions;
    if (const auto it = examples().find(verb->get_name()); it != examples().end())
      footer += "\nExample:\n  " + it->second + "\n";
    verb->footer(footer + "\n" + exit_codes_text());
    for (CLI::App* action : verb->get_subcommands({})) {
      std::string inner = std::string("\n") + kGlobalOptions;
      if (const auto it = examples().find(action->get_name());
          it != examples().end() && verb->get_name() == "emu")
        inner += "\nExample:\n  " + it->second + "\n";
      action->footer(inner + "\n" + exit_codes_text());
    }
  }
}

// Counts the single-character insertions, deletions and replacements that turn a into b: "scn" to
// "scan" is 1, and "fromat" to "format" is 2, since a swap costs two. One row is enough: after
// round i, row[j] is the distance from the first i characters of a to the first j of b.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // The value up and to the left, kept aside because the row is overwritten in place.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // The three choices are dropping a character of a, adding one of b, and matching or
      // replacing, which is free when the two are equal.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The verb the parse reached: the last one named on the command line.
CLI::App* reached_verb(CLI::App& app) {
  // Follows the parsed verbs downwards, so "ufdk emu crate" stops at emu, whose action was
  // mistyped.
  CLI::App* at = &app;
  for (auto named = at->get_subcommands(); !named.empty(); named = at->get_subcommands())
    at = named.back();
  return at;
}

// The word that should have named one of verb's own verbs or actions: the
// first word that is no option, no value taken by an option or argument on
// the way, and no verb on the way.
std::optional<std::string> unknown_word(CLI::App& verb, int argc, char** argv) {
  // A verb without actions cannot have a mistyped one; a stray word there is left to the general
  // messages.
  if (verb.get_subcommands({}).empty()) return std::nullopt;
  std::vector<std::string> taken;
  // Climbs to the app itself, because global options may follow the verb and their values must not
  // pass for a mistyped verb.
  for (const CLI::App* at = &verb; at != nullptr; at = at->get_parent()) {
    taken.push_back(at->get_name());
    for (const CLI::Option* option : at->get_options())
      for (const std::string& value : option->results()) taken.push_back(value);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.empty() || word[0] == '-') continue;
    // Compared by text, not by position: a word equal to an option's value is passed over wherever
    // it stands.
    if (std::find(taken.begin(), taken.end(), word) != taken.end()) continue;
    return word;
  }
  return std::nullopt;
}

// The closest of verb's own verbs, when one is close enough to be a slip of the finger.
std::optional<std::string> nearest_verb(CLI::App& verb, const std::string& word) {
  std::optional<std::string> best;
  // The comparison below is strict, so at most two edits are accepted. Among equally close verbs
  // the first one defined wins.
  size_t bestDistance = 3;
  for (const CLI::App* candidate : verb.get_subcommands({})) {
    const size_t d = edit_distance(word, candidate->get_name());
    if (d < bestDistance) {
      bestDistance = d;
      best = candidate->get_name();
    }
  }
  return best;
}

// A write refused on a drive that opened for reading only says why; so does
// a failure the tool met without a library cause.
std::string read_only_note(const ToolError& e) {
  const bool job = e.result == UFDK_RESULT_OK && e.exit == ExitCode::Failed;
  if ((e.result != UFDK_RESULT_WRITE_PROTECTED && !job) || !verb_letter()) return {};
  const std::string problem = drive_access_problem(*verb_letter());
  if (problem.empty()) return {};
  return std::string(" (drive ") + *verb_letter() + ": is read-only: " + problem + ")";
}

// A change that a signal could not stop ends with one more line, after its
// own report: scripts must not take an applied change for one not made.
constexpr const char* kHeldNote =
    " (it could not stop safely midway; every interrupt, a second one too, was held until it "
    "ended)";

void say_how_the_change_ended(const ToolError* failure) {
  if (!interrupted_during_change()) return;
  if (failure == nullptr) {
    std::cerr << "ufdk: interrupted; the change was already under way and was completed"
              << kHeldNote << "\n";
    return;
  }
  if (failure->result == UFDK_RESULT_CANCELLED) return;  // the signal stopped it
  const std::string reason = failure->result != UFDK_RESULT_OK
                                 ? std::string(UFDK_DescribeResult(failure->result))
                                 : shown(failure->what());
  std::cerr << "ufdk: interrupted; the change was already under way and failed: " << reason
            << kHeldNote << "\n";
}

// How a failure ends the run: one "ufdk: " line on standard error and, with
// --json, the error object on standard output (the library's code, name and
// sentence, or the tool's own).
int report_failure(const ToolError& e) {
  end_progress();
  const std::string message = shown(e.what() + read_only_note(e));
  std::cerr << "ufdk: " << message << "\n";
  if (options().json) {
    const ExitStatusRow& row = exit_row(e.exit);
    const bool library = e.result != UFDK_RESULT_OK;
    print_json({{"error",
                 {{"code", library ? e.result : row.toolCode},
                  {"name", library ? UFDK_ResultName(e.result) : row.toolName},
                  {"message", library ? std::string(UFDK_DescribeResult(e.result)) : message}}}});
  }
  say_how_the_change_ended(&e);
  return exit_status(e.exit);
}

// A usage error; the words themselves are not repeated (one may be a password).
int usage_error(CLI::App& app, int argc, char** argv, const CLI::ParseError& e) {
  // The parse may stop before it reaches --json.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--json") options().json = true;
  CLI::App& verb = *reached_verb(app);
  if (const auto word = unknown_word(verb, argc, argv)) {
    std::string message =
        &verb == &app ? std::string("unknown verb") : "unknown action of '" + verb.get_name() + "'";
    if (const auto near = nearest_verb(verb, *word)) message += "; did you mean '" + *near + "'?";
    return report_failure(UsageError(message + " See ufdk --help."));
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e))
    return report_failure(
        UsageError("unexpected arguments or unknown options (not repeated here); passwords "
                   "and hints are never taken from the command line. See --help."));
  return report_failure(UsageError(std::string(e.what()) + "; see ufdk --help"));
}

}  // namespace
}  // namespace ufdk::tool

int main(int argc, char** argv) {
  using namespace ufdk::tool;
  take_back_stdout();
  CLI::App app{"ufdk: manage USB flash drives of the supported controller family", "ufdk"};
  // Global options (--json, --yes, --drive) may also follow the verb.
  app.fallthrough();
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("ufdk ") + UFDK_VERSION_STRING);
  // One value per -d, so that a mistyped verb after it is not taken for a drive.
  app.add_option("-d,--drive", options().drives,
                 "attach a drive: LETTER=IMAGE (a virtual drive) or LETTER=/dev/sdX; repeatable")
      ->allow_extra_args(false);
  app.add_flag("--usb", options().usb, "attach the USB drives of this machine from D: on");
  app.add_flag("--json", options().json, "print JSON for scripts");
  app.add_flag("-y,--yes", options().yes, "do not ask before destroying data");
  app.footer(std::string("\n") + exit_codes_text());
  for (auto& [order, registrar] : registrars()) registrar(app);
  // The build writes the manual page and the completions from these definitions.
  if (argc >= 4 && std::string(argv[1]) == "--dump-commands") {
    add_verb_footers(app);
    return dump_commands(app, argv[2], argv[3], argc > 4 ? argv[4] : "");
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // Only a verb's help shows its footer: no other start builds them.
    add_verb_footers(app);
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    return usage_error(app, argc, argv, e);
  } catch (const ToolError& e) {
    return report_failure(e);
  } catch (const std::exception& e) {
    return report_failure(ToolError(e.what()));
  }
  say_how_the_change_ended(nullptr);
  return exit_status(options().outcome);
}
