// ufdk format LETTER [--private] [--label TEXT]: a new FAT volume on the
// public or private area of the drive's first data LUN; ufdk label LETTER NEW.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "drive_text.h"
#include "fat_label.h"
#include "signal_watch.h"
#include "tool.h"
#include "ufdk/ufdk.h"

namespace ufdk::tool {
namespace {

struct FormatArgs {
  std::string letter;
  bool privateArea = false;
  std::optional<std::string> label;
  std::string newLabel;
};
FormatArgs args;

constexpr int kLabelAttempts = 25;  // the drive re-attaches after a format
constexpr auto kLabelRetry = std::chrono::milliseconds(200);

// The size of the area to format, as the library reports it.
uint32_t area_sectors(char letter) {
  uint32_t publicSize = 0, cdrom = 0, hidden = 0;
  uint32_t lun0 = 0, lun0Private = 0, lun1 = 0, lun1Private = 0;
  if (args.privateArea) {
    if (UFDK_GetRemovableDrivePartitions(&lun0, &lun0Private, &lun1, &lun1Private, letter) != 1)
      return 0;
    return lun0Private;
  }
  if (UFDK_GetPartitionSize(&publicSize, &cdrom, &hidden, letter) != 1) return 0;
  return publicSize;
}

bool is_cdrom(char letter) {
  char letters[32] = {};  // room for the 25 the scan fills
  const uint32_t count = std::min<uint32_t>(UFDK_GetCDROMLetter(letters), sizeof letters);
  return std::find(letters, letters + count, letter) != letters + count;
}

// The label is set on the area the drive shows: only there can it be given
// without a second format. The drive re-attaches after a format, so it may
// take a moment to answer.
bool set_label(char letter, const std::string& label) {
  for (int i = 0; i < kLabelAttempts; ++i) {
    if (UFDK_SetVolumeLabel(letter, label.c_str()) == 1) return true;
    std::this_thread::sleep_for(kLabelRetry);
  }
  return false;
}

struct Volume {
  std::string type = "unknown", label;
};

// What the host now reports for the shown area's volume.
Volume shown_volume(char letter) {
  char label[16] = {}, fileSystem[16] = {};
  Volume v;
  if (UFDK_GetVolumeInfo(letter, label, sizeof label, fileSystem, sizeof fileSystem) == 1) {
    v.type = fileSystem;
    v.label = label;
  }
  return v;
}

void format_verb() {
  const char letter = parse_letter(args.letter);
  if (args.label) check_fat_label(*args.label, "--label");
  attach_drives();
  const char* area = args.privateArea ? "private" : "public";
  const bool shown = (UFDK_IsPrivateArea(letter) == 1) == args.privateArea;
  if (args.label) {
    if (!shown)
      throw ToolError(std::string("--label needs the ") + area +
                      " area shown: the label of an area out of sight cannot be set");
  }
  if (is_cdrom(letter))
    throw ToolError(std::string("cannot format the ") + area + " area of " + letter +
                    ": it is the CD-ROM (its image is written with ufdk cdrom write)");
  const uint32_t sectors = area_sectors(letter);
  if (sectors == 0 && UFDK_GetLastResult() != UFDK_RESULT_OK)
    throw LibraryError(std::string("drive ") + letter + ":");
  if (sectors == 0) throw ToolError(std::string("drive ") + letter + ": has no " + area + " area");
  confirm_or_cancel(std::string("Format the ") + area + " area of " + letter + ": (" +
                    std::to_string(sectors) + " sectors)? Its data is lost.");

  std::string step = std::string("format ") + letter + ":";
  {
    // The bar counts the sectors the formatter writes as it writes them.
    const WriteProgress progress(
        [](uint64_t written, void* label) {
          show_count(*static_cast<const std::string*>(label), written);
        },
        &step);
    // Interrupted, the format stops between writes and leaves no volume.
    const CancelCallOnSignal interrupt(letter);
    if (UFDK_FormatDisk(letter, args.privateArea ? 1 : 0) != 1)
      throw LibraryError(std::string("cannot format the ") + area + " area of " + letter + ":");
  }
  end_progress();
  if (args.label && !set_label(letter, *args.label))
    throw LibraryError("formatted, but the label could not be set");
  // An area out of sight shows its volume once it is shown (login or logout).
  const Volume volume = shown ? shown_volume(letter) : Volume{};
  if (options().json) {
    print_json({{"letter", letter_text(letter)},
                {"area", area},
                {"formatted", true},
                {"sectors", sectors},
                {"type", volume.type},
                {"label", volume.label}});
    return;
  }
  std::cout << letter << ": " << area << " area formatted, ";
  if (shown) std::cout << tool::shown(volume.type) << ", ";
  std::cout << sectors << " sectors";
  if (shown) std::cout << ", label '" << tool::shown(volume.label) << "'";
  std::cout << "\n";
}

// The label of the volume the letter shows, by the library's rule.
void label_verb() {
  const char letter = parse_letter(args.letter);
  check_fat_label(args.newLabel, "the label");
  attach_drives();
  hold_signals_until_exit();
  if (UFDK_SetVolumeLabel(letter, args.newLabel.c_str()) != 1)
    throw LibraryError(std::string("the label of ") + letter + ": was not set");
  const Volume volume = shown_volume(letter);
  if (options().json) {
    print_json({{"letter", letter_text(letter)}, {"type", volume.type}, {"label", volume.label}});
    return;
  }
  std::cout << letter << ": label '" << tool::shown(volume.label) << "'\n";
}

const VerbRegistration format_verbs(35, [](CLI::App& app) {
  auto* format = app.add_subcommand(
      "format", "a new FAT volume on the public (or private) area; its data is lost");
  format->add_option("LETTER", args.letter, "drive letter")->required();
  format->add_flag("--private", args.privateArea, "the private area instead of the public one");
  format->add_option("--label", args.label, "the volume's label (else it keeps its label)");
  format->callback(format_verb);

  auto* label = app.add_subcommand("label", "set the volume label of the area a letter shows");
  label->add_option("LETTER", args.letter, "drive letter")->required();
  label->add_option("NEW", args.newLabel, "the new label (empty: no label)")->required();
  label->callback(label_verb);
});

}  // namespace
}  // namespace ufdk::tool
