// The run's events, one JSON object each: what `ufdk --json provision`
// prints as JSON Lines, what the station view shows and what the records
// keep. Every consumer is an observer of the one stream; docs/json.md lists
// the objects.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "../json_output.h"

namespace ufdk::tool::provision {

class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // Called on the drive's worker thread, one event at a time per run.
  virtual void on_event(const Json& event) = 0;
};

class RunEvents {
 public:
  void add(RunObserver* observer) { observers_.push_back(observer); }

  // {"event": "drive_start", "target", "letter", "family", "serial"}
  void drive_start(const std::string& target, char letter, const std::string& family,
                   const std::string& serial) {
    emit({{"event", "drive_start"},
          {"target", target},
          {"letter", std::string(1, letter)},
          {"family", family},
          {"serial", serial}});
  }
  // {"event": "step_start", "target", "step"}
  void step_start(const std::string& target, const std::string& step) {
    emit({{"event", "step_start"}, {"target", target}, {"step", step}});
  }
  // {"event": "progress", "target", "step", "done", "total", "rate"}: bytes,
  // total 0 where the step has no size, rate in bytes per second.
  void progress(const std::string& target, const std::string& step, uint64_t done, uint64_t total,
                double rate) {
    emit({{"event", "progress"},
          {"target", target},
          {"step", step},
          {"done", done},
          {"total", total},
          {"rate", rate}});
  }
  // {"event": "step_end", "target", "step", "status" (ok | skipped | failed |
  // cancelled), "detail" (why it failed or was skipped; may be empty), "seconds"}
  void step_end(const std::string& target, const std::string& step, const std::string& status,
                const std::string& detail, double seconds) {
    emit({{"event", "step_end"},
          {"target", target},
          {"step", step},
          {"status", status},
          {"detail", detail},
          {"seconds", seconds}});
  }
  // {"event": "drive_end", "target", "serial", "result" (passed | failed |
  // cancelled), "failed_step", "result_name", "reason", "seconds"}
  void drive_end(const std::string& target, const std::string& serial, const std::string& result,
                 const std::string& failedStep, const std::string& resultName,
                 const std::string& reason, double seconds) {
    emit({{"event", "drive_end"},
          {"target", target},
          {"serial", serial},
          {"result", result},
          {"failed_step", failedStep},
          {"result_name", resultName},
          {"reason", reason},
          {"seconds", seconds}});
  }
  // {"event": "summary", "passed", "failed", "cancelled", "seconds"}
  void summary(int passed, int failed, int cancelled, double seconds) {
    emit({{"event", "summary"},
          {"passed", passed},
          {"failed", failed},
          {"cancelled", cancelled},
          {"seconds", seconds}});
  }

  void emit(const Json& event) {
    std::lock_guard lock(mutex_);
    for (RunObserver* observer : observers_) observer->on_event(event);
  }

 private:
  std::mutex mutex_;
  std::vector<RunObserver*> observers_;
};

}  // namespace ufdk::tool::provision
