#include "recipe.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/fat_fields.h"
#include "common/volume_label_rules.h"
#include "hiddenstore/store_layout.h"

namespace ufdk::provision {
namespace {

using nlohmann::json;

constexpr uint32_t kCdromBlockSectors = 4;  // a CD-ROM block is 2048 bytes
constexpr uint64_t kMaxSectors = std::numeric_limits<uint32_t>::max();

// Every refusal names the field it is about.
class Checker {
 public:
  explicit Checker(std::filesystem::path baseDir) : base_(std::move(baseDir)) {}

  [[noreturn]] void fail(const std::string& field, const std::string& why) const {
    throw RecipeError(field, why);
  }

  void only_keys(const json& object, const std::string& field,
                 std::initializer_list<const char*> keys) const {
    for (const auto& [key, value] : object.items()) {
      bool known = false;
      for (const char* k : keys) known = known || key == k;
      if (!known) fail(join(field, key), "unknown field");
    }
  }

  const json& object(const json& parent, const std::string& field, const char* key) const {
    const json& value = parent.at(key);
    if (!value.is_object()) fail(join(field, key), "expected an object");
    return value;
  }

  uint64_t number(const json& value, const std::string& field, uint64_t min, uint64_t max) const {
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0))
      fail(field, "expected a whole number of at least " + std::to_string(min));
    const auto n = value.get<uint64_t>();
    if (n < min || n > max)
      fail(field, "expected a number from " + std::to_string(min) + " to " + std::to_string(max));
    return n;
  }

  std::string text(const json& value, const std::string& field) const {
    if (!value.is_string()) fail(field, "expected a text");
    return value.get<std::string>();
  }

  // A source file of the recipe: relative paths start at the base folder.
  std::filesystem::path source(const json& value, const std::string& field) const {
    const std::string t = text(value, field);
    if (t.empty()) fail(field, "expected a file name");
    std::filesystem::path p = std::filesystem::u8path(t);
    if (p.is_relative() && !base_.empty()) p = base_ / p;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) fail(field, "no such file: " + p.string());
    if (!std::ifstream(p, std::ios::binary)) fail(field, "cannot read " + p.string());
    return p;
  }

  static std::string join(const std::string& field, const std::string& key) {
    return field.empty() ? key : field + "." + key;
  }

 private:
  std::filesystem::path base_;
};

