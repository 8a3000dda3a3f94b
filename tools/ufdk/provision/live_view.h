// What a person at the station sees of a run on standard error: on a
// terminal one status line per drive (step, percent, MB/s, time left),
// redrawn in place as events come; elsewhere one plain line per finished
// step and per drive's end. An observer of the run's events like any other.
#pragma once

#include <string>
#include <vector>

#include "run_events.h"

namespace ufdk::tool::provision {

class LiveView : public RunObserver {
 public:
  // terminal: redraw in place (else plain lines); steps: the step names in order.
  LiveView(bool terminal, std::vector<std::string> steps);
  void on_event(const Json& event) override;

  // "45% 12.3 MB/s 0:07 left" for done of total at rate, or "" when the size
  // is not known; "1.2 MB 3.4 MB/s" when only the bytes so far are.
  static std::string figures(uint64_t done, uint64_t total, double rate);
  // How a step_end says its step ended: "ok", "skipped: why", "failed: why".
  static std::string ending(const Json& stepEnd);

 private:
  size_t line_of(const std::string& target);
  std::string position(const std::string& step) const;
  void draw();

  bool terminal_;
  std::vector<std::string> steps_;
  std::vector<std::string> targets_, lines_;
  size_t drawn_ = 0;
};

}  // namespace ufdk::tool::provision
