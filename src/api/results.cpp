// The thread's last result and the words for every code.
#include <array>

#include "api/export_guard.h"
#include "ufdk/ufdk.h"

namespace {

struct ResultWords {
  const char* name;
  const char* sentence;
};

// Indexed by code; every code keeps its place in every release.
constexpr std::array<ResultWords, UFDK_RESULT_FAILED + 1> kWords = {{
    {"UFDK_RESULT_OK", "The call succeeded."},
    {"UFDK_RESULT_NO_DRIVE", "No drive is attached at this letter."},
    {"UFDK_RESULT_NOT_SUPPORTED_DRIVE",
     "The file or device is no drive image or has no supported controller."},
    {"UFDK_RESULT_NO_PASSWORD", "No password is set for this area."},
    {"UFDK_RESULT_WRONG_PASSWORD", "The password is wrong."},
    {"UFDK_RESULT_RETRY_LIMIT",
     "The last allowed wrong password was given: the hidden area was wiped, and the private "
     "area where its data is not enciphered."},
    {"UFDK_RESULT_WRITE_PROTECTED", "The drive is write protected."},
    {"UFDK_RESULT_TOO_SMALL", "The drive or the area is too small for the request."},
    {"UFDK_RESULT_STORE_FULL", "The hidden store has no room for the file."},
    {"UFDK_RESULT_FILE_NOT_FOUND", "No such file."},
    {"UFDK_RESULT_NAME_TOO_LONG", "The name or path is too long."},
    {"UFDK_RESULT_BAD_ARGUMENT", "An argument is missing or not valid."},
    {"UFDK_RESULT_IO_ERROR", "The device did not answer or refused a command."},
    {"UFDK_RESULT_BUSY", "Another user holds the drive."},
    {"UFDK_RESULT_CANCELLED", "The call was cancelled."},
    {"UFDK_RESULT_NOT_SUPPORTED", "This drive's family or configuration does not support it."},
    {"UFDK_RESULT_NO_STORE", "The hidden area holds no file store."},
    {"UFDK_RESULT_STORE_UNSOUND", "The hidden store is damaged."},
    {"UFDK_RESULT_PASSWORD_TOO_LONG", "The password or hint is longer than the drive keeps."},
    {"UFDK_RESULT_WRONG_AREA_SHOWN",
     "The drive does not show the area this needs: log in or log out first."},
    {"UFDK_RESULT_HOST_FILE_ERROR", "A file on the host could not be opened, read or written."},
    {"UFDK_RESULT_NO_MEMORY", "The library could not get the memory it needs."},
    {"UFDK_RESULT_ACCESS_DENIED", "Access to the device is denied."},
    {"UFDK_RESULT_LETTER_IN_USE", "The letter already shows a drive."},
    {"UFDK_RESULT_TIMED_OUT", "Nothing arrived in time."},
    {"UFDK_RESULT_FAILED", "The call failed for a reason the library cannot tell."},
}};

thread_local ufdk::Result last = ufdk::Result::kOk;

}  // namespace

namespace ufdk::api {

void record_result(Result result) {
  last = result;
}

Result recorded_result() {
  return last;
}

}  // namespace ufdk::api

// These three report on the last result and leave it as it is.

extern "C" UFDK_API uint32_t UFDK_CALL UFDK_GetLastResult(void) {
  return static_cast<uint32_t>(last);
}

extern "C" UFDK_API const char* UFDK_CALL UFDK_DescribeResult(uint32_t code) {
  return code < kWords.size() ? kWords[code].sentence : "unknown result";
}

extern "C" UFDK_API const char* UFDK_CALL UFDK_ResultName(uint32_t code) {
  return code < kWords.size() ? kWords[code].name : "UFDK_RESULT_UNKNOWN";
}
