// The library's shared controller state. FWVersion and UBlockUnit describe the
// drive opened last on the calling thread: a background job and a foreground
// call on another drive each see their own controller, while one thread sees
// exactly the process-wide variables the operations expect.
#pragma once

#include <array>
#include <cstdint>

namespace ufdk {

struct ControllerState {
  uint32_t FWVersion = 0;
  uint8_t UBlockUnit = 16;
};

ControllerState& controller_state();

inline uint32_t& FWVersion() {
  return controller_state().FWVersion;
}
inline uint8_t& UBlockUnit() {
  return controller_state().UBlockUnit;
}

// Which controller families are accepted; every family is.
inline constexpr uint8_t ChipFamilyMask = 0xFF;

// Volume labels given to the volumes of data LUN 0 and 1 by partition changes.
using VolumeLabelBuffer = std::array<char, 12>;
VolumeLabelBuffer& Lun0Label();
VolumeLabelBuffer& Lun1Label();

}  // namespace ufdk
