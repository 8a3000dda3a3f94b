// ufdk: one verb per capability of the library, on real or virtual drives.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>

#include "tool.h"
#include "ufdk/ufdk.h"
#include "ufdk_emu/virtual_drive.h"

namespace ufdk::tool {
namespace {

std::multimap<int, VerbRegistrar>& registrars() {
  static std::multimap<int, VerbRegistrar> all;
  return all;
}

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

constexpr uint32_t kBuiltInDriveSectors = 262144;  // 128 MiB, sparse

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
  std::cerr << "ufdk: created the built-in virtual drive " << image.string() << "\n";
  return image;
}

}  // namespace

Options& options() {
  static Options o;
  return o;
}

VerbRegistration::VerbRegistration(int order, VerbRegistrar registrar) {
  registrars().emplace(order, std::move(registrar));
}

char parse_letter(const std::string& text) {
  std::string t = text;
  if (t.size() == 2 && t[1] == ':') t.resize(1);
  if (t.size() != 1 || !std::isalpha(static_cast<unsigned char>(t[0])))
    throw ToolError("not a drive letter: '" + text + "' (expected A..Z)");
  return static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
}

constexpr char kFirstUsbLetter = 'D';

// The USB drives from D: on; a device that cannot be opened is named with
// the group that grants access to it.
static void attach_machine_usb_drives() {
  if (UFDK_AttachUsbDrives(kFirstUsbLetter) == 0) {
    std::cerr << "ufdk: no USB drives found\n";
    return;
  }
  char problem[512];
  for (char letter = kFirstUsbLetter; letter <= 'Z'; ++letter)
    if (UFDK_GetDriveAccessProblem(letter, problem, sizeof problem) == 1)
      std::cerr << "ufdk: " << letter << ": " << problem << "\n";
}

void attach_drives() {
  static bool attached = false;
  if (attached) return;
  attached = true;
  if (options().drives.empty() && !options().usb) {
    const auto image = built_in_drive();
    if (UFDK_AttachDrive('E', image.string().c_str()) != 1)
      throw ToolError("cannot attach the built-in virtual drive " + image.string());
    std::cerr << "ufdk: using the built-in virtual drive at E: (" << image.string() << ")\n";
    return;
  }
  for (const std::string& spec : options().drives) {
    const auto eq = spec.find('=');
    if (eq == std::string::npos) throw ToolError("--drive wants LETTER=TARGET, got '" + spec + "'");
    const char letter = parse_letter(spec.substr(0, eq));
    const std::string target = spec.substr(eq + 1);
    if (target.empty())
      throw ToolError("--drive " + spec + " names no image or device after the '='");
    if (UFDK_AttachDrive(letter, target.c_str()) != 1)
      throw ToolError(std::string("cannot attach ") + target + " at " + letter + ":");
  }
  if (options().usb) attach_machine_usb_drives();
}

void check_volume_label(const std::string& label, const std::string& what) {
  if (label.size() > 11) throw ToolError(what + " is too long (at most 11 characters)");
  if (UFDK_IsValidVolumeLabel(label.c_str()) != 1)
    throw ToolError(what + " '" + label +
                    "' is not a valid volume label: printable ASCII only, not starting with a "
                    "blank, none of \"*+,./:;<=>?[\\]|");
}

void require_regular_file(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw ToolError("cannot read " + path + ": no such file");
  if (!std::filesystem::is_regular_file(path, ec))
    throw ToolError("cannot read " + path + ": not a regular file");
}

std::string json_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string hex32(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", value);
  return buf;
}

bool confirm(const std::string& question) {
  if (options().yes) return true;
  std::cerr << question << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

void show_progress(const std::string& label, unsigned done, unsigned total) {
  constexpr unsigned kWidth = 30;
  const unsigned filled = total == 0 ? kWidth : done * kWidth / total;
  std::cerr << "\r" << label << " [" << std::string(filled, '#')
            << std::string(kWidth - filled, '.') << "] " << (total ? done * 100 / total : 100)
            << "%" << (done >= total ? "\n" : "") << std::flush;
}

}  // namespace ufdk::tool

int main(int argc, char** argv) {
  using namespace ufdk::tool;
  CLI::App app{"ufdk: manage USB flash drives of the supported controller family"};
  // Global options (--json, --yes, --drive) may also follow the verb.
  app.fallthrough();
  app.require_subcommand(1);
  app.add_option("-d,--drive", options().drives,
                 "attach a drive: LETTER=IMAGE (a virtual drive) or LETTER=/dev/sdX; repeatable");
  app.add_flag("--usb", options().usb, "attach the USB drives of this machine from D: on");
  app.add_flag("--json", options().json, "print JSON for scripts");
  app.add_flag("-y,--yes", options().yes, "do not ask before destroying data");
  for (auto& [order, registrar] : registrars()) registrar(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError&) {
    // Words the verbs do not take are not repeated: one may be a password.
    std::cerr << "ufdk: unexpected arguments (not repeated here); passwords and hints are never "
                 "taken from the command line. See --help.\n";
    return 2;
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const ToolError& e) {
    std::cerr << "ufdk: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "ufdk: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
