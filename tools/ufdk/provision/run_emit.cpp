#include "run_emit.h"

namespace ufdk::tool::provision {

RunEvents& run_events() {
  static RunEvents events;
  return events;
}

}  // namespace ufdk::tool::provision