// The UTF-8 length of the character at `at`; 0 where the bytes are no UTF-8.
size_t utf8_length(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // the range of the byte after the lead
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

// A stored name must show as it is: no control character, nothing but UTF-8.
std::optional<std::string> stored_name_problem(std::string_view name) {
  for (size_t at = 0; at < name.size();) {
    const size_t length = utf8_length(name, at);
    if (length == 0) return "holds bytes that are not UTF-8 text";
    const auto lead = static_cast<uint8_t>(name[at]);
    if ((length == 1 && (lead < 0x20 || lead == 0x7F)) ||
        (length == 2 && lead == 0xC2 && static_cast<uint8_t>(name[at + 1]) <= 0x9F))
      return "holds a control character";
    at += length;
  }
  return std::nullopt;
}

LunRecipe read_lun(const Checker& check, const json& lun, const std::string& field) {
  if (!lun.is_object()) check.fail(field, "expected an object");
  check.only_keys(lun, field, {"sectors", "private_sectors", "label"});
  LunRecipe r;
  if (!lun.contains("sectors")) check.fail(field + ".sectors", "missing");
  const json& sectors = lun.at("sectors");
  if (sectors.is_string()) {
    if (sectors.get<std::string>() != "rest")
      check.fail(field + ".sectors", "expected a number of sectors or \"rest\"");
  } else {
    r.sectors = static_cast<uint32_t>(check.number(sectors, field + ".sectors", 1, kMaxSectors));
  }
  if (lun.contains("private_sectors"))
    r.privateSectors = static_cast<uint32_t>(
        check.number(lun.at("private_sectors"), field + ".private_sectors", 0, kMaxSectors));
  if (r.sectors && r.privateSectors >= *r.sectors)
    check.fail(field + ".private_sectors",
               "leaves no public area in the LUN's " + std::to_string(*r.sectors) + " sectors");
  if (!lun.contains("label")) check.fail(field + ".label", "missing");
  r.label = check.text(lun.at("label"), field + ".label");
  if (r.label.empty() || r.label.size() > fat::kLabelSize)
    check.fail(field + ".label", "expected 1 to 11 characters");
  // Upper case, as the volume keeps it: a lower-case label would read back changed.
  const bool lower = std::any_of(r.label.begin(), r.label.end(), [](char c) {
    return std::islower(static_cast<unsigned char>(c));
  });
  if (lower || !IsValidVolumeLabel(r.label))
    check.fail(field + ".label",
               "a volume label holds upper-case letters, digits, blanks and !#$%&'()-@^_`{}~");
  return r;
}

void read_luns(const Checker& check, const json& root, Recipe& r) {
  if (!root.contains("luns")) check.fail("luns", "missing");
  const json& luns = root.at("luns");
  if (!luns.is_array() || luns.empty() || luns.size() > 2)
    check.fail("luns", "expected a list of one or two data LUNs");
  for (size_t i = 0; i < luns.size(); ++i)
    r.luns.push_back(read_lun(check, luns[i], "luns[" + std::to_string(i) + "]"));
  if (r.luns.size() == 2 && !r.luns.front().sectors)
    check.fail("luns[0].sectors", "only the last LUN can take the rest");
}

IdentityRecipe read_identity(const Checker& check, const json& identity) {
  check.only_keys(identity, "identity", {"vid", "pid", "vendor", "product", "revision"});
  IdentityRecipe r;
  const auto field = [&](const char* key, size_t limit, bool hex) {
    if (!identity.contains(key)) return std::string();
    const std::string name = std::string("identity.") + key;
    const std::string t = check.text(identity.at(key), name);
    if (t.empty() || t.size() > limit)
      check.fail(name, "expected 1 to " + std::to_string(limit) + " characters");
    for (char c : t) {
      const auto u = static_cast<unsigned char>(c);
      if (hex ? !std::isxdigit(u) : (u < 0x20 || u > 0x7E))
        check.fail(name, hex ? "expected hexadecimal digits" : "expected printable ASCII");
    }
    return t;
  };
  r.vid = field("vid", 4, true);
  r.pid = field("pid", 4, true);
  r.vendor = field("vendor", 8, false);
  r.product = field("product", 16, false);
  r.revision = field("revision", 4, false);
  return r;
}

// The serial counter is the station's; the recipe's part of it is checked
// here by its shape, so that a misspelt field is refused all the same. The
// state file is optional: without it the station's records hand the numbers out.
void check_serial_shape(const Checker& check, const json& serial) {
  check.only_keys(serial, "serial", {"pattern", "start", "state"});
  for (const char* key : {"pattern", "state"}) {
    const std::string field = std::string("serial.") + key;
    if (!serial.contains(key)) {
      if (std::string(key) == "state") continue;
      check.fail(field, "missing");
    }
    if (check.text(serial.at(key), field).empty()) check.fail(field, "expected a text");
  }
  if (serial.contains("start")) check.number(serial.at("start"), "serial.start", 0, 0xFFFFFFFFu);
}

void read_cdrom(const Checker& check, const json& cdrom, Recipe& r) {
  check.only_keys(cdrom, "cdrom", {"image"});
  if (!cdrom.contains("image")) check.fail("cdrom.image", "missing");
  r.cdromImage = check.source(cdrom.at("image"), "cdrom.image");
  r.cdromImageBytes = std::filesystem::file_size(*r.cdromImage);
  if (r.cdromImageBytes == 0) check.fail("cdrom.image", "the image is empty");
  const uint64_t blocks =
      (r.cdromImageBytes + kCdromBlockSectors * 512 - 1) / (kCdromBlockSectors * 512);
  const uint64_t sectors = blocks * kCdromBlockSectors;
  // What the division must hold beside the image: the hidden area and the
  // fixed LUN sizes, and one sector at least for a LUN that takes the rest.
  uint64_t beside = r.hiddenSectors;
  for (const auto& lun : r.luns) beside += lun.sectors.value_or(1);
  if (sectors + beside > kMaxSectors)
    check.fail("cdrom.image", "the image (" + std::to_string(r.cdromImageBytes) +
                                  " bytes) is too large for any division: with the hidden area "
                                  "and the LUNs it needs more than " +
                                  std::to_string(kMaxSectors) + " sectors");
  r.cdromSectors = static_cast<uint32_t>(sectors);
}

// The hidden files must fit the store the run makes (the whole hidden area
// unless store_sectors says less), or each drive would be divided and
// formatted before its store step refused them.
void check_store_room(const Checker& check, const Recipe& r) {
  if (r.hiddenFiles.empty()) return;
  const uint32_t store = r.storeSectors != 0 ? r.storeSectors : r.hiddenSectors;
  const uint32_t directory = hiddenstore::directory_sectors_for(store);
  uint64_t sectors = 0, slots = 0;
  for (const HiddenFile& f : r.hiddenFiles) {
    sectors += hiddenstore::sectors_for_bytes(f.bytes);
    slots += hiddenstore::slots_for_name(static_cast<uint32_t>(f.name.size()));
  }
  const std::string where = r.storeSectors != 0 ? "store_sectors" : "hidden_sectors";
  if (sectors > store - directory)
    check.fail("hidden_files", "need " + std::to_string(sectors) + " sectors; a store of " +
                                   std::to_string(store) + " sectors (" + where + ") holds " +
                                   std::to_string(store - directory));
  if (slots > uint64_t{directory} * hiddenstore::kSlotsPerSector - 1)
    check.fail("hidden_files", "need " + std::to_string(slots) + " directory slots; a store of " +
                                   std::to_string(store) + " sectors (" + where + ") has " +
                                   std::to_string(directory * hiddenstore::kSlotsPerSector - 1));
}

void read_hidden_files(const Checker& check, const json& root, Recipe& r) {
  if (root.contains("store_sectors"))
    r.storeSectors = static_cast<uint32_t>(
        check.number(root.at("store_sectors"), "store_sectors", 0, kMaxSectors));
  if (r.storeSectors > r.hiddenSectors)
    check.fail("store_sectors",
               "larger than hidden_sectors (" + std::to_string(r.hiddenSectors) + ")");
  if (!root.contains("hidden_files")) return;
  const json& files = root.at("hidden_files");
  if (!files.is_array()) check.fail("hidden_files", "expected a list");
  if (!files.empty() && r.hiddenSectors == 0)
    check.fail("hidden_files", "needs a hidden area: hidden_sectors is 0");
  std::set<std::string> names;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string field = "hidden_files[" + std::to_string(i) + "]";
    if (!files[i].is_object()) check.fail(field, "expected an object");
    check.only_keys(files[i], field, {"name", "source"});
    if (!files[i].contains("name")) check.fail(field + ".name", "missing");
    if (!files[i].contains("source")) check.fail(field + ".source", "missing");
    HiddenFile f;
    f.name = check.text(files[i].at("name"), field + ".name");
    if (f.name.empty() || f.name.size() > kHiddenNameLength)
      check.fail(field + ".name", "expected 1 to 259 bytes");
    if (const auto problem = stored_name_problem(f.name)) check.fail(field + ".name", *problem);
    if (!names.insert(f.name).second) check.fail(field + ".name", "named twice: " + f.name);
    f.source = check.source(files[i].at("source"), field + ".source");
    f.bytes = std::filesystem::file_size(f.source);
    if (f.bytes == 0) check.fail(field + ".source", "the file is empty: " + f.source.string());
    r.hiddenFiles.push_back(std::move(f));
  }
  check_store_room(check, r);
}

