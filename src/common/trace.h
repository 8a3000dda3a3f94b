// DbgTrace: every failure point passes one line here. Lines go to the handler
// set with UFDK_SetTraceHandler and nowhere otherwise.
#pragma once

namespace ufdk {

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void DbgTrace(const char* format, ...);

}  // namespace ufdk
