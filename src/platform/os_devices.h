// Binding drive letters to the operating system's own devices, where the
// system has no drive letters of its own (Linux: USB mass-storage LUNs).
#pragma once

#include <optional>
#include <string>

namespace ufdk::platform {

// Attaches the device node `target` at a letter: nullopt when target is no
// device node of this system (it may then name a virtual drive image), else
// whether it was attached (a node that is not USB mass storage is refused).
std::optional<bool> attach_os_device(char letter, const char* target);

// Attaches every USB mass-storage LUN not attached yet at consecutive free
// letters from firstLetter on, in topology order; answers how many.
int attach_usb_drives(char firstLetter);

// Why the device behind a letter cannot be opened for commands, naming the
// group that grants access; empty when it can (or the letter has no device).
std::string os_device_access_problem(char letter);

}  // namespace ufdk::platform
