// The run's one stream of events (run_events.h): the drives' work emits into
// it (provision_drive.cpp), and every observer sees it.
#pragma once

#include "run_events.h"

namespace ufdk::tool::provision {

RunEvents& run_events();

}  // namespace ufdk::tool::provision
