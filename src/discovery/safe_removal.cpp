#include "discovery/safe_removal.h"

#include "common/failure_cause.h"
#include "platform/host.h"

namespace ufdk::discovery {
namespace {

uint32_t removal_failed(Result cause) {
  note_failure(cause);
  return 0;
}

}  // namespace

uint32_t SafeRemove(char letter) {
  const auto normalized = platform::normalize_letter(letter);
  if (!normalized) return 0;
  return SafeRemove(*normalized, platform::host_for(*normalized));
}

uint32_t SafeRemove(char letter, platform::Host& host) {
  const auto normalized = platform::normalize_letter(letter);
  if (!normalized) return 0;
  // The backend opens the volume query-only for the number; nullopt when
  // the volume cannot be opened or the request fails.
  const auto number = host.storage_device_number(*normalized);
  if (!number || *number == kNoDeviceNumber) return removal_failed(Result::kNoDrive);
  // The device is looked up once: one that is not there is no removal to
  // retry. Each attempt asks for the parent's ejection, then for the removal
  // of its subtree.
  const auto device = host.find_removable_device(*normalized);
  if (!device) return removal_failed(Result::kNoDrive);
  for (uint32_t attempt = 1; attempt <= kEjectAttempts; ++attempt) {
    if (device->eject()) return 1;
    host.sleep_ms(kEjectRetryWaitMs);
  }
  return removal_failed(Result::kBusy);  // the host kept refusing: something holds it
}

}  // namespace ufdk::discovery
