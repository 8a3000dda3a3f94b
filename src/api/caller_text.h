// Texts from callers, read no further than one byte past the longest the
// operation takes: enough to tell "too long", and safe when a caller's
// buffer lacks its terminator.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "protection/password.h"

namespace ufdk::api {

using protection::kLongestHint;
using protection::kLongestPassword;

inline std::string_view caller_text(const char* text, size_t longest) {
  return {text, strnlen(text, longest + 1)};
}

// A text field of the caller's record, up to its terminator or its end.
template <size_t N>
std::string_view field_text(const char (&field)[N]) {
  return {field, strnlen(field, N)};
}

}  // namespace ufdk::api
