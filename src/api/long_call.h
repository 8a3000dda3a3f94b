// A long export (a format, a CD-ROM image) on the drive behind a letter:
// while it runs, UFDK_CancelCall with any letter of that drive asks it to end
// at its next safe point.
#pragma once

#include "common/call_cancel.h"
#include "platform/drive_table.h"

namespace ufdk::api {

class LongCall : public CancellableCall {
 public:
  explicit LongCall(char letter) : CancellableCall(platform::drive_identity(letter)) {}
};

}  // namespace ufdk::api
