// Walks a store and holds it against its own invariants: counters against the
// directory, data inside the data region and not overlapping, slot groups
// inside the directory and well formed.
//
// Problems make a store unsound. Notes are what an interrupted operation
// leaves behind that the store's operations cope with: an entry written past
// the counted slots (the next write takes its place), a name stored twice (the
// first copy is the one found), UsedSectors above what the live files hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hiddenstore/hidden_area.h"
#include "hiddenstore/store_layout.h"

namespace ufdk::hiddenstore {

struct StoredFile {
  uint32_t slot = 0;
  std::string name;
  uint32_t start = 0;
  uint32_t size = 0;
};

struct StoreCheck {
  uint32_t code = 0;  // 0, or 62 / 63 / 33 when the store could not be walked
  HiddenStoreHeader header;
  std::vector<StoredFile> files;  // live and counted, in directory order
  std::vector<std::string> problems;
  std::vector<std::string> notes;
  bool sound() const { return code == 0 && problems.empty(); }
};

StoreCheck CheckHiddenStore(HiddenArea& area);

}  // namespace ufdk::hiddenstore
