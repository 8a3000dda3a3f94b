// The store's ordering points. A drive may hold writes in its cache, land
// them out of order and lose some at a power cut; every step of the store
// that relies on one write reaching the flash before the next (data before
// its entry, the entry before the counters, a compaction piece before its
// note) flushes the cache between them.
#pragma once

#include "hiddenstore/hidden_area.h"

namespace ufdk::hiddenstore {

// Every write sent so far is on the flash when this returns true.
bool ordering_point(HiddenArea& area);

// For the benchmark that measures what the ordering points cost: with true,
// they send nothing. Never set in use.
void skip_ordering_points_for_measurement(bool skip);

}  // namespace ufdk::hiddenstore
