#include "common/process_state.h"

namespace ufdk {

ControllerState& controller_state() {
  thread_local ControllerState state;
  return state;
}

namespace {
constexpr VolumeLabelBuffer kNoName = {'N', 'O', 'N', 'A', 'M', 'E', 0, 0, 0, 0, 0, 0};
}

VolumeLabelBuffer& Lun0Label() {
  static VolumeLabelBuffer label = kNoName;
  return label;
}
VolumeLabelBuffer& Lun1Label() {
  static VolumeLabelBuffer label = kNoName;
  return label;
}

}  // namespace ufdk
