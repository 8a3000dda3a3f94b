// Texts from callers, read no further than one byte past the longest the
// operation takes: enough to tell "too long", and safe when a caller's
// buffer lacks its terminator.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace ufdk::api {

inline constexpr size_t kLongestPassword = 16;
inline constexpr size_t kLongestHint = 32;

inline std::string_view caller_text(const char* text, size_t longest) {
  return {text, strnlen(text, longest + 1)};
}

}  // namespace ufdk::api
