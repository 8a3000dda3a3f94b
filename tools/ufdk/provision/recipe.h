// The provisioning recipe: what every drive of a run gets. Read and checked
// in full before any drive is touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ufdk::tool::provision {

inline constexpr size_t kLabelLength = 11;
inline constexpr size_t kPasswordLength = 16;  // the longest any LUN-record family keeps
inline constexpr size_t kHintLength = 32;
inline constexpr size_t kSerialLength = 24;
inline constexpr size_t kHiddenNameLength = 259;

struct LunRecipe {
  std::optional<uint32_t> sectors;  // nullopt: the rest of the data space
  uint32_t privateSectors = 0;
  std::string label;
};

struct IdentityRecipe {
  std::string vid, pid, vendor, product, revision;  // empty: left as stored
};

// "SN%06u": a text before and after one decimal number of at least `width`
// digits (zero-padded when `zeros`).
struct SerialPattern {
  std::string prefix, suffix;
  unsigned width = 0;
  bool zeros = false;
  std::string format(uint64_t number) const;
};

struct SerialRecipe {
  SerialPattern pattern;
  uint64_t start = 1;
  std::filesystem::path state;
};

struct HiddenFile {
  std::string name;
  std::filesystem::path source;
};

struct Recipe {
  std::filesystem::path path;
  std::string sha256;  // of the recipe file's bytes
  uint32_t hiddenSectors = 0;
  std::optional<std::filesystem::path> cdromImage;
  uint64_t cdromImageBytes = 0;
  uint32_t cdromSectors = 0;  // the image rounded up to whole CD-ROM blocks
  std::vector<LunRecipe> luns;
  std::optional<IdentityRecipe> identity;
  std::optional<SerialRecipe> serial;
  std::vector<HiddenFile> hiddenFiles;
  uint32_t storeSectors = 0;
  bool format = true;

  // The LUNs with a private part, whose password and hint the run needs.
  std::vector<size_t> private_luns() const;
};

// Reads, parses and checks the recipe; relative paths are taken from the
// recipe's folder. Throws ToolError naming the file and the field.
Recipe load_recipe(const std::filesystem::path& path);

SerialPattern parse_serial_pattern(const std::string& text);

}  // namespace ufdk::tool::provision
