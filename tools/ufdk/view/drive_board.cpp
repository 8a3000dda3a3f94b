/*
 * Folds provisioning events into one tile per target and passes them on, so that a snapshot and
 * the live stream tell of the same run. apply() updates the tile under the mutex and publishes
 * after releasing it; state() reads the tiles under that mutex. An event without a string target
 * changes no tile but is still published.
 */
#include "drive_board.h"

namespace ufdk::tool::view {
namespace {

// A field the event lacks keeps its earlier value in the tile.
void copy_fields(const Json& from, Json& to, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (from.contains(name)) to[name] = from[name];
}

}  // namespace

DriveBoard::DriveBoard(EventHub& hub) : hub_(hub) {}

void DriveBoard::apply(const Json& event) {
  const std::string kind = event.value("event", "");
  {
    std::lock_guard lock(mutex_);
    if (event.contains("target") && event["target"].is_string()) {
      auto& tile = tiles_[event["target"].get<std::string>()];
      // The lookup above adds a null entry for a new target.
      if (tile.is_null()) tile = {{"target", event["target"]}, {"state", "waiting"}, {"step", ""}};
      if (kind == "drive_start") {
        tile["state"] = "running";
        copy_fields(event, tile, {"family", "serial", "letter"});
      } else if (kind == "step_start") {
        tile["step"] = event.value("step", "");
        // Otherwise the previous step's counters would stay until the first progress event.
        tile["done"] = 0;
        tile["total"] = 0;
      } else if (kind == "progress") {
        copy_fields(event, tile, {"step", "done", "total", "rate"});
      } else if (kind == "drive_end") {
        tile["state"] = event.value("result", "failed");
        copy_fields(event, tile, {"serial", "failed_step", "reason", "result_name", "seconds"});
      }
    }
  }
  // Without the replace handler, dump() throws on invalid UTF-8.
  hub_.publish(kind.empty() ? "message" : kind, event.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Json DriveBoard::state() const {
  std::lock_guard lock(mutex_);
  Json drives = Json::array();
  Json counts = {{"waiting", 0}, {"running", 0}, {"passed", 0}, {"failed", 0}, {"cancelled", 0}};
  for (const auto& [target, tile] : tiles_) {
    drives.push_back(tile);
    const std::string state = tile.value("state", "waiting");
    // A state outside these five is listed but not counted.
    if (counts.contains(state)) counts[state] = counts[state].get<int>() + 1;
  }
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  return {{"elapsed_seconds", elapsed}, {"counts", counts}, {"drives", drives}};
}

}  // namespace ufdk::tool::view
