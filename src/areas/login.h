// Private-area login and logout: the controller shows either the public or
// the password-protected private area of a data LUN, and a few bytes of its
// memory are prepared around the area-switch command. The library keeps no
// login state: what is shown is asked of the controller each time.
#pragma once

#include <cstdint>
#include <string_view>

#include "transport/device_handle.h"

namespace ufdk::areas {

// The label of a volume whose private area is shown.
inline constexpr std::string_view kPrivateAreaLabel = "LockedSpace";

// The way to the private area and back for LUN `lun`. Failures inside are
// traced and do not stop the switch; both always return true.
bool SwitchPublicPrivate(transport::DeviceHandle& handle, uint8_t lun);
bool SwitchPrivatePublic(transport::DeviceHandle& handle, uint8_t lun);

// Makes the host re-read the drive: opens it, toggles the refresh byte of
// the LUN shown, closes it. False for a CD-ROM letter or a drive that cannot
// be opened.
bool _RefreshDisk(char letter);

// Checks the password (without counting), shows the private area and labels
// its volume. The handle is closed before the refresh opens the drive again;
// false, with the handle left open for its owner to close, when the private
// area was already shown, the LUN cannot be told or the password is refused.
bool LoginPrivateArea(transport::DeviceHandle& handle, std::string_view password);

// Shows the public area again and writes its volume's own label back; the
// handle as above. False when the public area was already shown.
bool LogoutPrivateArea(transport::DeviceHandle& handle);

}  // namespace ufdk::areas
