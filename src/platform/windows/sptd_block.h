// The request block handed to IOCTL_SCSI_PASS_THROUGH_DIRECT: the platform's
// own direct pass-through structure followed by room for sense data. On 32-bit
// Windows it is the 80-byte block of transport/sptd_request.h, field for field.
#pragma once

#include "platform/pass_through.h"
#include "platform/windows/win32.h"

namespace ufdk::platform::windows {

struct SptdBlock {
  SCSI_PASS_THROUGH_DIRECT sptd;
  ULONG filler;  // keeps the sense area where the 32-bit layout has it
  UCHAR sense[32];
};

// Zero-filled block for one request: the constant fields, the direction, the
// caller's buffer and its length, the timeout and the CDB.
SptdBlock build_sptd_block(const platform::PassThroughRequest& request);

}  // namespace ufdk::platform::windows
