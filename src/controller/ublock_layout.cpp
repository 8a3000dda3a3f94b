/*
 * Converts between strings and fixed-width text fields, whose width bounds them when no zero byte
 * does.
 */
#include "controller/ublock_layout.h"

#include <algorithm>

namespace ufdk::controller {

std::string load_text(std::span<const uint8_t> field) {
  const auto end = std::find(field.begin(), field.end(), uint8_t{0});
  return std::string(field.begin(), end);
}

void store_text(std::span<uint8_t> field, std::string_view text, uint8_t pad) {
  std::fill(field.begin(), field.end(), pad);
  // Text of 11 characters in an 8-byte field keeps its first 8.
  const size_t n = std::min(text.size(), field.size());
  std::copy_n(text.begin(), n, field.begin());
}

}  // namespace ufdk::controller
