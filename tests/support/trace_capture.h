// Collects the library's trace lines for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ufdk/ufdk.h"

namespace ufdk::testing {

// Routes trace lines through a static callback, with the object itself as context, into a vector
// that the callback and the readers touch only under one mutex.
class TraceCapture {
 public:
  TraceCapture() { UFDK_SetTraceHandler(&TraceCapture::collect, this); }
  ~TraceCapture() { UFDK_SetTraceHandler(nullptr, nullptr); }
  // The registered context is this object's address, and a copy's destructor would clear the
  // handler while the original still collects.
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Matches a whole line, not a part of one.
  bool contains(const std::string& line) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  static void UFDK_CALL collect(const char* line, void* context) {
    auto* self = static_cast<TraceCapture*>(context);
    std::lock_guard lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace ufdk::testing
