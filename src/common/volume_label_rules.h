// What a FAT volume label may hold, as the FAT checkers judge it: refused
// labels are never written, so no formatted volume fails its check.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/fat_fields.h"

namespace ufdk {

// At most 11 printable ASCII characters, none of those a FAT name forbids,
// not starting with a blank. The empty label (no label) is valid.
bool IsValidVolumeLabel(std::string_view label);

}  // namespace ufdk
