// ufdk info, ufdk serial, ufdk identity, ufdk sectors: identity and raw hidden-area access.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "drive_text.h"
#include "signal_watch.h"
#include "tool.h"
#include "ufdk/ufdk.h"

namespace ufdk::tool {
namespace {

struct Args {
  std::string letter = "E";
  std::string serial;
  std::string vid, pid, vendor, product, revision;
  uint32_t start = 0, count = 0;
  std::string file;
};
Args args;

void print_info() {
  attach_drives();
  const char letter = parse_letter(args.letter);
  char vid[8] = {}, pid[8] = {}, serial[32] = {};
  if (UFDK_GetSysInfo(letter, vid, pid) != 1)
    throw LibraryError(std::string("drive ") + letter + ":");
  const bool haveSerial = UFDK_ReadSerialNumber(serial, letter) == 1;
  const uint32_t hidden = UFDK_GetHiddenAreaSize(letter);
  uint32_t publicSize = 0, cdrom = 0, hiddenPart = 0;
  UFDK_GetPartitionSize(&publicSize, &cdrom, &hiddenPart, letter);
  const bool privateShown = UFDK_IsPrivateArea(letter) == 1;
  const bool password = UFDK_CheckPasswdExist(letter) == 1;
  char label[16] = {}, fileSystem[16] = {};
  const bool volume =
      UFDK_GetVolumeInfo(letter, label, sizeof label, fileSystem, sizeof fileSystem) == 1;
  const ProtectionInfo protection = protection_of(letter);
  const char* shown = privateShown ? "private" : "public";
  if (options().json) {
    print_json({{"letter", letter_text(letter)},
                {"vid", vid},
                {"pid", pid},
                {"serial", haveSerial ? serial : ""},
                {"hidden_sectors", hidden},
                {"public_sectors", publicSize},
                {"cdrom_sectors", cdrom},
                {"area_shown", shown},
                {"password_set", password},
                {"protection", protection.found ? protection.words : ""},
                {"volume", volume ? Json{{"type", fileSystem}, {"label", label}} : Json()}});
    return;
  }
  std::cout << "drive          " << letter << ":\n"
            << "USB ID         " << tool::shown(vid) << ":" << tool::shown(pid) << "\n"
            << "serial         " << (haveSerial ? tool::shown(serial) : "(unreadable)") << "\n"
            << "hidden area    " << hidden << " sectors\n"
            << "public area    " << publicSize << " sectors\n"
            << "CD-ROM area    " << cdrom << " sectors\n"
            << "area shown     " << shown << (password ? " (password set)" : " (no password)")
            << "\n"
            << "protection     " << (protection.found ? protection.words : "(unknown)") << "\n"
            << "volume         "
            << (volume ? tool::shown(fileSystem) + ", label '" + tool::shown(label) + "'"
                       : std::string("none"))
            << "\n";
}

// One rule for every serial the tool stores: what the identity record holds
// (its last byte is the terminator). The library refuses only what its field
// cannot hold whole.
constexpr size_t kSerialLimit = sizeof(UFDK_SysInfo::SerialText) - 1;

void check_serial(const std::string& serial, const std::string& what) {
  if (serial.size() > kSerialLimit)
    throw UsageError(what + " is too long (at most " + std::to_string(kSerialLimit) +
                     " characters)");
}

void serial_verb(bool set) {
  const char letter = parse_letter(args.letter);
  if (set && args.serial.empty())
    throw UsageError("an empty serial number is not stored: give the serial text");
  if (set) check_serial(args.serial, "the serial number");
  attach_drives();
  if (set) {
    hold_signals_until_exit();
    if (UFDK_WriteSerialNumber(args.serial.c_str(), letter) != 1)
      throw LibraryError("cannot store the serial number");
    if (options().json)
      print_json({{"letter", letter_text(letter)}, {"serial", args.serial}, {"stored", true}});
    else
      std::cout << "serial number stored (the controller serves it after its next reload)\n";
    return;
  }
  char serial[32] = {};
  if (UFDK_ReadSerialNumber(serial, letter) != 1)
    throw LibraryError("cannot read the serial number");
  if (options().json)
    print_json({{"letter", letter_text(letter)}, {"serial", serial}});
  else
    std::cout << shown(serial) << "\n";
}

void copy_field(char* field, size_t size, const std::string& text, const char* what) {
  if (text.size() >= size)
    throw UsageError(std::string(what) + " is too long (at most " + std::to_string(size - 1) +
                     " characters)");
  std::memcpy(field, text.data(), text.size());
}

// New USB IDs are asked about: the scan lists a drive only while the IDs in
// its configuration match the ones its controller serves, and never with an
// ID of 0000.
void confirm_id_change(char letter) {
  if (args.vid.empty() && args.pid.empty()) return;
  char vid[8] = {}, pid[8] = {};
  UFDK_GetSysInfo(letter, vid, pid);
  const auto zero = [](const std::string& id) {
    return !id.empty() && id.find_first_not_of('0') == std::string::npos;
  };
  if (zero(args.vid) || zero(args.pid))
    std::cerr << "ufdk: warning: with a VID or PID of 0000 the drive is never listed by scan\n";
  else
    std::cerr << "ufdk: warning: scan does not list the drive until its controller serves the "
                 "new IDs (after it is plugged in again)\n";
  confirm_or_cancel(std::string("Change the USB IDs of drive ") + letter + ": from " + vid + ":" +
                    pid + " to " + (args.vid.empty() ? vid : args.vid) + ":" +
                    (args.pid.empty() ? pid : args.pid) + "?");
}

void identity_set() {
  const char letter = parse_letter(args.letter);
  check_serial(args.serial, "--serial");
  attach_drives();
  UFDK_SysInfo info{};
  copy_field(info.VidText, sizeof info.VidText, args.vid, "--vid");
  copy_field(info.PidText, sizeof info.PidText, args.pid, "--pid");
  copy_field(info.VendorText, sizeof info.VendorText, args.vendor, "--vendor");
  copy_field(info.ProductText, sizeof info.ProductText, args.product, "--product");
  copy_field(info.RevisionText, sizeof info.RevisionText, args.revision, "--revision");
  copy_field(info.SerialText, sizeof info.SerialText, args.serial, "--serial");
  // The TV7101 keeps its password and hint where the others keep the
  // product text; the library refuses to write one there.
  if (!args.product.empty() && UFDK_GetControllerFamily(letter) == UFDK_FAMILY_TV7101)
    throw UsageError(std::string("drive ") + letter +
                     ": keeps no product text (its bytes hold the password); "
                     "leave out --product: nothing written");
  const int family = UFDK_GetControllerFamily(letter);
  if (family == UFDK_FAMILY_TV7140AA || family == UFDK_FAMILY_TV7140AB)
    throw ToolError(std::string("drive ") + letter +
                    ": its configuration keeps other fields where the identity goes; "
                    "nothing written");
  confirm_id_change(letter);
  hold_signals_until_exit();
  if (UFDK_UpdateSysInfo(&info, letter) != 1) throw LibraryError("cannot update the identity");
  if (options().json) {
    char vid[8] = {}, pid[8] = {};
    UFDK_GetSysInfo(letter, vid, pid);
    print_json(
        {{"letter", letter_text(letter)}, {"identity_stored", true}, {"vid", vid}, {"pid", pid}});
  } else {
    std::cout << "identity stored\n";
  }
}

// Sectors move in chunks of this many, so memory stays small whatever the range.
constexpr uint32_t kSectorChunk = 256;

// The range must lie inside the hidden area; checked before anything moves.
void check_sector_range(char letter, uint64_t start, uint64_t count) {
  const uint32_t hidden = UFDK_GetHiddenAreaSize(letter);
  if (hidden == 0 && UFDK_GetLastResult() != UFDK_RESULT_OK)
    throw LibraryError(std::string("drive ") + letter + ":");
  if (hidden == 0) throw ToolError(std::string("drive ") + letter + ": has no hidden area");
  if (count == 0) throw UsageError("no sectors to move");
  if (start >= hidden || count > hidden - start)
    throw UsageError("sectors " + std::to_string(start) + "+" + std::to_string(count) +
                     " lie outside the hidden area of " + std::to_string(hidden) + " sectors");
}

void sectors_read() {
  attach_drives();
  const char letter = parse_letter(args.letter);
  check_sector_range(letter, args.start, args.count);
  std::ofstream out(args.file, std::ios::binary | std::ios::trunc);
  if (!out) throw ToolError("cannot create " + args.file);
  std::vector<uint8_t> buffer(size_t{kSectorChunk} * 512);
  for (uint32_t done = 0; done < args.count;) {
    const uint32_t n = std::min(kSectorChunk, args.count - done);
    if (UFDK_ReadHiddenAreaSectors(buffer.data(), args.start + done, n, letter) != 1)
      throw LibraryError("cannot read hidden-area sectors " + std::to_string(args.start + done) +
                         "+" + std::to_string(n));
    if (!out.write(reinterpret_cast<const char*>(buffer.data()), std::streamsize(n) * 512))
      throw ToolError("cannot write " + args.file);
    done += n;
  }
  if (options().json)
    print_json({{"letter", letter_text(letter)},
                {"start", args.start},
                {"sectors", args.count},
                {"file", args.file}});
  else
    std::cout << args.count << " sectors read into " << args.file << "\n";
}

void sectors_write() {
  attach_drives();
  const char letter = parse_letter(args.letter);
  require_regular_file(args.file);
  std::error_code ec;
  const uint64_t bytes = std::filesystem::file_size(args.file, ec);
  if (ec) throw UsageError("cannot read " + args.file);
  const uint64_t count = (bytes + 511) / 512;
  check_sector_range(letter, args.start, count);
  std::ifstream in(args.file, std::ios::binary);
  if (!in) throw UsageError("cannot open " + args.file);
  confirm_or_cancel("Overwrite " + std::to_string(count) + " hidden-area sectors from " +
                    std::to_string(args.start) + "?");
  // The whole range is written, or the message says how far it came.
  hold_signals_until_exit();
  std::vector<uint8_t> buffer(size_t{kSectorChunk} * 512);
  for (uint32_t done = 0; done < count;) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kSectorChunk, count - done));
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});  // the last sector is padded with zeros
    in.read(reinterpret_cast<char*>(buffer.data()), std::streamsize(n) * 512);
    if (in.bad()) throw UsageError("cannot read " + args.file);
    if (UFDK_WriteHiddenAreaSectors(buffer.data(), args.start + done, n, letter) != 1)
      throw LibraryError("cannot write the hidden-area sectors from " +
                         std::to_string(args.start + done) + " on (" + std::to_string(done) +
                         " written)");
    done += n;
  }
  if (options().json)
    print_json({{"letter", letter_text(letter)},
                {"start", args.start},
                {"sectors", count},
                {"file", args.file}});
  else
    std::cout << count << " sectors written\n";
}

