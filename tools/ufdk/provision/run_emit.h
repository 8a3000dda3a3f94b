// The run's drive and step callbacks turned into the run's event objects
// (run_events.h), so every observer sees one stream.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "provision_drive.h"
#include "run_events.h"

namespace ufdk::tool::provision {

// The run's one stream.
RunEvents& run_events();

class EventEmitter {
 public:
  explicit EventEmitter(RunEvents& events) : events_(events) {}
  // A step starts (result empty) or ends; the drive's first step starts it.
  void step(const DriveJob& job, const StepRecord& step);
  void drive_end(const DriveResult& result);
  void summary(int passed, int failed, int cancelled);

 private:
  using Clock = std::chrono::steady_clock;
  struct Drive {
    Clock::time_point started, stepStarted;
  };
  Drive& started(const DriveJob& job);

  RunEvents& events_;
  std::mutex mutex_;
  std::map<std::string, Drive> drives_;
  Clock::time_point runStart_ = Clock::now();
};

EventEmitter& run_emitter();

}  // namespace ufdk::tool::provision
