// The library's shared state. FWVersion, UBlockUnit and the two volume
// labels belong to the calling thread: a background job and a foreground call
// on another drive each see their own controller and labels, while one thread
// sees exactly the process-wide variables the operations expect.
#pragma once

#include <array>
#include <cstdint>

namespace ufdk {

// Volume labels given to the volumes of data LUN 0 and 1 by partition changes.
using VolumeLabelBuffer = std::array<char, 12>;
inline constexpr VolumeLabelBuffer kNoNameLabel = {'N', 'O', 'N', 'A', 'M', 'E', 0, 0, 0, 0, 0, 0};

struct ControllerState {
  uint32_t FWVersion = 0;
  uint8_t UBlockUnit = 16;
  VolumeLabelBuffer Lun0Label = kNoNameLabel;
  VolumeLabelBuffer Lun1Label = kNoNameLabel;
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

inline VolumeLabelBuffer& Lun0Label() {
  return controller_state().Lun0Label;
}
inline VolumeLabelBuffer& Lun1Label() {
  return controller_state().Lun1Label;
}

}  // namespace ufdk
