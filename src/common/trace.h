// DbgTrace: every failure point passes one line here. Lines go to the handler
// set with UFDK_SetTraceHandler and nowhere otherwise.
#pragma once

#include "ufdk/ufdk.h"

namespace ufdk {

// UFDK_SetTraceHandler: routes the lines; returns once no call of the
// handler it replaced is under way.
void SetTraceHandler(UFDK_TraceHandler handler, void* context);

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void DbgTrace(const char* format, ...);

}  // namespace ufdk
