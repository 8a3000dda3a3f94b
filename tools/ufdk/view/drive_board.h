// The station's drives as the live view shows them: one tile per target,
// kept from the same event objects the provisioning run prints as JSON
// Lines, and every event passed on to the view's streams.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "../json_output.h"
#include "event_hub.h"

namespace ufdk::tool::view {

class DriveBoard {
 public:
  explicit DriveBoard(EventHub& hub);

  // Takes one event ({"event": "drive_start" | "step_start" | "progress" |
  // "step_end" | "drive_end" | "summary", "target": ...}) into the tiles and
  // publishes it. Safe from every drive's worker at once.
  void apply(const Json& event);

  // {"elapsed_seconds", "counts": {...}, "drives": [tile...]}
  Json state() const;

 private:
  EventHub& hub_;
  mutable std::mutex mutex_;
  std::map<std::string, Json> tiles_;  // by target, in target order
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace ufdk::tool::view
