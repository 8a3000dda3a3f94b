// Where the trace lines go.
#include "api/export_guard.h"
#include "common/trace.h"
#include "ufdk/ufdk.h"

extern "C" UFDK_API void UFDK_CALL UFDK_SetTraceHandler(UFDK_TraceHandler handler, void* context) {
  ufdk::api::guarded_void(true, [&] { ufdk::SetTraceHandler(handler, context); });
}
