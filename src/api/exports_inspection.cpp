// What a management tool asks of a drive beside the library calls: the
// controller family, the password tries left, the progress of long calls and
// the soundness of the hidden store.
#include <algorithm>
#include <cstring>
#include <string>

#include "api/export_guard.h"
#include "common/process_state.h"
#include "common/write_progress.h"
#include "controller/status.h"
#include "hiddenstore/device_area.h"
#include "hiddenstore/store_check.h"
#include "protection/password_access.h"
#include "transport/families.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace {

// Translates the internal enumeration into the numbers of the C API, so the two can be numbered
// independently. A new family needs a case here, or it is reported as 0.
int family_number(ufdk::ChipFamily family) {
  switch (family) {
    case ufdk::ChipFamily::TV7140AA:
      return UFDK_FAMILY_TV7140AA;
    case ufdk::ChipFamily::TV7140AB:
      return UFDK_FAMILY_TV7140AB;
    case ufdk::ChipFamily::TV7122:
      return UFDK_FAMILY_TV7122;
    case ufdk::ChipFamily::TV7126:
      return UFDK_FAMILY_TV7126;
    case ufdk::ChipFamily::TV7101:
      return UFDK_FAMILY_TV7101;
  }
  // Reached only by a value outside the cases above; the caller sees the same 0 as for a drive
  // that could not be opened.
  return 0;
}

// Flattens the walk into the caller's plain record. Problems and notes are passed only as counts;
// their texts travel separately through fill_report.
void fill_check(const ufdk::hiddenstore::StoreCheck& walked, UFDK_StoreCheck& check) {
  const auto& h = walked.header;
  // Cleared first, so that a field not assigned below reads as zero instead of keeping the
  // caller's old content.
  check = UFDK_StoreCheck{};
  check.Code = walked.code;
  check.Sound = walked.sound() ? 1 : 0;
  check.Files = static_cast<uint32_t>(walked.files.size());
  check.DirSectors = h.DirSectors;
  check.DataCapacity = h.DataCapacity;
  check.AllocatedSectors = h.AllocatedSectors;
  check.UsedSectors = h.UsedSectors;
  check.NextFreeSector = h.NextFreeSector;
  check.SlotsInUse = h.SlotsInUse;
  check.SlotLimit = h.slot_limit();
  check.Problems = static_cast<uint32_t>(walked.problems.size());
  check.Notes = static_cast<uint32_t>(walked.notes.size());
}

// Writes one line for each finding, problems before notes, so that a short buffer loses the notes
// first.
void fill_report(const ufdk::hiddenstore::StoreCheck& walked, char* report, uint32_t size) {
  // The report is optional. The size test also protects the subtraction below, where 0 - 1 would
  // wrap to a huge length.
  if (report == nullptr || size == 0) return;
  std::string text;
  for (const auto& p : walked.problems) text += "problem: " + p + "\n";
  for (const auto& n : walked.notes) text += "note: " + n + "\n";
  // One byte is kept for the terminator: with 25 characters of text and a size of 10, 9 characters
  // are copied and the terminator goes to index 9.
  const size_t n = std::min<size_t>(text.size(), size - 1);
  std::memcpy(report, text.data(), n);
  report[n] = '\0';
}

}  // namespace

extern "C" UFDK_API int UFDK_CALL UFDK_GetControllerFamily(char letter) {
  return ufdk::api::guarded(true, 0, [&] {
    ufdk::transport::DeviceHandle handle = ufdk::transport::OpenUsb(letter);
    if (!handle) return 0;
    const auto family = ufdk::family_of(ufdk::FWVersion());
    return family ? family_number(*family) : 0;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_GetPasswordTriesLeft(char letter, uint32_t* triesLeft,
                                                            uint32_t* wipesPrivateArea) {
  return ufdk::api::guarded(triesLeft != nullptr && wipesPrivateArea != nullptr, 0, [&] {
    ufdk::transport::DeviceHandle handle = ufdk::transport::OpenUsb(letter);
    if (!handle) return 0;
    const auto tries = ufdk::protection::TriesLeftOfShownLun(handle);
    if (!tries) return 0;
    *triesLeft = tries->count;
    *wipesPrivateArea = tries->wipesPrivateArea ? 1 : 0;
    return 1;
  });
}

extern "C" UFDK_API void UFDK_CALL UFDK_SetWriteProgressSink(UFDK_WriteProgressSink sink,
                                                             void* context) {
  ufdk::api::guarded_void(true, [&] { ufdk::SetWriteProgressSink(sink, context); });
}

extern "C" UFDK_API int UFDK_CALL UFDK_CheckHiddenStore(char letter, UFDK_StoreCheck* check,
                                                        char* report, uint32_t reportSize) {
  return ufdk::api::guarded(check != nullptr, 0, [&] {
    ufdk::transport::DeviceHandle handle =
        ufdk::transport::OpenUsbOrTrace(letter, "UFDK_CheckHiddenStore:");
    if (!handle) return 0;
    try {
      ufdk::hiddenstore::DeviceHiddenArea area(handle);
      const auto walked = ufdk::hiddenstore::CheckHiddenStore(area);
      fill_check(walked, *check);
      fill_report(walked, report, reportSize);
      return 1;
    } catch (...) {
      // A walk that cannot get its memory reports an unreadable store.
      *check = UFDK_StoreCheck{};
      check->Code = TARVEX_ERROR_READ_FAIL;
      fill_report({}, report, reportSize);  // an empty report, still terminated
      return 1;
    }
  });
}
