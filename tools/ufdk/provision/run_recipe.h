// The recipe as the tool holds it for a run: its text and folder for the
// library, which checks it, and the serial counter's part, which is the
// tool's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "serial_state.h"
#include "ufdk/ufdk.h"

namespace ufdk::tool::provision {

struct SerialRecipe {
  SerialPattern pattern;
  std::string text;  // the pattern as written: the records' counter is named by it
  uint64_t start = 1;
  std::filesystem::path state;  // empty: the numbers come from the records
};

struct RunRecipe {
  std::filesystem::path path;
  std::string text;                 // the file's bytes
  std::string folder;               // where its relative sources are
  std::string sha256;               // of the file's bytes
  std::vector<size_t> privateLuns;  // LUNs with a private part: a password and a hint each
  std::optional<SerialRecipe> serial;
};

// The longest serial number a drive keeps.
inline constexpr size_t kSerialLength = sizeof(UFDK_SysInfo{}.SerialText) - 1;

// Reads the recipe and has the library check it; a recipe that cannot be
// used is bad input (UsageError naming the file and the field).
RunRecipe load_recipe(const std::filesystem::path& path);

}  // namespace ufdk::tool::provision
