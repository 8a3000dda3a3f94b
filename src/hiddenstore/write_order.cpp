#include "hiddenstore/write_order.h"

#include <atomic>

#include "common/trace.h"

namespace ufdk::hiddenstore {
namespace {

std::atomic<bool> skipped{false};

}  // namespace

bool ordering_point(HiddenArea& area) {
  if (skipped.load(std::memory_order_relaxed)) return true;
  if (area.synchronize()) return true;
  DbgTrace("HiddenStore: the drive did not flush its writes\n");
  return false;
}

void skip_ordering_points_for_measurement(bool skip) {
  skipped.store(skip, std::memory_order_relaxed);
}

}  // namespace ufdk::hiddenstore