const VerbRegistration info_verbs(10, [](CLI::App& app) {
  auto* info = app.add_subcommand("info", "show a drive's identity and area sizes");
  info->add_option("LETTER", args.letter, "drive letter (default E)");
  info->callback(print_info);

  auto* serial = app.add_subcommand("serial", "read or store the serial number");
  serial->add_option("LETTER", args.letter, "drive letter (default E)");
  auto* set = serial->add_subcommand("set", "store a serial number");
  set->add_option("SERIAL", args.serial, "serial text")->required();
  serial->callback([set] { serial_verb(set->parsed()); });

  auto* identity = app.add_subcommand("identity", "rewrite the USB identity");
  identity->add_option("LETTER", args.letter, "drive letter (default E)");
  identity->add_option("--vid", args.vid, "vendor ID, hexadecimal");
  identity->add_option("--pid", args.pid, "product ID, hexadecimal");
  identity->add_option("--vendor", args.vendor, "vendor text");
  identity->add_option("--product", args.product, "product text");
  identity->add_option("--revision", args.revision, "revision text");
  identity->add_option("--serial", args.serial, "serial text");
  identity->callback(identity_set);

  auto* sectors = app.add_subcommand("sectors", "raw hidden-area sectors");
  sectors->require_subcommand(1);
  for (const bool write : {false, true}) {
    auto* s = sectors->add_subcommand(
        write ? "write" : "read",
        write ? "write a file into hidden-area sectors" : "read hidden-area sectors into a file");
    s->add_option("LETTER", args.letter, "drive letter")->required();
    s->add_option("START", args.start, "first sector")->required();
    if (!write) s->add_option("COUNT", args.count, "sectors")->required();
    s->add_option("FILE", args.file, "file")->required();
    s->callback(write ? sectors_write : sectors_read);
  }
});

}  // namespace
}  // namespace ufdk::tool
