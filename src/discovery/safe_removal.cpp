#include "discovery/safe_removal.h"

#include "platform/host.h"

namespace ufdk::discovery {

uint32_t SafeRemove(char letter) {
  const auto normalized = platform::normalize_letter(letter);
  if (!normalized) return 0;
  platform::Host& host = platform::host_for(*normalized);
  // The backend opens the volume query-only for the number; nullopt when
  // the volume cannot be opened or the request fails.
  const auto number = host.storage_device_number(*normalized);
  if (!number || *number == kNoDeviceNumber) return 0;
  // Each attempt asks for the parent's ejection, then for the removal of its
  // subtree; the backend finds the disk or CD-ROM device by the number.
  for (uint32_t attempt = 1; attempt <= kEjectAttempts; ++attempt) {
    if (host.eject_device(*normalized)) return 1;
    host.sleep_ms(kEjectRetryWaitMs);
  }
  return 0;
}

}  // namespace ufdk::discovery
