// Disk scan, related letters and safe removal.
#include <cstring>
#include <vector>

#include "api/export_guard.h"
#include "discovery/related_letters.h"
#include "discovery/safe_removal.h"
#include "discovery/scan.h"
#include "platform/host.h"
#include "ufdk/ufdk.h"

namespace {

using ufdk::discovery::DiskInfo;
using ufdk::discovery::kScanRecordCount;

// Only the bytes the scan wrote reach the caller's record.
void copy_found_record(const DiskInfo& found, DiskInfo& out) {
  // The length search stops one byte short of the field, and the added one takes in the
  // terminator, so a copy never passes the end of the field. A text of 3 characters copies 4
  // bytes, and whatever the caller's record held behind them stays as it was.
  std::memcpy(out.Path, found.Path, strnlen(found.Path, sizeof found.Path - 1) + 1);
  std::memcpy(out.Serial, found.Serial, strnlen(found.Serial, sizeof found.Serial - 1) + 1);
  out.DiskKind = found.DiskKind;
  out.LunIndex = found.LunIndex;
}

// Runs a whole new scan for each call and packs the letters whose kind passes the predicate from
// index 0. No terminator is written, so the caller has to go by the returned count and bring room
// for each match.
template <typename Wanted>
uint32_t store_letters_of_kind(char* letters, Wanted wanted) {
  std::vector<DiskInfo> records(kScanRecordCount);
  const uint32_t found = ufdk::discovery::ScanDisks(records, nullptr);
  uint32_t stored = 0;
  for (uint32_t i = 0; i < found; ++i)
    if (wanted(records[i].DiskKind)) letters[stored++] = ufdk::discovery::record_letter(records[i]);
  return stored;
}

}  // namespace

extern "C" UFDK_API uint32_t UFDK_CALL UFDK_ScanSupportedDisk(UFDK_DiskInfo* records,
                                                              int32_t* reserved) {
  return ufdk::api::guarded_count(records != nullptr, 0u, [&] {
    std::vector<DiskInfo> found(kScanRecordCount);
    const uint32_t count = ufdk::discovery::ScanDisks(found, reserved);
    for (uint32_t i = 0; i < count; ++i) copy_found_record(found[i], records[i]);
    return count;
  });
}

extern "C" UFDK_API uint32_t UFDK_CALL UFDK_GetCDROMLetter(char* letters) {
  return ufdk::api::guarded_count(letters != nullptr, 0u, [&] {
    return store_letters_of_kind(
        letters, [](uint8_t kind) { return kind == ufdk::discovery::kDiskKindCdrom; });
  });
}

extern "C" UFDK_API uint32_t UFDK_CALL UFDK_GetRemovalLetter(char* letters) {
  return ufdk::api::guarded_count(letters != nullptr, 0u, [&] {
    return store_letters_of_kind(letters, [](uint8_t kind) {
      return kind == ufdk::discovery::kDiskKindRemovable ||
             kind == ufdk::discovery::kDiskKindRemovableProtected;
    });
  });
}

extern "C" UFDK_API char UFDK_CALL UFDK_GetRelatedLetter(char letter) {
  return ufdk::api::guarded(true, char{0},
                            [&] { return ufdk::discovery::GetRelatedLetter(letter); });
}

extern "C" UFDK_API int UFDK_CALL UFDK_CheckRemovalArrival(char letter) {
  return ufdk::api::guarded_query(true, 0, [&] {
    // The related letter comes back as given when there is none: compared in
    // one case, a lower-case letter alone does not count as arrived.
    const char related = ufdk::discovery::GetRelatedLetter(letter);
    const auto given = ufdk::platform::normalize_letter(letter);
    return related != 0 && given && ufdk::platform::normalize_letter(related) != given ? 1 : 0;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_DoSafeRemove(char letter) {
  return ufdk::api::guarded(true, 0,
                            [&] { return ufdk::discovery::SafeRemove(letter) == 1 ? 1 : 0; });
}
