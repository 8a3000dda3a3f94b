// --watch: provisions each supported USB drive as it arrives (udev events),
// until the run is interrupted.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "provision_drive.h"

namespace ufdk::tool::provision {

// Whether this build can watch (it was built with libudev).
bool watch_available();

// The disk nodes (/dev/sdX) the system shows behind USB, as udev lists them
// (none without libudev).
std::vector<std::string> usb_disk_nodes();

struct WatchHooks {
  // The serial of an arriving drive (empty text: none), recorded as the drive's first state.
  std::function<std::string(const DriveJob&)> next_serial;
  std::function<void(const DriveResult&)> drive_done;  // called one drive at a time
  StepObserver observe;
  int interrupt_fd = -1;  // readable once the run is interrupted (CancelOnSignal)
  // True once the watch must take no more drives (the records were lost).
  std::function<bool()> must_stop;
};

// Returns once interrupt_fd is readable (SIGINT or SIGTERM arrived) or must_stop
// says so, and the drives being provisioned are done. At most `jobs` drives at once (0: as many as there are letters).
void watch_usb_drives(const RunInputs& inputs, unsigned jobs, const WatchHooks& hooks);

}  // namespace ufdk::tool::provision
