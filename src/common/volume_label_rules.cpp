/*
 * Accepts or refuses a volume label by its length, first character and then each byte.
 */
#include "common/volume_label_rules.h"

#include <algorithm>

namespace ufdk {
namespace {

constexpr std::string_view kForbidden = "\"*+,./:;<=>?[\\]|";

bool allowed(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x7F && kForbidden.find(c) == std::string_view::npos;
}

}  // namespace

bool IsValidVolumeLabel(std::string_view label) {
  if (label.size() > fat::kLabelSize) return false;
  // front() needs a non-empty label, so emptiness is tested first.
  if (!label.empty() && label.front() == ' ') return false;
  return std::all_of(label.begin(), label.end(), allowed);
}

}  // namespace ufdk