// Where the parser is, as the recipe's messages name fields: "luns[1].label".
class FieldPath {
 public:
  // Every value, object or list that starts inside a list is its next element.
  void value_starts() {
    if (!frames_.empty() && frames_.back().list) ++frames_.back().index;
  }
  void open(bool list) {
    value_starts();
    frames_.push_back({list, -1, {}, {}});
  }
  void close() { frames_.pop_back(); }
  // False when the object being read has this key already.
  bool key(const std::string& key) {
    Frame& f = frames_.back();
    f.key = key;
    return f.keys.insert(key).second;
  }
  std::string text() const {
    std::string out;
    for (const Frame& f : frames_) {
      if (f.list)
        out += "[" + std::to_string(f.index) + "]";
      else if (!f.key.empty())
        out += (out.empty() ? "" : ".") + f.key;
    }
    return out;
  }

 private:
  struct Frame {
    bool list;
    long index;
    std::string key;
    std::set<std::string> keys;
  };
  std::vector<Frame> frames_;
};

// JSON parsers keep the last of two equal keys; a field given twice is refused
// instead, so that what the run does is what the recipe plainly says.
json parse_without_repeats(const std::string& bytes, const Checker& check) {
  FieldPath at;
  return json::parse(bytes, [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        at.open(false);
        break;
      case json::parse_event_t::array_start:
        at.open(true);
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        at.close();
        break;
      case json::parse_event_t::key:
        if (!at.key(parsed.get<std::string>())) check.fail(at.text(), "given twice");
        break;
      case json::parse_event_t::value:
        at.value_starts();
        break;
    }
    return true;
  });
}

}  // namespace

