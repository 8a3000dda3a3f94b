// What a drive refuses of a recipe, found by reading it only: the steps ask
// the same of the drive later, so a run never fails late for a reason that
// could be told before its first write.
#include <array>

#include "areas/partition_sizing.h"
#include "common/process_state.h"
#include "controller/capacity.h"
#include "discovery/identity.h"
#include "protection/password.h"
#include "provision_run.h"
#include "transport/families.h"
#include "transport/open_usb.h"

namespace ufdk::provision {
namespace {

// A line of the secrets text without its line end.
std::string_view take_line(std::string_view& text, bool& found) {
  found = !text.empty();
  const size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Applies the rules that hold whatever the drive; check_drive later compares the password with the
// limit of the firmware it finds. A hint may be empty, a password may not. The messages name the
// LUN and the kind of secret, never its text.
void check_secret(std::string_view text, size_t lun, bool password) {
  const std::string what =
      std::string(password ? "the password" : "the hint") + " of LUN " + std::to_string(lun);
  const size_t limit = password ? protection::kLongestPassword : protection::kLongestHint;
  if (password && text.empty()) throw RecipeError("secrets", what + " is empty");
  if (text.size() > limit)
    throw RecipeError("secrets",
                      what + " is too long (at most " + std::to_string(limit) + " characters)");
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be negative
  // there and be refused as below 0x20. A tab counts as a control character.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      throw RecipeError("secrets", what + " holds a control character");
}

std::string sectors(uint64_t n) {
  return std::to_string(n) + " sectors";
}

}  // namespace

// Entry k of the result belongs to entry k of recipe.private_luns(), and check_drive pairs them
// the same way. Bad text is reported by throwing RecipeError, whereas check_drive returns its
// Refusal.
std::vector<LunSecret> split_secrets(std::string_view text, const Recipe& recipe) {
  std::vector<LunSecret> out;
  const auto luns = recipe.private_luns();
  for (const size_t lun : luns) {
    LunSecret secret;
    // The password's line comes before the hint's. An empty hint still needs its own line:
    // "pw\n\n" is accepted for one LUN, while "pw\n" ends before the hint and is refused.
    for (const bool password : {true, false}) {
      bool found = false;
      const std::string_view line = take_line(text, found);
      if (!found)
        throw RecipeError("secrets", "no " + std::string(password ? "password" : "hint") +
                                         " for LUN " + std::to_string(lun) +
                                         ": the recipe's private parts need " +
                                         std::to_string(2 * luns.size()) +
                                         " lines, a password and a hint for each, LUN 0 first");
      check_secret(line, lun, password);
      (password ? secret.password : secret.hint) = line;
    }
    out.push_back(secret);
  }
  // Blank lines after the last hint are let through; anything but spaces and tabs there means the
  // text does not match the recipe.
  while (!text.empty()) {
    bool found = false;
    const std::string_view extra = take_line(text, found);
    if (extra.find_first_not_of(" \t") != std::string_view::npos)
      throw RecipeError("secrets", "holds more lines than the " + std::to_string(2 * luns.size()) +
                                       " the recipe's private parts need");
  }
  return out;
}

// The tests run in order and the first refusal is returned, so later ones can build on earlier
// ones: the division is worked out only once the total is known to be nonzero and large enough. A
// null `secrets` skips the password test; nullopt means no objection was found.
std::optional<Refusal> check_drive(char letter, const Recipe& recipe,
                                   const std::vector<LunSecret>* secrets) {
  transport::DeviceHandle handle = transport::OpenUsb(letter);
  if (!handle) {
    // A cause noted by now is more exact than kNoDrive, which stands in only when there is none.
    const Result noted = noted_failure();
    return Refusal{"identity", "the drive does not answer at " + std::string(1, letter) + ":",
                   noted == Result::kOk ? Result::kNoDrive : noted};
  }
  const uint32_t fw = FWVersion();
  const auto family = family_of(fw);
  if (recipe.identity && !recipe.identity->product.empty() &&
      discovery::keeps_identity_texts(family) && !discovery::keeps_product_text(family))
    return Refusal{"identity", "identity.product: this drive's family keeps no product text",
                   Result::kNotSupported};
  if (recipe.cdromImage && !has_lun_records(family))
    return Refusal{"partitions", "cdrom: this drive's family has no CD-ROM LUN",
                   Result::kNotSupported};
  if (recipe.luns.size() > 1 && !has_lun_records(family))
    return Refusal{"luns", "luns: this drive's family shows one data LUN only",
                   Result::kNotSupported};
  if (secrets != nullptr) {
    const auto longest = protection::LongestPassword(fw);
    const auto privates = recipe.private_luns();
    // A firmware with no known limit refuses any password here and is reported as keeping 0
    // characters.
    for (size_t k = 0; k < secrets->size() && k < privates.size(); ++k)
      if (!longest || (*secrets)[k].password.size() > *longest)
        return Refusal{"luns",
                       "luns[" + std::to_string(privates[k]) +
                           "].private_sectors: the password is longer than this drive keeps (" +
                           std::to_string(longest.value_or(0)) + " characters)",
                       Result::kPasswordTooLong};
  }
  // The division as the partitions and luns steps will ask for it.
  const uint64_t total = controller::ReadTotalCapacity(handle);
  if (total == 0) return Refusal{"partitions", "the drive's size cannot be read", Result::kIoError};
  // Widened to 64 bits before adding, so the sum cannot wrap at 32 bits.
  const uint64_t beside = uint64_t{recipe.hiddenSectors} + recipe.cdromSectors;
  uint64_t fixed = 0;
  // A LUN without a size of its own takes the rest of the drive; it counts here as 1 sector, the
  // least it can have. With 1000 sectors in total, 100 hidden, 200 for the CD-ROM and LUNs of 400
  // and open size, the need is 300 + 401, which fits.
  for (const auto& lun : recipe.luns) fixed += lun.sectors.value_or(1);
  if (beside + fixed > total)
    return Refusal{"partitions",
                   "the drive is too small for the recipe's division (luns): " +
                       sectors(total > beside ? total - beside : 0) +
                       " of data beside the hidden area and the CD-ROM, the LUNs need " +
                       sectors(fixed),
                   Result::kTooSmall};
  std::array<areas::PartitionEntry, 4> entries{};
  size_t count = 0;
  // Areas of size 0 get no entry; those present go in the order hidden, CD-ROM, then the LUNs as
  // the recipe lists them.
  if (recipe.hiddenSectors != 0)
    entries[count++] = {areas::kHiddenEntry, recipe.hiddenSectors, 0, areas::kPartitionStamp};
  if (recipe.cdromSectors != 0) entries[count++] = {areas::kCdromEntry, recipe.cdromSectors, 0, 0};
  uint64_t left = total - beside;
  for (const auto& lun : recipe.luns) {
    // An open size takes all that is left, so such a LUN has to come last. In the example above,
    // 700 sectors are left at first, the fixed LUN takes 400 and the open one gets 300.
    const uint64_t size = lun.sectors.value_or(left);
    left -= size;
    // A LUN's size includes its private part, and the entry holds the two apart: 400 sectors with
    // 150 private become 250 and 150.
    entries[count++] = {areas::kDataEntry, static_cast<uint32_t>(size - lun.privateSectors),
                        lun.privateSectors, 0};
  }
  if (const uint32_t code = areas::CheckLayout(handle, std::span(entries).first(count)); code != 0)
    return Refusal{
        "partitions",
        "luns: this drive cannot take the recipe's division (code " + std::to_string(code) + ")",
        result_of_code(code)};
  return std::nullopt;
}

}  // namespace ufdk::provision
