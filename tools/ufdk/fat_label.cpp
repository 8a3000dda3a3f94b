#include "fat_label.h"

#include <iostream>

#include "tool.h"
#include "ufdk/ufdk.h"

namespace ufdk::tool {

// The rule is the library's, so that the tool never passes on a label the
// library would refuse or a checker would reject.
void check_fat_label(const std::string& label, const std::string& what) {
  constexpr size_t kLabelLength = 11;
  if (label.size() > kLabelLength) throw UsageError(what + " is too long (at most 11 characters)");
  if (UFDK_IsValidVolumeLabel(label.c_str()) != 1)
    throw UsageError(what + " '" + label +
                     "' is not a valid volume label: printable ASCII only, not starting with a "
                     "blank, none of * ? . , ; : / \\ | + = < > [ ] \"");
  bool lower = false;
  for (const char c : label) lower = lower || (c >= 'a' && c <= 'z');
  if (lower)
    std::cerr << "ufdk: warning: " << what
              << " has lower case letters, which some systems show upper case\n";
}

}  // namespace ufdk::tool
