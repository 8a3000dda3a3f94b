/*
 * Shows a run's events on standard error, one line per target. Each event rewrites its target's
 * line in lines_; a terminal then gets the whole block redrawn in place, while other outputs get
 * only the lines that end a step or a drive.
 */
#include "live_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "../drive_text.h"

namespace ufdk::tool::provision {

LiveView::LiveView(bool terminal, std::vector<std::string> steps)
    : terminal_(terminal), steps_(std::move(steps)) {}

// With 50 MB of 200 MB done at 2 MB/s, 150 MB remain, which is 75 seconds: "25% 2.0 MB/s 1:15
// left". A zero total gives only the amount and rate, and a rate of zero or less only the
// percentage, so neither is ever a divisor.
std::string LiveView::figures(uint64_t done, uint64_t total, double rate) {
  char text[96];
  const double mbs = rate / 1e6;
  if (total == 0) {
    std::snprintf(text, sizeof text, "%.1f MB %.1f MB/s", static_cast<double>(done) / 1e6, mbs);
    return text;
  }
  const double share = static_cast<double>(std::min(done, total)) / static_cast<double>(total);
  const int percent = static_cast<int>(std::floor(share * 100.0));
  if (rate <= 0) {
    std::snprintf(text, sizeof text, "%d%%", percent);
    return text;
  }
  // Rounded up, so unfinished work never shows 0:00 left.
  const auto left =
      static_cast<long long>(std::ceil(static_cast<double>(total - std::min(done, total)) / rate));
  std::snprintf(text, sizeof text, "%d%% %.1f MB/s %lld:%02lld left", percent, mbs, left / 60,
                left % 60);
  return text;
}

// targets_ and lines_ grow together, so one index serves both, and a target keeps its row in order
// of first appearance.
size_t LiveView::line_of(const std::string& target) {
  const auto at = std::find(targets_.begin(), targets_.end(), target);
  if (at != targets_.end()) return static_cast<size_t>(at - targets_.begin());
  targets_.push_back(target);
  lines_.push_back(target + ": waiting");
  return targets_.size() - 1;
}

// "(3/9)": how far along the drive is.
std::string LiveView::position(const std::string& step) const {
  // A step missing from the list gets no position instead of a wrong one.
  const auto at = std::find(steps_.begin(), steps_.end(), step);
  if (at == steps_.end()) return "";
  return " (" + std::to_string(at - steps_.begin() + 1) + "/" + std::to_string(steps_.size()) + ")";
}

// "ok", or "skipped: ..." and "failed: ..." with the library's reason.
std::string LiveView::ending(const Json& stepEnd) {
  const std::string status = stepEnd.value("status", "");
  const std::string detail = stepEnd.value("detail", "");
  if (status == "ok" || detail.empty()) return status;
  return status + ": " + detail;
}

void LiveView::on_event(const Json& e) {
  const std::string event = e.value("event", "");
  if (event == "summary" || !e.contains("target")) return;
  const std::string target = e.value("target", "");
  const size_t i = line_of(target);
  const std::string step = e.value("step", "");
  std::string plain;
  if (event == "step_start") {
    lines_[i] = target + ": " + step + position(step) + " ...";
  } else if (event == "progress") {
    lines_[i] =
        target + ": " + step + position(step) + " " +
        figures(e.value("done", uint64_t{0}), e.value("total", uint64_t{0}), e.value("rate", 0.0));
  } else if (event == "step_end") {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", e.value("seconds", 0.0));
    lines_[i] = target + ": " + step + position(step) + " " + ending(e) + " (" + seconds + ")";
    // Only endings fill plain, which keeps progress updates out of logs and pipes.
    plain = lines_[i];
  } else if (event == "drive_end") {
    const std::string result = e.value("result", "");
    lines_[i] = target + ": " + result;
    if (result != "passed")
      lines_[i] += " at " + e.value("failed_step", "") + ": " + e.value("reason", "");
    plain = lines_[i];
  }
  lines_[i] = shown(lines_[i]);
  if (terminal_)
    draw();
  else if (!plain.empty())
    std::cerr << shown(plain) << "\n" << std::flush;
}

void LiveView::draw() {
  // Moves up by the rows drawn last time, not by the current count: with two drawn and a third
  // target added, it goes up two and prints three. The first draw has nothing to go back over.
  if (drawn_ != 0) std::cerr << "\x1b[" << drawn_ << "A";
  for (const auto& line : lines_) std::cerr << "\r\x1b[2K" << line << "\n";
  drawn_ = lines_.size();
  std::cerr << std::flush;
}

}  // namespace ufdk::tool::provision
