// ufdk partition LETTER show|set, ufdk removable LETTER show|set,
// ufdk cdrom LETTER write IMAGE|refresh|size.
// Passwords and hints of the removable partitions come from --secrets-file or
// from prompts, never from the command line: arguments are visible to every
// user of the machine.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "fat_label.h"
#include "secrets.h"
#include "signal_watch.h"
#include "tool.h"
#include "ufdk/ufdk.h"

namespace ufdk::tool {
namespace {

struct PartitionArgs {
  std::string letter, action, image, secretsFile;
  uint32_t hidden = 0, cdrom = 0, spare = 0;
  uint32_t lun0 = 0, lun0Private = 0, lun1Private = 0;
  std::optional<uint32_t> lun1;
  std::string lun0Label = "NONAME", lun1Label = "NONAME";
};
PartitionArgs args;

char drive_letter() {
  const char letter = parse_letter(args.letter);
  attach_drives();
  return letter;
}

// The passwords of both records go when the records do, on every path.
struct PasswordWipe {
  UFDK_RemovablePartition& first;
  UFDK_RemovablePartition& second;
  ~PasswordWipe() {
    wipe_field(first.PasswordText);
    wipe_field(second.PasswordText);
  }
};

// The password and hint of each LUN with a private part, wiped when done:
// from --secrets-file (password, then hint, a line each, LUN 0 first), else
// from prompts on the terminal, else from standard input in the same order.
class LunSecrets {
 public:
  void read(const std::vector<int>& luns, const ProtectionInfo& protection) {
    const SecretFile file(args.secretsFile.empty() ? std::string() : args.secretsFile);
    if (!args.secretsFile.empty() && !file.is_open())
      throw UsageError("cannot read " + args.secretsFile);
    const bool terminal = args.secretsFile.empty() && ::isatty(STDIN_FILENO) != 0;
    for (const int lun : luns) {
      for (const bool password : {true, false}) {
        std::string& line = lines_.add();
        const std::string what =
            std::string("LUN ") + std::to_string(lun) +
            (password ? " password " + password_limit_note(protection) : std::string(" hint: "));
        const bool ok = terminal
                            ? read_terminal_line(what, password, line)
                            : read_secret_line(file.is_open() ? file.fd() : STDIN_FILENO, line);
        if (!ok)
          throw UsageError("no LUN " + std::to_string(lun) + (password ? " password" : " hint") +
                           " given");
        // Cut, the drive would keep a password nobody can type.
        if (password && protection.found && line.size() > protection.longestPassword)
          throw UsageError("the LUN " + std::to_string(lun) +
                           " password is too long: this drive keeps at most " +
                           std::to_string(protection.longestPassword) + " characters");
      }
    }
  }
  const std::string& password(size_t i) const { return lines_.lines().at(2 * i); }
  const std::string& hint(size_t i) const { return lines_.lines().at(2 * i + 1); }