std::vector<size_t> Recipe::private_luns() const {
  std::vector<size_t> withPrivate;
  for (size_t i = 0; i < luns.size(); ++i)
    if (luns[i].privateSectors != 0) withPrivate.push_back(i);
  return withPrivate;
}

Recipe parse_recipe(const std::string& text, const std::filesystem::path& baseDir) {
  const Checker check(baseDir);
  json root;
  try {
    root = parse_without_repeats(text, check);
  } catch (const json::parse_error& e) {
    throw RecipeError("", std::string("the recipe is not valid JSON: ") + e.what());
  }
  if (!root.is_object()) check.fail("(top)", "expected an object");
  check.only_keys(root, "",
                  {"hidden_sectors", "cdrom", "luns", "identity", "serial", "hidden_files",
                   "store_sectors", "format", "surface"});
  Recipe r;
  if (!root.contains("hidden_sectors")) check.fail("hidden_sectors", "missing");
  r.hiddenSectors = static_cast<uint32_t>(
      check.number(root.at("hidden_sectors"), "hidden_sectors", 0, kMaxSectors));
  read_luns(check, root, r);
  if (root.contains("cdrom")) read_cdrom(check, check.object(root, "", "cdrom"), r);
  if (root.contains("identity"))
    r.identity = read_identity(check, check.object(root, "", "identity"));
  if (root.contains("serial")) check_serial_shape(check, check.object(root, "", "serial"));
  read_hidden_files(check, root, r);
  if (root.contains("format")) {
    if (!root.at("format").is_boolean()) check.fail("format", "expected true or false");
    r.format = root.at("format").get<bool>();
  }
  if (root.contains("surface")) {
    const json& mode = root.at("surface");
    const std::string name = mode.is_string() ? mode.get<std::string>() : "";
    if (name == "sample")
      r.surface = SurfaceMode::Sample;
    else if (name == "full")
      r.surface = SurfaceMode::Full;
    else if (name != "none")
      check.fail("surface", "expected \"none\", \"sample\" or \"full\"");
  }
  return r;
}

}  // namespace ufdk::provision
