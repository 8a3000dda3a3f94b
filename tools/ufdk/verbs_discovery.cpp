// ufdk scan, ufdk related, ufdk eject: finding drives, their other letter, removal.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "drive_text.h"
#include "signal_watch.h"
#include "tool.h"
#include "ufdk/ufdk.h"

namespace ufdk::tool {
namespace {

// The scan call gets the array's address but not its length, so this must not be smaller than the
// number of records the library can write.
constexpr size_t kScanRoom = 25;

std::string kind_name(uint8_t kind) {
  switch (kind) {
    case UFDK_DISK_REMOVABLE:
      return "removable";
    case UFDK_DISK_REMOVABLE_PROTECTED:
      return "removable, write-protected";
    case UFDK_DISK_CDROM:
      return "CD-ROM";
    default:
      // A value outside the three named kinds is still listed, with its number, instead of being
      // dropped.
      return "kind " + std::to_string(kind);
  }
}

void scan_verb() {
  attach_drives();
  std::vector<UFDK_DiskInfo> records(kScanRoom);
  const uint32_t count = UFDK_ScanSupportedDisk(records.data(), nullptr);
  // Filled once, before the output form is chosen, so that the JSON and the table show the same
  // answers. The key is the letter, read from index 4 of the record's path.
  std::map<char, std::string> families, targets;
  for (uint32_t i = 0; i < count; ++i) {
    const char letter = records[i].Path[4];
    families[letter] = family_name(letter);
    targets[letter] = target_of(letter);
  }

  if (options().json) {
    // With no drive found, --json prints an empty array, so a script can parse the output in
    // either case; the sentence below is for the table only.
    Json list = Json::array();
    for (uint32_t i = 0; i < count; ++i) {
      const UFDK_DiskInfo& r = records[i];
      const char letter = r.Path[4];
      // A drive without a known target gets a JSON null here, where the table shows "-".
      list.push_back({{"letter", letter_text(letter)},
                      {"path", r.Path},
                      {"kind", int{r.DiskKind}},
                      {"kind_name", kind_name(r.DiskKind)},
                      {"lun", int{r.LunIndex}},
                      {"serial", r.Serial},
                      {"family", families[letter]},
                      {"target", targets[letter].empty() ? Json() : Json(targets[letter])}});
    }
    print_json(list);
    return;
  }
  if (count == 0) {
    std::cout << "no supported drive found\n";
    return;
  }
  std::printf("%-7s %-27s %-4s %-26s %-9s %s\n", "LETTER", "KIND", "LUN", "SERIAL", "FAMILY",
              "TARGET");
  for (uint32_t i = 0; i < count; ++i) {
    const UFDK_DiskInfo& r = records[i];
    const char letter = r.Path[4];
    // The letter, its colon and six spaces fill eight columns, the same as the header's seven-wide
    // field and its space.
    std::printf("%c:      %-27s %-4d %-26s %-9s %s\n", letter, kind_name(r.DiskKind).c_str(),
                int{r.LunIndex}, r.Serial[0] ? shown(r.Serial).c_str() : "-",
                families[letter].c_str(),
                targets[letter].empty() ? "-" : shown(targets[letter]).c_str());
  }
}

// Filled by the LETTER argument of related or of eject; parse_letter checks it when the verb runs.
std::string letterArg;

void related_verb() {
  attach_drives();
  const char letter = parse_letter(letterArg);
  const char related = UFDK_GetRelatedLetter(letter);
  // Thrown before the next library call, because LibraryError reads the thread's last result,
  // which another call could replace.
  if (related == 0) throw LibraryError(std::string("drive ") + letter + ":");
  const bool other = UFDK_CheckRemovalArrival(letter) == 1;
  if (options().json) {
    print_json({{"letter", letter_text(letter)},
                {"related", letter_text(related)},
                {"other_letter", other}});
    return;
  }
  // A device with a single letter is reported as related to itself, so equal letters mean that
  // there is no other one.
  if (related == letter)
    std::cout << letter << ": has no other letter\n";
  else
    std::cout << letter << ": and " << related << ": belong to one device\n";
}

void eject_verb() {
  attach_drives();
  const char letter = parse_letter(letterArg);
  // Held only after the letter has been parsed: from here on Ctrl-C cannot end the process between
  // the removal and its report.
  hold_signals_until_exit();
  if (UFDK_DoSafeRemove(letter) != 1)
    throw LibraryError(std::string("drive ") + letter + ": could not be removed");
  if (options().json)
    print_json({{"letter", letter_text(letter)}, {"removed", true}});
  else
    std::cout << "the device of " << letter << ": was removed; it is safe to unplug\n";
}

const VerbRegistration discovery_verbs(10, [](CLI::App& app) {
  auto* scan = app.add_subcommand(
      "scan", "list the supported drives (letter, kind, LUN, serial, family, target)");
  scan->callback(scan_verb);

  auto* related = app.add_subcommand("related", "find the other drive letter of a device");
  related->add_option("LETTER", letterArg, "drive letter")->required();
  related->callback(related_verb);

  auto* eject = app.add_subcommand("eject", "remove the device behind a letter safely");
  eject->add_option("LETTER", letterArg, "drive letter")->required();
  eject->callback(eject_verb);
});

}  // namespace
}  // namespace ufdk::tool
