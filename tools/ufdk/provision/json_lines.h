// ufdk --json provision: every event of the run as one JSON object a line on
// standard output, flushed as it happens.
#pragma once

#include "run_events.h"

namespace ufdk::tool::provision {

class JsonLines : public RunObserver {
 public:
  void on_event(const Json& event) override { print_json(event); }
};

}  // namespace ufdk::tool::provision
