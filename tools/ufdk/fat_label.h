// Volume labels checked as mkfs.fat checks them, before anything is written.
#pragma once

#include <string>

namespace ufdk::tool {

// Throws a usage error naming `what` when the label cannot be a FAT label:
// longer than 11 bytes, a control character, a character outside ASCII or one
// of * ? . , ; : / \ | + = < > [ ] ". Lower case is taken with a warning,
// as some systems show it upper case.
void check_fat_label(const std::string& label, const std::string& what);

}  // namespace ufdk::tool
