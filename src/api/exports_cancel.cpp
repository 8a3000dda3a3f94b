// A long call on a drive asked, from another thread, to end at its next safe
// point.
#include "api/export_guard.h"
#include "common/call_cancel.h"
#include "platform/drive_table.h"
#include "platform/host.h"
#include "ufdk/ufdk.h"

extern "C" UFDK_API int UFDK_CALL UFDK_CancelCall(char letter) {
  const auto drive = ufdk::platform::normalize_letter(letter);
  return ufdk::api::guarded(drive.has_value(), 0, [&] {
    if (ufdk::cancel_calls_on(ufdk::platform::drive_identity(*drive))) return 1;
    ufdk::note_failure(ufdk::Result::kNoDrive);
    return 0;
  });
}
