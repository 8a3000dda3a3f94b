// Why an operation failed, noted where that is decided: the export's entry
// guard reads it and makes it the thread's last result. The first thing that
// goes wrong in a call is its cause; what follows from it is not.
#pragma once

#include <cstdint>

#include "ufdk/ufdk.h"

namespace ufdk {

enum class Result : uint32_t {
  kOk = UFDK_RESULT_OK,
  kNoDrive = UFDK_RESULT_NO_DRIVE,
  kNotSupportedDrive = UFDK_RESULT_NOT_SUPPORTED_DRIVE,
  kNoPassword = UFDK_RESULT_NO_PASSWORD,
  kWrongPassword = UFDK_RESULT_WRONG_PASSWORD,
  kRetryLimit = UFDK_RESULT_RETRY_LIMIT,
  kWriteProtected = UFDK_RESULT_WRITE_PROTECTED,
  kTooSmall = UFDK_RESULT_TOO_SMALL,
  kStoreFull = UFDK_RESULT_STORE_FULL,
  kFileNotFound = UFDK_RESULT_FILE_NOT_FOUND,
  kNameTooLong = UFDK_RESULT_NAME_TOO_LONG,
  kBadArgument = UFDK_RESULT_BAD_ARGUMENT,
  kIoError = UFDK_RESULT_IO_ERROR,
  kBusy = UFDK_RESULT_BUSY,
  kCancelled = UFDK_RESULT_CANCELLED,
  kNotSupported = UFDK_RESULT_NOT_SUPPORTED,
  kNoStore = UFDK_RESULT_NO_STORE,
  kStoreUnsound = UFDK_RESULT_STORE_UNSOUND,
  kPasswordTooLong = UFDK_RESULT_PASSWORD_TOO_LONG,
  kWrongAreaShown = UFDK_RESULT_WRONG_AREA_SHOWN,
  kHostFileError = UFDK_RESULT_HOST_FILE_ERROR,
  kNoMemory = UFDK_RESULT_NO_MEMORY,
  kAccessDenied = UFDK_RESULT_ACCESS_DENIED,
  kLetterInUse = UFDK_RESULT_LETTER_IN_USE,
  kTimedOut = UFDK_RESULT_TIMED_OUT,
  kFailed = UFDK_RESULT_FAILED,
};

// Notes the cause of a failure on this thread, unless one is noted already.
void note_failure(Result cause);
// Starts a call afresh: nothing noted.
void clear_failure();
// The cause noted since clear_failure(); kOk when none was.
Result noted_failure();

// The shared numbering of result codes (result_codes.h) onto the causes, for
// the places that learn a failure only as a code.
Result result_of_code(uint32_t code);

}  // namespace ufdk
