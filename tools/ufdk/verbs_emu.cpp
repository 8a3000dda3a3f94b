// ufdk emu create|info, ufdk version.
#include <cctype>
#include <iostream>
#include <optional>

#include "signal_watch.h"
#include "tool.h"
#include "ufdk/ufdk.h"
#include "ufdk_emu/virtual_drive.h"
#include "ufdk_version.h"

namespace ufdk::tool {
namespace {

// "262144", "128M", "2G", "4096s", "0x8000": sectors, or a size with a K/M/G
// suffix. Decimal unless "0x" leads: "010M" is ten mebibytes, not eight.
uint32_t parse_size(const std::string& text) {
  if (text.empty()) throw UsageError("empty size");
  // stoull would take a sign or leading blanks and wrap "-5" around.
  if (!std::isdigit(static_cast<unsigned char>(text[0])))
    throw UsageError("not a size: '" + text + "'");
  // A bare "0x" is too short to count as hex: it is read as decimal 0 with the suffix "x", and the
  // suffix check refuses it.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used, hex ? 16 : 10);
  } catch (const std::out_of_range&) {
    throw UsageError("size out of range: " + text);
  } catch (const std::exception&) {
    throw UsageError("not a size: '" + text + "'");
  }
  // What stoull left unread must be exactly one known suffix or nothing, so "1MB" and "12 M" are
  // refused.
  const std::string suffix = text.substr(used);
  unsigned long long bytesPerUnit = 0;
  if (suffix.empty() || suffix == "s") {
    // A bare number counts sectors of 512 bytes, so "4096" and "4096s" mean the same.
    bytesPerUnit = 512;
  } else if (suffix == "K" || suffix == "k") {
    bytesPerUnit = 1ull << 10;
  } else if (suffix == "M" || suffix == "m") {
    bytesPerUnit = 1ull << 20;
  } else if (suffix == "G" || suffix == "g") {
    bytesPerUnit = 1ull << 30;
  } else {
    throw UsageError("unknown size suffix in '" + text + "' (use s, K, M or G)");
  }
  // The largest count a uint32_t holds. For the suffix M the check below allows values up to
  // 4294967295 * 512 / 1048576, which is 2097151 after rounding down; "2097152M" would be 2^32
  // sectors and is refused.
  constexpr unsigned long long kMaxSectors = 0xFFFFFFFFull;
  // Checked before multiplying: a product past 64 bits would wrap into range.
  if (value > kMaxSectors * 512 / bytesPerUnit) throw UsageError("size out of range: " + text);
  // "128M" gives 128 * 1048576 / 512 = 262144 sectors. Each unit is at least 512 bytes, so a value
  // above zero cannot round down to no sectors.
  const unsigned long long sectors = value * bytesPerUnit / 512;
  // Only a size written as zero, such as "0" or "0G", gets this far with no sectors.
  if (sectors == 0) throw UsageError("size out of range: " + text);
  return static_cast<uint32_t>(sectors);
}

// Reads a hex number, with or without "0x", that must use up the whole text and not exceed limit;
// `what` names the value in the error.
uint32_t parse_hex(const std::string& text, uint32_t limit, const char* what) {
  try {
    size_t used = 0;
    const unsigned long long v = std::stoull(text, &used, 16);
    // This empty error does not leave the function: ToolError is a std::exception, so the handler
    // below turns it into the same UsageError as a failure of stoull. With a limit of 0xFFFF,
    // "1FFFF" ends here, and so does "12g", whose last character is left over.
    if (used != text.size() || v > limit) throw ToolError("");
    return static_cast<uint32_t>(v);
  } catch (const std::exception&) {
    throw UsageError(std::string("not a valid ") + what + ": '" + text + "'");
  }
}

// What the command line gave for create, before any checking. An empty text means the option was
// not given, and `hidden` is optional so that an explicit 0 differs from no answer.
struct CreateArgs {
  std::string image, family, size, fw, vid, pid, serial;
  std::optional<uint32_t> hidden;
  uint32_t cdrom = 0;
  uint32_t pageSectors = 4, pagesPerBlock = 64;
  bool cipher = false, usb1 = false, writeProtect = false;
};

// Translates the texts into CreateOptions and refuses bad ones before anything is written, so a
// usage error leaves no image behind.
void create_image(const CreateArgs& a) {
  emu::CreateOptions o;
  const auto family = emu::parse_family(a.family);
  if (!family) throw UsageError("unknown family '" + a.family + "'");
  o.family = *family;
  o.totalSectors = parse_size(a.size);
  // Left out, the word keeps the default that CreateOptions has; the vendor and product IDs below
  // work the same way.
  if (!a.fw.empty()) o.fwVersion = parse_hex(a.fw, 0xFFFFFFFFu, "firmware word");
  // The limit passed to parse_hex makes the narrowing cast lossless.
  if (!a.vid.empty()) o.vid = static_cast<uint16_t>(parse_hex(a.vid, 0xFFFF, "vendor ID"));
  if (!a.pid.empty()) o.pid = static_cast<uint16_t>(parse_hex(a.pid, 0xFFFF, "product ID"));
  o.serial = a.serial;
  o.hiddenSectors = a.hidden;
  o.cdromSectors = a.cdrom;
  o.cipher = a.cipher;
  o.usb1 = a.usb1;
  o.rawSectorsPerPage = a.pageSectors;
  o.rawPagesPerBlock = a.pagesPerBlock;
  o.writeProtect = a.writeProtect;
  std::string error;
  // A half-written image is no drive: the file is finished first.
  hold_signals_until_exit();
  if (!emu::VirtualDrive::create(a.image, o, &error))
    throw ToolError("cannot create " + a.image + ": " + error);
  if (options().json) {
    print_json({{"image", a.image},
                {"created", true},
                {"family", emu::family_name(o.family)},
                {"total_sectors", o.totalSectors}});
    return;
  }
  std::cout << "created " << a.image << ": " << emu::family_name(o.family) << ", " << o.totalSectors
            << " sectors\n";
}

// The opcodes a fault can name: the library's command set.
constexpr const char* kFaultOpcodes =
    "0xCA identification, 0xD4/0xD3 configuration sector read/write, 0xC0/0xC1 memory "
    "read/write, 0xD8 vendor (data, LUN status, switch, reload, capacity...), 0xC4/0xC3 raw "
    "read/write, 0xCE raw page header, 0xC5 raw erase, 0x28/0x2A READ/WRITE(10), 0x25 READ "
    "CAPACITY, 0x1B START STOP UNIT, 0x35 SYNCHRONIZE CACHE";

// The JSON form of a fault set, used by both fault and info. The main keys are present even when
// unset, with null as their value, so a reader can tell "no fault" without testing for a key; torn
// and reorder appear only with a power cut, and seed only when writes are held.
Json faults_json(const emu::ImageFaults& f) {
  Json faults = {{"cut_after_writes", nullptr}, {"fail", nullptr}};
  if (f.cutAfterWrites) {
    faults["cut_after_writes"] = *f.cutAfterWrites;
    faults["torn"] = f.cache.torn;
    faults["reorder"] = f.cache.reorder;
    if (f.cache.reorder != 0) faults["seed"] = f.cache.seed;
  }
  if (f.failure) {
    std::ostringstream opcode;
    // The cast makes the stream print a number; a uint8_t would come out as a character. Opcode 42
    // becomes "0x2A", with the prefix written as text so that uppercase does not change it.
    opcode << "0x" << std::hex << std::uppercase << int{f.failure->opcode};
    faults["fail"] = {{"opcode", opcode.str()}, {"nth", f.failure->nth}};
  }
  faults["wrap_at"] = f.wrapAt ? Json(*f.wrapAt) : Json(nullptr);
  faults["bad_sectors"] = f.badSectors
                              ? Json{{"first", f.badSectors->first}, {"last", f.badSectors->last}}
                              : Json(nullptr);
  faults["slow_writes_us"] = f.slowWritesMicros ? Json(*f.slowWritesMicros) : Json(nullptr);
  return faults;
}

// The same facts as faults_json, as one sentence: the parts are joined with "; ", and an empty set
// reads "none".
std::string faults_text(const emu::ImageFaults& f) {
  std::ostringstream out;
  if (f.cutAfterWrites) {
    out << "power cut after " << *f.cutAfterWrites << " more sector writes";
    if (f.cache.torn) out << ", the sector in flight torn";
    if (f.cache.reorder != 0)
      out << ", up to " << f.cache.reorder << " writes held since the last flush lost in a subset"
          << " (seed " << f.cache.seed << ")";
  }
  // The stream's position tells whether an earlier part was written, so each part can be first and
  // no separator leads the text. The power cut comes before the others and needs no call.
  const auto next = [&out] {
    if (out.tellp() > 0) out << "; ";
  };
  if (f.failure) {
    next();
    // std::hex stays in force on the stream, so std::dec has to follow; otherwise the command
    // number and the sectors after it would be printed in hex.
    out << "command 0x" << std::hex << std::uppercase << int{f.failure->opcode} << std::dec
        << " number " << f.failure->nth << " from now fails";
  }
  if (f.wrapAt) {
    next();
    out << "flash wraps at sector " << *f.wrapAt << " (sectors from there on alias to sector mod "
        << *f.wrapAt << ")";
  }
  if (f.badSectors) {
    next();
    out << "bad sectors " << f.badSectors->first << "-" << f.badSectors->last
        << " (reads fail, writes lost)";
  }
  if (f.slowWritesMicros) {
    next();
    out << "each data write takes " << *f.slowWritesMicros << " microseconds more";
  }
  return out.tellp() > 0 ? out.str() : "none";
}

// "A-B" or "A": an inclusive range of flash sectors.
emu::ImageFaults::SectorRange parse_sector_range(const std::string& text, uint32_t total) {
  const auto number = [&text](const std::string& digits) {
    // Digits alone rule out signs and blanks, which stoull would accept, and ten of them cannot
    // overflow it. A number such as 9999999999 passes here and is refused later against the flash
    // size.
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      throw UsageError("--bad-sectors takes A-B (flash sectors), not \"" + text + "\"");
    return std::stoull(digits);
  };
  // "100-200" splits at index 3 into "100" and "200". Without a dash, find returns npos, the first
  // substr takes the whole text, and the range is that single sector. "5-" and "1-2-3" fail in
  // number(), on an empty text and on the second dash.
  const size_t dash = text.find('-');
  const uint64_t first = number(text.substr(0, dash));
  const uint64_t last = dash == std::string::npos ? first : number(text.substr(dash + 1));
  if (first > last) throw UsageError("--bad-sectors: " + text + " runs backwards");
  // With first <= last already known, this bounds both ends below a uint32_t, so the casts lose
  // nothing. A flash of 1000 sectors takes "990-999" but not "990-1000".
  if (last >= total)
    throw UsageError("--bad-sectors: the flash has sectors 0-" + std::to_string(total - 1));
  return {static_cast<uint32_t>(first), static_cast<uint32_t>(last)};
}

// The fault verb's arguments. The optionals record whether an option was named, which set_fault
// needs to decide what to replace and what to keep; a 0 could not tell it that.
struct FaultArgs {
  std::string image, opcode, badSectors;
  std::optional<uint32_t> cutAfterWrites, nth, reorder, wrapAt, slowWrites;
  uint32_t seed = 1;
  bool torn = false;
  bool clear = false;
};

// The command faults (power cut, failing command), the flash faults (wrap,
// bad sectors) and the drive's speed are set apart: what a call does not name
// stays as it was.
void set_fault(const FaultArgs& a) {
  // These two flags pick the groups to replace. Naming one fault of a group replaces the whole
  // group: --wrap-at alone also drops bad sectors kept in the image, and --fail alone drops a kept
  // power cut.
  const bool commandFaults = a.cutAfterWrites || !a.opcode.empty();
  const bool flashFaults = a.wrapAt || !a.badSectors.empty();
  // Equality refuses both wrong cases at once: --clear together with a fault, and neither of them.
  if (a.clear == (commandFaults || flashFaults || a.slowWrites))
    throw UsageError(
        "give --clear, or --cut-after-writes N and/or --fail OPCODE --nth N, and/or --wrap-at N, "
        "--bad-sectors A-B, and/or --slow-writes MICROSECONDS");
  if (a.slowWrites && *a.slowWrites > emu::kMaxSlowWriteMicros)
    throw UsageError("--slow-writes takes 0 to " + std::to_string(emu::kMaxSlowWriteMicros) +
                     " microseconds");
  // True when exactly one of the two was given. The dereference of nth further down relies on this
  // check.
  if (a.opcode.empty() != !a.nth) throw UsageError("--fail and --nth go together");
  if ((a.torn || a.reorder) && !a.cutAfterWrites)
    throw UsageError("--torn and --reorder go with --cut-after-writes N");
  if (a.reorder && (*a.reorder == 0 || *a.reorder > emu::kMaxHeldWrites))
    throw UsageError("--reorder holds 1 to " + std::to_string(emu::kMaxHeldWrites) + " writes");
  std::string error;
  // Opened only after the checks that need no image; the ranges below need the flash size.
  const auto drive = emu::VirtualDrive::open(a.image, &error);
  if (!drive) throw UsageError("cannot open " + a.image + ": " + error);
  // Starts out empty and replaces the image's whole set when it is written, so whatever is not
  // copied into it is gone. For --clear it simply stays empty.
  emu::ImageFaults faults;
  if (!a.clear && flashFaults) {
    const uint32_t total = drive->total_sectors();
    // 0 would mean a sector number modulo 0, and a wrap at or past the flash size would leave no
    // sector to alias.
    if (a.wrapAt && (*a.wrapAt == 0 || *a.wrapAt >= total))
      throw UsageError("--wrap-at takes 1 to " + std::to_string(total - 1) + ": the flash has " +
                       std::to_string(total) + " sectors");
    faults.wrapAt = a.wrapAt;
    if (!a.badSectors.empty()) faults.badSectors = parse_sector_range(a.badSectors, total);
  }
  // The set now in the image, from which the groups that this call does not name are carried over.
  const emu::ImageFaults kept = drive->image_faults();
  if (!a.clear && !flashFaults) {
    faults.wrapAt = kept.wrapAt;
    faults.badSectors = kept.badSectors;
  }
  // 0 makes the drive fast again.
  if (!a.clear) faults.slowWritesMicros = a.slowWrites ? a.slowWrites : kept.slowWritesMicros;
  // An empty optional does not equal 0, so only an explicit 0 is cleared; the reports then show no
  // slow-write fault instead of one of 0 microseconds.
  if (faults.slowWritesMicros == 0u) faults.slowWritesMicros.reset();
  if (!a.clear && !commandFaults) {
    faults.cutAfterWrites = kept.cutAfterWrites;
    faults.cache = kept.cache;
    faults.failure = kept.failure;
  }
  if (commandFaults) {
    faults.cutAfterWrites = a.cutAfterWrites;
    // Without --reorder no writes are held and the seed is stored as 0, so --seed alone changes
    // nothing.
    faults.cache = emu::WriteCache{a.torn, a.reorder.value_or(0), a.reorder ? a.seed : 0};
    if (!a.opcode.empty()) {
      // Drops a leading "0x" or "0X", so "0x2A" and "2A" name the same command.
      const std::string digits = a.opcode.rfind("0x", 0) == 0 || a.opcode.rfind("0X", 0) == 0
                                     ? a.opcode.substr(2)
                                     : a.opcode;
      if (*a.nth == 0) throw UsageError("--nth counts from 1");
      faults.failure = emu::ImageFaults::Failure{
          static_cast<uint8_t>(parse_hex(digits, 0xFF, "opcode")), *a.nth};
    }
  }
  // Everything before this only read the image, so an interrupt up to here leaves it unchanged;
  // the write that follows is not cut short by Ctrl-C.
  hold_signals_until_exit();
  if (!drive->set_image_faults(faults)) throw ToolError("cannot write " + a.image);
  if (options().json)
    print_json({{"image", a.image}, {"faults", faults_json(faults)}});
  else
    std::cout << a.image << ": faults: " << faults_text(faults) << "\n";
}

// Opens the image as a drive and prints what it reports, without setting anything. The faults go
// through the same two functions as in set_fault, so both verbs describe them alike.
void print_info(const std::string& image) {
  std::string error;
  const auto drive = emu::VirtualDrive::open(image, &error);
  if (!drive) throw UsageError("cannot open " + image + ": " + error);
  const emu::ImageLayout l = drive->layout();
  const auto luns = drive->luns();
  if (options().json) {
    Json lunList = Json::array();
    for (const auto& lun : luns)
      lunList.push_back({{"index", int{lun.index}},
                         {"flags", int{lun.flags}},
                         {"start", lun.start},
                         {"public_sectors", lun.publicSectors},
                         {"private_sectors", lun.privateSectors},
                         {"cdrom", lun.cdrom},
                         {"private_shown", lun.privateShown}});
    print_json({{"image", image},
                {"family", emu::family_name(drive->family())},
                {"fw_version", hex32(drive->fw_version())},
                {"total_sectors", drive->total_sectors()},
                {"data_offset", l.dataOffset},
                {"ublock_offset", l.ublockOffset},
                {"memory_offset", l.memoryOffset},
                {"raw_flash_offset", l.rawFlashOffset},
                {"luns", lunList},
                {"faults", faults_json(drive->image_faults())}});
    return;
  }
  std::cout << "image          " << image << "\n"
            << "family         " << emu::family_name(drive->family()) << "\n"
            << "fw version     " << hex32(drive->fw_version()) << "\n"
            << "total sectors  " << drive->total_sectors() << "\n"
            << "data offset    " << l.dataOffset << " (flash sector 0)\n"
            << "ublock offset  " << l.ublockOffset << " (configuration sector i at +512*i)\n"
            << "memory offset  " << l.memoryOffset << " (64 KiB)\n"
            << "faults         " << faults_text(drive->image_faults()) << "\n";
  for (const auto& lun : luns)
    std::cout << "LUN " << int{lun.index} << "          " << (lun.cdrom ? "CD-ROM" : "data")
              << ", start " << lun.start << ", public " << lun.publicSectors << ", private "
              << lun.privateSectors << (lun.privateShown ? ", private area shown" : "") << "\n";
}

const VerbRegistration emu_verbs(0, [](CLI::App& app) {
  auto* version = app.add_subcommand("version", "print the library version");
  version->callback([] {
    const std::string library = library_version();
    if (options().json)
      print_json({{"tool", UFDK_VERSION_STRING}, {"library", library}});
    else
      std::cout << "ufdk " << UFDK_VERSION_STRING << " (library " << library << ")\n";
  });

  auto* emu = app.add_subcommand("emu", "create and inspect virtual drive images");
  emu->require_subcommand(1);
  // Static, because the parser keeps references to these fields and fills them after this function
  // has returned; the captureless callback can also reach it. infoImage and fault below are static
  // for the same reason.
  static CreateArgs create;
  auto* c = emu->add_subcommand("create", "create a virtual drive image");
  c->add_option("IMAGE", create.image, "image file to create")->required();
  c->add_option("--family", create.family, "tv7140aa|tv7140ab|tv7122|tv7126|tv7101")->required();
  c->add_option("--size", create.size, "flash size: SECTORS or a size such as 512M")->required();
  c->add_option("--fw", create.fw, "identification word (hex)");
  c->add_flag("--cipher", create.cipher, "cipher engine on");
  c->add_flag("--usb1", create.usb1, "configuration reached through raw flash (USB 1)");
  c->add_option("--page-sectors", create.pageSectors,
                "raw flash sectors per page, a power of two up to 256 (default 4)");
  c->add_option("--pages-per-block", create.pagesPerBlock,
                "raw flash pages per erase block, a power of two up to 4096 (default 64)");
  c->add_option("--hidden", create.hidden, "hidden-area sectors");
  c->add_option("--cdrom", create.cdrom, "CD-ROM sectors (families with LUN records)");
  c->add_flag("--write-protect", create.writeProtect, "start write-protected");
  c->add_option("--vid", create.vid, "USB vendor ID (hex)");
  c->add_option("--pid", create.pid, "USB product ID (hex)");
  c->add_option("--serial", create.serial, "serial number text");
  c->callback([] { create_image(create); });

  static std::string infoImage;
  auto* i = emu->add_subcommand("info", "print an image's controller state and file offsets");
  i->add_option("IMAGE", infoImage, "image file")->required();
  i->callback([] { print_info(infoImage); });

  static FaultArgs fault;
  auto* f = emu->add_subcommand(
      "fault",
      "keep a fault in an image for the next process that attaches it: a power cut, a "
      "failing command, flash that wraps, bad sectors or a slow drive");
  f->add_option("IMAGE", fault.image, "image file")->required();
  // Bound to an optional, which stays empty unless the option is given; set_fault depends on that.
  f->add_option("--cut-after-writes", fault.cutAfterWrites,
                "power cut after N more sector writes: later writes are lost");
  f->add_flag("--torn", fault.torn,
              "with --cut-after-writes: the sector being written at the cut lands half (its first "
              "256 bytes new, the rest old)");
  f->add_option("--reorder", fault.reorder,
                "with --cut-after-writes: up to K data-sector writes since the last SYNCHRONIZE "
                "CACHE are held; at the cut a subset of them (picked by --seed) is lost");
  f->add_option("--seed", fault.seed, "which held writes a --reorder cut loses (default 1)");
  f->add_option("--fail", fault.opcode,
                std::string("the CDB opcode (hex) whose nth command fails: ") + kFaultOpcodes);
  f->add_option("--nth", fault.nth, "which command of that opcode fails, from 1");
  f->add_option("--wrap-at", fault.wrapAt,
                "fake capacity: flash sectors from N on alias to sector mod N (a write to N+k "
                "lands on k, a read of N+k reads k)");
  f->add_option("--bad-sectors", fault.badSectors,
                "flash sectors A-B are bad: reads of them fail with a medium error, writes to "
                "them are lost");
  f->add_option("--slow-writes", fault.slowWrites,
                "a slow drive: each data write command takes MICROSECONDS more (0: fast again), "
                "so that a long call can be interrupted while it runs");
  f->add_flag("--clear", fault.clear, "remove the image's faults (power comes back)");
  // Runs once parsing is done, so set_fault can check the options against each other whatever
  // order they were given in.
  f->callback([] { set_fault(fault); });
});

}  // namespace
}  // namespace ufdk::tool
