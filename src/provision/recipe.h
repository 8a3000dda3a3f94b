// The provisioning recipe: what every drive of a run gets, read from its JSON
// text and checked whole before any drive is touched. The format is the one
// docs/provisioning.md documents; every refusal names its field.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "surface.h"

namespace ufdk::provision {

inline constexpr size_t kHiddenNameLength = 259;

// A recipe that cannot be used: "luns[0].label: expected 1 to 11 characters".
class RecipeError : public std::runtime_error {
 public:
  RecipeError(const std::string& field, const std::string& why)
      : std::runtime_error(field.empty() ? why : field + ": " + why) {}
};

struct LunRecipe {
  std::optional<uint32_t> sectors;  // nullopt: the rest of the data space
  uint32_t privateSectors = 0;
  std::string label;
};

struct IdentityRecipe {
  std::string vid, pid, vendor, product, revision;  // empty: left as stored
};

struct HiddenFile {
  std::string name;
  std::filesystem::path source;
  uint64_t bytes = 0;
};

struct Recipe {
  uint32_t hiddenSectors = 0;
  std::optional<std::filesystem::path> cdromImage;
  uint64_t cdromImageBytes = 0;
  uint32_t cdromSectors = 0;  // the image rounded up to whole CD-ROM blocks
  std::vector<LunRecipe> luns;
  std::optional<IdentityRecipe> identity;
  std::vector<HiddenFile> hiddenFiles;
  uint32_t storeSectors = 0;
  bool format = true;
  SurfaceMode surface = SurfaceMode::None;  // the flash checked after the division

  // The LUNs with a private part, whose password and hint a run needs.
  std::vector<size_t> private_luns() const;
};

// Parses and checks the recipe; relative sources are taken from baseDir
// (empty: the current folder). The serial section is the station's: only
// its shape is checked here. Throws RecipeError.
Recipe parse_recipe(const std::string& text, const std::filesystem::path& baseDir);

}  // namespace ufdk::provision
