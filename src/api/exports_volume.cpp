// The volume a letter shows, as the host reports it: its label and file system.
#include <cstring>
#include <string>

#include "api/caller_text.h"
#include "api/export_guard.h"
#include "common/volume_label_rules.h"
#include "platform/host.h"
#include "ufdk/ufdk.h"

namespace {

// Copies text with its terminator; false when it does not fit.
bool copy_out(const std::string& text, char* out, uint32_t size) {
  if (out == nullptr || text.size() + 1 > size) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

extern "C" UFDK_API int UFDK_CALL UFDK_GetVolumeInfo(char letter, char* label, uint32_t labelSize,
                                                     char* fileSystem, uint32_t fileSystemSize) {
  return ufdk::api::guarded(ufdk::platform::normalize_letter(letter).has_value(), 0, [&] {
    const auto normalized = ufdk::platform::normalize_letter(letter);
    if (!normalized) return 0;
    ufdk::platform::Host& host = ufdk::platform::host_for(*normalized);
    const auto type = host.volume_file_system(*normalized);
    const auto name = host.volume_label(*normalized);
    if (!type || !name) return 0;
    if (name->size() >= labelSize || type->size() >= fileSystemSize)
      ufdk::note_failure(ufdk::Result::kBadArgument);  // a buffer too small
    return copy_out(*name, label, labelSize) && copy_out(*type, fileSystem, fileSystemSize) ? 1 : 0;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_IsValidVolumeLabel(const char* label) {
  return ufdk::api::guarded_query(label != nullptr, 0, [&] {
    // Only the first bytes can matter: a longer text is refused either way.
    return ufdk::IsValidVolumeLabel(ufdk::api::caller_text(label, ufdk::fat::kLabelSize)) ? 1 : 0;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_SetVolumeLabel(char letter, const char* label) {
  // A label the volume cannot take is a bad argument, refused before anything is written.
  const bool valid =
      ufdk::platform::normalize_letter(letter) && UFDK_IsValidVolumeLabel(label) == 1;
  return ufdk::api::guarded(valid, 0, [&] {
    const auto normalized = ufdk::platform::normalize_letter(letter);
    if (!normalized || UFDK_IsValidVolumeLabel(label) == 0) return 0;
    return ufdk::platform::host_for(*normalized).set_volume_label(*normalized, label) ? 1 : 0;
  });
}
