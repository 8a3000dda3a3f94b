// The hidden-area file store: creation, listing, sizes, and the three jobs.
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "api/caller_text.h"
#include "api/export_guard.h"
#include "common/result_codes.h"
#include "common/trace.h"
#include "hiddenstore/device_area.h"
#include "hiddenstore/hidden_jobs.h"
#include "hiddenstore/store_format.h"
#include "hiddenstore/store_operations.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace {

using ufdk::DbgTrace;
using ufdk::hiddenstore::DeviceHiddenArea;
using ufdk::hiddenstore::kJobStringBytes;
using ufdk::transport::DeviceHandle;

// Shares the return value of UFDK_GetFileSize with sector counts and error codes, so a caller must
// compare against it before using the result as a size.
constexpr uint32_t kDriveNotOpened = 0xFFFFFFFFu;
// A job's text field holds the name and its terminator.
constexpr size_t kLongestJobName = kJobStringBytes - 1;

// A work buffer that cannot be had ends the operation like a failed read;
// nothing is thrown across the C API.
template <typename Operation, typename Result = std::invoke_result_t<Operation>>
Result guarded(const Operation& operation, Result onFailure = TARVEX_ERROR_READ_FAIL) {
  // Catches everything, not just allocation failures, and turns it into onFailure. The operation's
  // own result passes through unchanged, so the caller cannot tell a thrown failure from a
  // returned code of the same value.
  try {
    return operation();
  } catch (...) {
    return onFailure;
  }
}

// A job that ran answers 1 when done; any other answer is a failure.
bool job_failed(uint32_t answer) {
  return answer != 1;
}

// The size query's own codes beside the shared ones.
ufdk::Result cause_of_size_code(int32_t code) {
  if (code == ufdk::hiddenstore::kSectorsHeaderUnreadable) return ufdk::Result::kIoError;
  if (code == ufdk::hiddenstore::kSectorsNoStore) return ufdk::Result::kNoStore;
  return ufdk::result_of_code(static_cast<uint32_t>(code));
}

}  // namespace

// Each handle closes when it leaves scope, on every path.

extern "C" UFDK_API int UFDK_CALL UFDK_InitHidden(uint32_t storeSectors, char letter) {
  return ufdk::api::guarded(true, 0, [&] {
    DeviceHandle handle = ufdk::transport::OpenUsb(letter);
    uint32_t code = 1;
    if (handle) {
      DeviceHiddenArea area(handle);
      code = guarded([&] { return ufdk::hiddenstore::InitHiddenStore(area, storeSectors); });
    }
    if (code != 0) {
      ufdk::note_failure(ufdk::result_of_code(code));
      DbgTrace("UFDK_InitHidden: Disk %c: could not be opened\n", letter);
      return 0;
    }
    return 1;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_GetDataList(uint8_t* buffer, uint32_t bufferSize,
                                                   char letter) {
  // No name copied (an empty store) is an answer, not a failure.
  return ufdk::api::guarded_query(buffer != nullptr || bufferSize == 0, 0, [&] {
    DeviceHandle handle = ufdk::transport::OpenUsb(letter);
    if (!handle) return 0;
    DeviceHiddenArea area(handle);
    const std::span<uint8_t> out(buffer, bufferSize);
    const uint32_t code = guarded([&] { return ufdk::hiddenstore::ListHiddenFiles(area, out); });
    if (code != ufdk::kNotFound) ufdk::note_failure(ufdk::result_of_code(code));
    return code == 0 ? 1 : 0;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_GetDataListWithSizes(uint8_t* names, uint32_t namesSize,
                                                            uint32_t* sizes, uint32_t sizesCount,
                                                            uint32_t* listed, uint32_t* stored,
                                                            char letter) {
  const bool valid = (names != nullptr || namesSize == 0) && (sizes != nullptr || sizesCount == 0);
  return ufdk::api::guarded(valid, 0, [&] {
    if (listed != nullptr) *listed = 0;
    if (stored != nullptr) *stored = 0;
    DeviceHandle handle = ufdk::transport::OpenUsb(letter);
    if (!handle) return 0;
    DeviceHiddenArea area(handle);
    ufdk::hiddenstore::ListedFiles out;
    const uint32_t code = guarded([&] {
      return ufdk::hiddenstore::ListHiddenFilesWithSizes(
          area, std::span<uint8_t>(names, namesSize), std::span<uint32_t>(sizes, sizesCount), out);
    });
    if (code != 0) {
      ufdk::note_failure(ufdk::result_of_code(code));
      return 0;
    }
    if (listed != nullptr) *listed = out.listed;
    if (stored != nullptr) *stored = out.stored;
    return 1;
  });
}

extern "C" UFDK_API uint32_t UFDK_CALL UFDK_GetFileSize(const char* name, uint32_t, char letter) {
  return ufdk::api::guard_export(true, kDriveNotOpened, ufdk::api::cause_noted, [&] {
    DeviceHandle handle = ufdk::transport::OpenUsbOrTrace(letter, "UFDK_GetFileSize:");
    if (!handle) return kDriveNotOpened;
    DeviceHiddenArea area(handle);
    uint32_t sectors = 0;
    // Read no further than the longest name a job can store: the caller's text
    // may lack its terminator.
    const std::string_view text =
        name == nullptr ? std::string_view() : ufdk::api::caller_text(name, kLongestJobName);
    if (name == nullptr) ufdk::note_failure(ufdk::Result::kBadArgument);
    if (text.size() > kLongestJobName) ufdk::note_failure(ufdk::Result::kNameTooLong);
    const int32_t code =
        name == nullptr || text.size() > kLongestJobName
            ? static_cast<int32_t>(TARVEX_ERROR_NOT_FOUND)
            : guarded([&] { return ufdk::hiddenstore::GetHiddenFileSectors(area, text, sectors); },
                      ufdk::hiddenstore::kSectorsHeaderUnreadable);
    handle.close();
    if (code != 0) {
      ufdk::note_failure(cause_of_size_code(code));
      DbgTrace("UFDK_GetFileSize: the file \"%.*s\" is not applicabled!",
               static_cast<int>(text.size()), text.data());
      return static_cast<uint32_t>(code);
    }
    return sectors;
  });
}

extern "C" UFDK_API uint32_t UFDK_CALL UFDK_WriteDataToHidden(const char* sourcePath,
                                                              const char* name, uint32_t wait,
                                                              char letter, UFDK_Window window) {
  return ufdk::api::guard_export(true, 0u, job_failed, [&] {
    return ufdk::hiddenstore::LaunchWriteJob(sourcePath, name, wait, letter, window);
  });
}

extern "C" UFDK_API uint32_t UFDK_CALL UFDK_ReadDataFromHidden(const char* targetPath,
                                                               const char* name, uint32_t wait,
                                                               char letter, UFDK_Window window) {
  return ufdk::api::guard_export(true, 0u, job_failed, [&] {
    return ufdk::hiddenstore::LaunchReadJob(targetPath, name, wait, letter, window);
  });
}

extern "C" UFDK_API uint32_t UFDK_CALL UFDK_DeleteDataInHidden(const char* name, uint32_t wait,
                                                               char letter, UFDK_Window window) {
  return ufdk::api::guard_export(true, 0u, job_failed, [&] {
    return ufdk::hiddenstore::LaunchDeleteJob(name, wait, letter, window);
  });
}
