// Progress steps: a step is a tenth of an operation's data done. A step
// message (base + step) is posted only for steps that are not 0, and is
// followed at once by WM_HIDDEN_PROGRESS carrying the step.
#pragma once

#include <cstdint>

#include "hiddenstore/hidden_area.h"
#include "ufdk/ufdk.h"

namespace ufdk::hiddenstore {

inline uint32_t progress_step(uint64_t done, uint64_t total) {
  return total == 0 ? 0 : static_cast<uint32_t>(done * 10 / total);
}

inline void post_step(MessageSink* window, uint32_t base, uint32_t step) {
  if (window == nullptr || step == 0) return;
  window->post(base + step, 0, 0);
  window->post(WM_HIDDEN_PROGRESS, step, 0);
}

}  // namespace ufdk::hiddenstore
