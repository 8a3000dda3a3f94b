/*
 * Holds one failure cause per thread, kept from the first note until it is cleared, and folds the
 * numeric result codes into those causes.
 */
#include "common/failure_cause.h"

#include "common/result_codes.h"

namespace ufdk {
namespace {
thread_local Result noted = Result::kOk;
}  // namespace

void note_failure(Result cause) {
  // After kIoError, a later kCancelled changes nothing; noting kOk never clears a cause.
  if (noted == Result::kOk) noted = cause;
}

void clear_failure() {
  noted = Result::kOk;
}

Result noted_failure() {
  return noted;
}

Result result_of_code(uint32_t code) {
  switch (code) {
    // The unscoped names are ResultCode values, the scoped ones causes.
    case kOk:
      return Result::kOk;
    case kUnknownChip:
      return Result::kNotSupportedDrive;
    case kUBlockRead:
    case kUBlockWrite:
    case kReadFail:
    case kWriteFail:
    case kReadHeader:
    case kFormatMbr:
    case kFormatPbr:
    case kFormatFat:
    case kCapacityCommand:
    case kRearrange:
      return Result::kIoError;
    case kInsufficientResource:
      return Result::kNoMemory;
    case kLayoutTooLarge:
      return Result::kTooSmall;
    case kLayoutHiddenWithoutStamp:
    case kLayoutSecondHidden:
    case kLayoutSecondCdrom:
    case kLayoutTooManyDataEntries:
    case kLayoutEqualParts:
      return Result::kBadArgument;
    case kNotFound:
      return Result::kFileNotFound;
    case kOpenFile:
      return Result::kHostFileError;
    case kNoCdrom:
    case kLayoutCdromNotServed:
      return Result::kNotSupported;
    case kNoStore:
      return Result::kNoStore;
    case kNoSpace:
      return Result::kStoreFull;
    case kCallCancelled:
      return Result::kCancelled;
    // Codes without a case end here, such as kLayoutAreaUnformattable (30), so a new code reads as
    // kFailed until it is given one.
    default:
      return Result::kFailed;
  }
}

}  // namespace ufdk
