// The serial counter of a recipe, kept in a state file of its own: the next
// number as decimal text. Numbers are handed out under a lock and the file is
// replaced whole, so concurrent runs never hand out the same number and a
// crash never leaves half a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace ufdk::tool::provision {

// "SN%06u": a text before and after one decimal number of at least `width`
// digits (zero-padded when `zeros`).
struct SerialPattern {
  std::string prefix, suffix;
  unsigned width = 0;
  bool zeros = false;
  std::string format(uint64_t number) const;
};

// Throws ToolError saying what is wrong with the pattern.
SerialPattern parse_serial_pattern(const std::string& text);

// The state as it stands (start when the file does not exist yet); throws
// ToolError when the file cannot be read or holds no number.
uint64_t peek_serial_state(const std::filesystem::path& state, uint64_t start);

// Takes `count` numbers: returns the first, and the file then holds the one
// after the last. Creates the file when missing. `record` gets the first
// number under the lock before the file moves on: a stop in between leaves
// numbers recorded and not taken, never taken and not recorded; when it
// throws, nothing is taken.
uint64_t take_serial_numbers(const std::filesystem::path& state, uint64_t start, uint64_t count,
                             const std::function<void(uint64_t first)>& record = {});

}  // namespace ufdk::tool::provision