 private:
  SecretLines lines_;
};

void copy_text(char* field, size_t size, const std::string& text, const std::string& what) {
  if (text.size() >= size)
    throw UsageError(what + " is too long (at most " + std::to_string(size - 1) + " characters)");
  std::memcpy(field, text.data(), text.size());
}

void show_partitions(char letter) {
  uint32_t publicSize = 0, cdromSize = 0, hiddenSize = 0;
  if (UFDK_GetPartitionSize(&publicSize, &cdromSize, &hiddenSize, letter) != 1)
    throw LibraryError(std::string("drive ") + letter + ":");
  if (options().json) {
    print_json({{"letter", letter_text(letter)},
                {"public_sectors", publicSize},
                {"cdrom_sectors", cdromSize},
                {"hidden_sectors", hiddenSize}});
    return;
  }
  std::cout << "drive          " << letter << ":\n"
            << "public area    " << publicSize << " sectors\n"
            << "CD-ROM         " << cdromSize << " sectors\n"
            << "hidden area    " << hiddenSize << " sectors\n";
}

void set_partitions(char letter) {
  confirm_or_cancel(
      std::string("Divide drive ") + letter + ": anew (hidden " + std::to_string(args.hidden) +
      ", CD-ROM " + std::to_string(args.cdrom) + ", spare " + std::to_string(args.spare) +
      " sectors)? Every data area is formatted and its data lost; passwords are cleared.");
  hold_signals_until_exit();
  if (UFDK_SettingPartitionSize(args.cdrom, args.spare, args.hidden, letter) != 1)
    throw LibraryError("the drive was not divided");
  if (options().json)
    print_json({{"letter", letter_text(letter)},
                {"divided", true},
                {"hidden_sectors", args.hidden},
                {"cdrom_sectors", args.cdrom},
                {"spare_sectors", args.spare}});
  else
    std::cout << letter << ": divided anew; the drive re-attached\n";
}

void partition_verb() {
  const char letter = drive_letter();
  if (args.action == "show") return show_partitions(letter);
  set_partitions(letter);
}

struct RemovableSizes {
  uint32_t lun0 = 0, lun0Private = 0, lun1 = 0, lun1Private = 0;
};

RemovableSizes removable_sizes(char letter) {
  RemovableSizes s;
  if (UFDK_GetRemovableDrivePartitions(&s.lun0, &s.lun0Private, &s.lun1, &s.lun1Private, letter) !=
      1)
    throw LibraryError(std::string("drive ") + letter + ":");
  return s;
}

Json removable_json(char letter, const RemovableSizes& s) {
  return {{"letter", letter_text(letter)},
          {"lun0_sectors", s.lun0},
          {"lun0_private_sectors", s.lun0Private},
          {"lun1_sectors", s.lun1},
          {"lun1_private_sectors", s.lun1Private}};
}

void show_removable(char letter) {
  const RemovableSizes s = removable_sizes(letter);
  if (options().json) {
    print_json(removable_json(letter, s));
    return;
  }
  std::cout << "data LUN 0     " << s.lun0 << " sectors, " << s.lun0Private << " private\n"
            << "data LUN 1     " << s.lun1 << " sectors, " << s.lun1Private << " private\n";
}

void set_removable(char letter) {
  check_fat_label(args.lun0Label, "--lun0-label");
  check_fat_label(args.lun1Label, "--lun1-label");
  const RemovableSizes present = removable_sizes(letter);
  const uint64_t total = uint64_t{present.lun0} + present.lun1;
  if (args.lun0 > total)
    throw UsageError("--lun0 is larger than the " + std::to_string(total) + " sectors there are");
  const uint32_t lun1 = args.lun1.value_or(static_cast<uint32_t>(total - args.lun0));
  if (uint64_t{args.lun0} + lun1 != total)
    throw UsageError("--lun0 and --lun1 must add up to " + std::to_string(total) + " sectors");
  if (args.lun0Private > args.lun0 || args.lun1Private > lun1)
    throw UsageError("a private part is larger than its LUN");

  UFDK_RemovablePartition first{}, second{};
  const PasswordWipe wipeAtEnd{first, second};
  first.TotalSectors = args.lun0;
  first.PrivateSectors = args.lun0Private;
  second.TotalSectors = lun1;
  second.PrivateSectors = args.lun1Private;
  copy_text(first.VolumeLabel, 12, args.lun0Label, "--lun0-label");
  copy_text(second.VolumeLabel, 12, args.lun1Label, "--lun1-label");

  std::vector<int> withPasswords;
  if (args.lun0Private != 0) withPasswords.push_back(0);
  if (args.lun1Private != 0 && lun1 != 0) withPasswords.push_back(1);
  LunSecrets secrets;
  const ProtectionInfo protection = protection_of(letter);
  if (!withPasswords.empty() && protection.found && protection.kind != UFDK_PROTECTION_NONE &&
      !options().json && args.secretsFile.empty())
    std::cerr << letter << ": " << protection.words << "\n";
  secrets.read(withPasswords, protection);
  for (size_t i = 0; i < withPasswords.size(); ++i) {
    UFDK_RemovablePartition& p = withPasswords[i] == 0 ? first : second;
    const std::string lun = "LUN " + std::to_string(withPasswords[i]);
    copy_text(p.PasswordText, sizeof p.PasswordText, secrets.password(i), lun + " password");
    copy_text(p.HintText, sizeof p.HintText, secrets.hint(i), lun + " hint");
  }

  confirm_or_cancel(std::string("Divide the data LUNs of drive ") + letter + ": into " +
                    std::to_string(args.lun0) + " and " + std::to_string(lun1) +
                    " sectors? Every data area is formatted and its data lost.");
  hold_signals_until_exit();
  if (UFDK_SetRemovableDrivePartitions(&first, &second, letter) != 1)
    throw LibraryError("the data LUNs were not divided anew");
  if (options().json)
    print_json(removable_json(letter, {args.lun0, args.lun0Private, lun1, args.lun1Private}));
  else
    std::cout << letter << ": data LUNs divided anew; the drive re-attached\n";
}

void removable_verb() {
  const char letter = drive_letter();
  if (args.action == "show") return show_removable(letter);
  set_removable(letter);
}

// The image's sectors, for the bar of the write.
struct CdromProgress {
  std::string label;
  uint64_t total = 0;
};

void cdrom_verb() {
  const char letter = drive_letter();
  if (args.action == "size") {
    uint32_t size = 0;
    if (UFDK_GetCDROMPartitionSize(&size, letter) != 1)
      throw LibraryError(std::string("drive ") + letter + ":");
    if (options().json)
      print_json({{"letter", letter_text(letter)}, {"cdrom_sectors", size}});
    else
      std::cout << letter << ": CD-ROM area of " << size << " sectors\n";
    return;
  }
  if (args.action == "refresh") {
    hold_signals_until_exit();
    if (UFDK_RefreshCDROM(letter) != 1)
      throw LibraryError(std::string("drive ") + letter + ": CD-ROM not read anew");
    if (options().json)
      print_json({{"letter", letter_text(letter)}, {"refreshed", true}});
    else
      std::cout << letter << ": CD-ROM read anew\n";
    return;
  }
  if (args.image.empty()) throw UsageError("cdrom write needs an IMAGE");
  require_regular_file(args.image);
  confirm_or_cancel(std::string("Overwrite the CD-ROM area of drive ") + letter + ": with " +
                    args.image + "?");
  std::error_code error;
  const uintmax_t bytes = std::filesystem::file_size(args.image, error);
  CdromProgress progress{std::string("CD-ROM ") + letter + ":", error ? 0 : (bytes + 511) / 512};
  const WriteProgress scope(
      [](uint64_t written, void* context) {
        const auto& p = *static_cast<CdromProgress*>(context);
        show_progress(p.label, written, p.total);
      },
      &progress);
  bool written = false;
  uint32_t result = UFDK_RESULT_OK;
  {
    const CancelCallOnSignal interrupt(letter);
    written = UFDK_WriteToCDROM(args.image.c_str(), 0, letter) == 1;
    result = UFDK_GetLastResult();
  }
  end_progress();
  // A cancelled write cleared the image's start: the host reads the LUN anew.
  if (result == UFDK_RESULT_CANCELLED) UFDK_RefreshCDROM(letter);
  if (!written) throw LibraryError("the image was not written", result);
  const bool refreshed = UFDK_RefreshCDROM(letter) == 1;
  if (options().json) {
    print_json(
        {{"letter", letter_text(letter)}, {"written", args.image}, {"refreshed", refreshed}});
    return;
  }
  std::cout << args.image << " written to the CD-ROM area\n";
  if (refreshed) std::cout << letter << ": CD-ROM read anew\n";
}

const VerbRegistration partition_verbs(40, [](CLI::App& app) {
  auto* partition =
      app.add_subcommand("partition", "the division into hidden area, CD-ROM and data LUN");
  partition->add_option("LETTER", args.letter, "drive letter")->required();
  partition->add_option("ACTION", args.action, "show | set")
      ->required()
      ->check(CLI::IsMember({"show", "set"}));
  partition->add_option("--hidden", args.hidden, "set: hidden-area sectors");
  partition->add_option("--cdrom", args.cdrom, "set: CD-ROM sectors (0: none)");
  partition->add_option("--spare", args.spare, "set: sectors left out of every area");
  partition->callback(partition_verb);

  auto* removable =
      app.add_subcommand("removable", "the two data LUNs and their password-protected parts");
  removable->add_option("LETTER", args.letter, "drive letter")->required();
  removable->add_option("ACTION", args.action, "show | set")
      ->required()
      ->check(CLI::IsMember({"show", "set"}));
  removable->add_option("--lun0", args.lun0, "set: sectors of data LUN 0");
  removable->add_option("--lun0-private", args.lun0Private, "set: of them, private sectors");
  removable->add_option("--lun0-label", args.lun0Label, "set: volume label of LUN 0");
  removable->add_option("--lun1", args.lun1, "set: sectors of data LUN 1 (default: the rest)");
  removable->add_option("--lun1-private", args.lun1Private, "set: of them, private sectors");
  removable->add_option("--lun1-label", args.lun1Label, "set: volume label of LUN 1");
  removable->add_option("--secrets-file", args.secretsFile,
                        "set: read password and hint of each LUN with a private part from FILE, "
                        "a line each, LUN 0 first (else they are asked for)");
  removable->callback(removable_verb);

  auto* cdrom = app.add_subcommand("cdrom", "the CD-ROM area: write an image, refresh, size");
  cdrom->add_option("LETTER", args.letter, "drive letter")->required();
  cdrom->add_option("ACTION", args.action, "write | refresh | size")
      ->required()
      ->check(CLI::IsMember({"write", "refresh", "size"}));
  cdrom->add_option("IMAGE", args.image, "write: the image file");
  cdrom->callback(cdrom_verb);
});

}  // namespace
}  // namespace ufdk::tool
