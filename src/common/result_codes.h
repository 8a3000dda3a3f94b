// The one numbering of results shared by every operation below the exports:
// 0 is success, anything else names the failure.
#pragma once

#include <cstdint>

namespace ufdk {

enum ResultCode : uint32_t {
  kOk = 0,
  kUnknownChip = 3,            // TARVEX_ERROR_UNKNOWN_CHIP
  kUBlockRead = 10,            // TARVEX_ERROR_UBLOCK_READ
  kInsufficientResource = 22,  // TARVEX_ERROR_INSUFFICIENT_RESOURCE
  kLayoutTooLarge = 23,
  kUBlockWrite = 24,  // TARVEX_ERROR_UBLOCK_WRITE
  kLayoutHiddenWithoutStamp = 25,
  kLayoutSecondHidden = 26,
  kLayoutSecondCdrom = 27,
  kLayoutTooManyDataEntries = 28,  // more data entries than the block has LUN records for
  kLayoutEqualParts = 29,          // TV7140AA: public and private areas of one size
  kLayoutAreaUnformattable = 30,   // a new data area no sound volume fits
  kReadFail = 33,                  // TARVEX_ERROR_READ_FAIL
  kWriteFail = 34,                 // TARVEX_ERROR_WRITE_FAIL
  kNotFound = 36,                  // TARVEX_ERROR_NOT_FOUND
  kFormatMbr = 38,
  kFormatPbr = 39,
  kFormatFat = 40,
  kCapacityCommand = 41,
  kOpenFile = 43,                      // TARVEX_ERROR_OPEN_FILE
  kNoCdrom = 60,                       // TARVEX_ERROR_NO_CDROM
  kReadHeader = 62,                    // TARVEX_ERROR_READ_HEADER
  kNoStore = 63,                       // TARVEX_ERROR_NO_STORE
  kNoSpace = 64,                       // TARVEX_ERROR_NO_SPACE
  kRearrange = 65,                     // TARVEX_ERROR_REARRANGE
  kCallCancelled = 66,                 // asked to end at a safe point (call_cancel.h)
  kLayoutCdromNotServed = 0xFFFFFFFF,  // a CD-ROM entry on a family without LUN records
};

}  // namespace ufdk
