/*
 * Gives each thread its own ControllerState, created on first use.
 */
#include "common/process_state.h"

namespace ufdk {

ControllerState& controller_state() {
  thread_local ControllerState state;
  return state;
}

}  // namespace ufdk
