#include "fat_label.h"

#include <cstring>
#include <iostream>

#include "tool.h"

namespace ufdk::tool {

void check_fat_label(const std::string& label, const std::string& what) {
  constexpr size_t kLabelLength = 11;
  if (label.size() > kLabelLength) throw UsageError(what + " is too long (at most 11 characters)");
  bool lower = false;
  for (const char c : label) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || std::strchr("*?.,;:/\\|+=<>[]\"", c) != nullptr)
      throw UsageError(what +
                       " may hold only printable ASCII characters other than "
                       "* ? . , ; : / \\ | + = < > [ ] \"");
    lower = lower || (c >= 'a' && c <= 'z');
  }
  if (lower)
    std::cerr << "ufdk: warning: " << what
              << " has lower case letters, which some systems show upper case\n";
}

}  // namespace ufdk::tool
