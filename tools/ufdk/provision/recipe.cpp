#include "recipe.h"

#include <cctype>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "../drive_text.h"
#include "../tool.h"
#include "digest.h"

namespace ufdk::tool::provision {
namespace {

using nlohmann::json;

constexpr uint32_t kCdromBlockSectors = 4;  // a CD-ROM block is 2048 bytes
// Sector counts are kept in 32 bits; testing against this limit first is what makes the casts to
// uint32_t below lossless.
constexpr uint64_t kMaxSectors = std::numeric_limits<uint32_t>::max();

// Every refusal names the recipe and the field it is about.
class Checker {
 public:
  explicit Checker(const std::filesystem::path& path) : path_(path) {}

  // A recipe that cannot be used is bad input (exit status 2), like a bad argument.
  [[noreturn]] void fail(const std::string& field, const std::string& why) const {
    throw UsageError("recipe " + path_.string() + ": " + field + ": " + why);
  }

  // A misspelled optional field would otherwise be ignored and its default used without a word.
  void only_keys(const json& object, const std::string& field,
                 std::initializer_list<const char*> keys) const {
    for (const auto& [key, value] : object.items()) {
      bool known = false;
      for (const char* k : keys) known = known || key == k;
      if (!known) fail(join(field, key), "unknown field");
    }
  }

  // Callers test contains() first: at() on a missing key throws the JSON library's own exception,
  // not a ToolError.
  const json& object(const json& parent, const std::string& field, const char* key) const {
    const json& value = parent.at(key);
    if (!value.is_object()) fail(join(field, key), "expected an object");
    return value;
  }

  uint64_t number(const json& value, const std::string& field, uint64_t min, uint64_t max) const {
    // The parser stores a plain non-negative integer as unsigned; a signed value is taken too if
    // it is not negative. Fractions and forms such as 5.0 or 1e3 are floating point to the parser
    // and are refused, so get<uint64_t>() never rounds or wraps.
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

  // A source file of the recipe: relative paths start at the recipe's folder.
  std::filesystem::path source(const json& value, const std::string& field) const {
    const std::string t = text(value, field);
    if (t.empty()) fail(field, "expected a file name");
    std::filesystem::path p(t);
    if (p.is_relative()) p = path_.parent_path() / p;
    // With the error code, a path that cannot be examined counts as no regular file and gets the
    // field's message instead of a filesystem exception.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) fail(field, "no such file: " + p.string());
    if (!std::ifstream(p, std::ios::binary)) fail(field, "cannot read " + p.string());
    return p;
  }

  // Resolves the path as source() does but does not ask that the file exist.
  std::filesystem::path state_file(const json& value, const std::string& field) const {
    const std::string t = text(value, field);
    if (t.empty()) fail(field, "expected a file name");
    std::filesystem::path p(t);
    if (p.is_relative()) p = path_.parent_path() / p;
    return p;
  }

  static std::string join(const std::string& field, const std::string& key) {
    return field.empty() ? key : field + "." + key;
  }

 private:
  std::filesystem::path path_;
};

std::string read_recipe_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read the recipe " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Characters a FAT volume label may hold, upper case as the volume keeps it.
bool label_character(char c) {
  if (std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)))
    return true;
  return std::string_view(" !#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

LunRecipe read_lun(const Checker& check, const json& lun, const std::string& field) {
  if (!lun.is_object()) check.fail(field, "expected an object");
  check.only_keys(lun, field, {"sectors", "private_sectors", "label"});
  LunRecipe r;
  if (!lun.contains("sectors")) check.fail(field + ".sectors", "missing");
  const json& sectors = lun.at("sectors");
  // "rest" leaves r.sectors empty, which is how the later checks recognise a LUN without a fixed
  // size.
  if (sectors.is_string()) {
    if (sectors.get<std::string>() != "rest")
      check.fail(field + ".sectors", "expected a number of sectors or \"rest\"");
  } else {
    r.sectors = static_cast<uint32_t>(check.number(sectors, field + ".sectors", 1, kMaxSectors));
  }
  if (lun.contains("private_sectors"))
    r.privateSectors = static_cast<uint32_t>(
        check.number(lun.at("private_sectors"), field + ".private_sectors", 0, kMaxSectors));
  // The private part must be strictly smaller than the LUN: of 1000 sectors, 999 may be private,
  // 1000 may not. A LUN that takes the rest has no size to compare with yet.
  if (r.sectors && r.privateSectors >= *r.sectors)
    check.fail(field + ".private_sectors",
               "leaves no public area in the LUN's " + std::to_string(*r.sectors) + " sectors");
  if (!lun.contains("label")) check.fail(field + ".label", "missing");
  r.label = check.text(lun.at("label"), field + ".label");
  if (r.label.empty() || r.label.size() > kLabelLength)
    check.fail(field + ".label", "expected 1 to 11 characters");
  for (char c : r.label)
    if (!label_character(c))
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
  // A single LUN may take the rest, since it is also the last.
  if (r.luns.size() == 2 && !r.luns.front().sectors)
    check.fail("luns[0].sectors", "only the last LUN can take the rest");
}

IdentityRecipe read_identity(const Checker& check, const json& identity) {
  check.only_keys(identity, "identity", {"vid", "pid", "vendor", "product", "revision"});
  IdentityRecipe r;
  // An absent field gives an empty string, which the recipe takes as "left as stored". A field
  // that is present but empty is refused, so the two cases cannot be confused.
  const auto field = [&](const char* key, size_t limit, bool hex) {
    if (!identity.contains(key)) return std::string();
    const std::string name = std::string("identity.") + key;
    const std::string t = check.text(identity.at(key), name);
    if (t.empty() || t.size() > limit)
      check.fail(name, "expected 1 to " + std::to_string(limit) + " characters");
    for (char c : t) {
      const auto u = static_cast<unsigned char>(c);
      // The unsigned copy matters: isxdigit is undefined for a negative char, and bytes above 0x7E
      // must compare as large to be refused.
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

SerialRecipe read_serial(const Checker& check, const json& serial) {
  check.only_keys(serial, "serial", {"pattern", "start", "state"});
  SerialRecipe r;
  if (!serial.contains("pattern")) check.fail("serial.pattern", "missing");
  // The pattern parser knows neither the recipe nor the field, so its message is thrown again
  // through fail(), which adds both.
  try {
    r.pattern = parse_serial_pattern(check.text(serial.at("pattern"), "serial.pattern"));
  } catch (const ToolError& e) {
    check.fail("serial.pattern", e.what());
  }
  if (serial.contains("start"))
    r.start = check.number(serial.at("start"), "serial.start", 0, 0xFFFFFFFFu);
  if (r.pattern.format(r.start).size() > kSerialLength)
    check.fail("serial.pattern", "makes serial numbers longer than 24 characters");
  if (!serial.contains("state")) check.fail("serial.state", "missing");
  r.state = check.state_file(serial.at("state"), "serial.state");
  return r;
}

// Needs r.hiddenSectors and r.luns filled in already, as the size check adds them to the image.
void read_cdrom(const Checker& check, const json& cdrom, Recipe& r) {
  check.only_keys(cdrom, "cdrom", {"image"});
  if (!cdrom.contains("image")) check.fail("cdrom.image", "missing");
  r.cdromImage = check.source(cdrom.at("image"), "cdrom.image");
  r.cdromImageBytes = std::filesystem::file_size(*r.cdromImage);
  if (r.cdromImageBytes == 0) check.fail("cdrom.image", "the image is empty");
  // Rounds up to whole blocks: 2049 bytes give (2049 + 2047) / 2048 = 2 blocks, hence 8 sectors.
  const uint64_t blocks =
      (r.cdromImageBytes + kCdromBlockSectors * 512 - 1) / (kCdromBlockSectors * 512);
  const uint64_t sectors = blocks * kCdromBlockSectors;
  // What the division must hold beside the image: the hidden area and the
  // fixed LUN sizes, and one sector at least for a LUN that takes the rest.
  uint64_t beside = r.hiddenSectors;
  // The sum is 64 bits wide, so a few 32-bit sizes cannot wrap it before the comparison.
  for (const auto& lun : r.luns) beside += lun.sectors.value_or(1);
  if (sectors + beside > kMaxSectors)
    check.fail("cdrom.image", "the image (" + std::to_string(r.cdromImageBytes) +
                                  " bytes) is too large for any division: with the hidden area "
                                  "and the LUNs it needs more than " +
                                  std::to_string(kMaxSectors) + " sectors");
  r.cdromSectors = static_cast<uint32_t>(sectors);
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
    if (std::filesystem::file_size(f.source) == 0)
      check.fail(field + ".source", "the file is empty: " + f.source.string());
    r.hiddenFiles.push_back(std::move(f));
  }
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

// The width is a minimum and never cuts digits: with width 6 and zeros, 42 becomes 000042 while
// 1234567 keeps its seven digits. Without zeros the padding is blanks.
std::string SerialPattern::format(uint64_t number) const {
  std::string digits = std::to_string(number);
  if (digits.size() < width) digits.insert(0, width - digits.size(), zeros ? '0' : ' ');
  return prefix + digits + suffix;
}

// Read by hand, never handed to printf: the pattern comes from a file.
SerialPattern parse_serial_pattern(const std::string& text) {
  SerialPattern p;
  bool seen = false;
  // Plain characters go where this points: the prefix until the number has been met, the suffix
  // from then on.
  std::string* out = &p.prefix;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
      throw ToolError("expected printable ASCII");
    if (c != '%') {
      *out += c;
      continue;
    }
    // "%%" stands for one percent sign and must be tested before the number, or it would be
    // refused as a malformed one.
    if (i + 1 < text.size() && text[i + 1] == '%') {
      *out += '%';
      ++i;
      continue;
    }
    if (seen) throw ToolError("expected one number (%u) only");
    // In "SN%06u", i is 2 at the percent sign: j finds the 0 at 3, reads width 6 at 4 and stops at
    // the u at 5.
    size_t j = i + 1;
    if (j < text.size() && text[j] == '0') {
      p.zeros = true;
      ++j;
    }
    // Stopping once the width reaches 100 keeps it at 999 or less, so it cannot overflow. In
    // "%1234u" the loop ends at 123, and the 4 is then refused because it is neither u nor d.
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && p.width < 100)
      p.width = p.width * 10 + static_cast<unsigned>(text[j++] - '0');
    if (j >= text.size() || (text[j] != 'u' && text[j] != 'd'))
      throw ToolError("expected %u, %Nu or %0Nu for the number");
    seen = true;
    out = &p.suffix;
    // Leaves i on the u or d; the loop's own increment steps past it.
    i = j;
  }
  // A pattern without a number would give the same serial for every number.
  if (!seen) throw ToolError("expected a number (%u) in the pattern");
  return p;
}

// The indexes ascend, and RunInputs::secrets has one entry for each in the same order, so changing
// the order here would pair passwords with the wrong LUNs.
std::vector<size_t> Recipe::private_luns() const {
  std::vector<size_t> withPrivate;
  for (size_t i = 0; i < luns.size(); ++i)
    if (luns[i].privateSectors != 0) withPrivate.push_back(i);
  return withPrivate;
}

Recipe load_recipe(const std::filesystem::path& path) {
  const std::string bytes = read_recipe_bytes(path);
  const Checker check(path);
  json root;
  try {
    root = parse_without_repeats(bytes, check);
  } catch (const json::parse_error& e) {
    throw UsageError("recipe " + path.string() + " is not valid JSON: " + e.what());
  }
  if (!root.is_object()) check.fail("(top)", "expected an object");
  check.only_keys(root, "",
                  {"hidden_sectors", "cdrom", "luns", "identity", "serial", "hidden_files",
                   "store_sectors", "format"});
  Recipe r;
  r.path = path;
  r.sha256 = sha256_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!root.contains("hidden_sectors")) check.fail("hidden_sectors", "missing");
  r.hiddenSectors = static_cast<uint32_t>(
      check.number(root.at("hidden_sectors"), "hidden_sectors", 0, kMaxSectors));
  read_luns(check, root, r);
  if (root.contains("cdrom")) read_cdrom(check, check.object(root, "", "cdrom"), r);
  if (root.contains("identity"))
    r.identity = read_identity(check, check.object(root, "", "identity"));
  if (root.contains("serial")) r.serial = read_serial(check, check.object(root, "", "serial"));
  read_hidden_files(check, root, r);
  if (root.contains("format")) {
    if (!root.at("format").is_boolean()) check.fail("format", "expected true or false");
    r.format = root.at("format").get<bool>();
  }
  return r;
}

}  // namespace ufdk::tool::provision
