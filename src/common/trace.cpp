#include "common/trace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "ufdk/ufdk.h"

namespace ufdk {
namespace {

struct TraceRoute {
  UFDK_TraceHandler handler = nullptr;
  void* context = nullptr;
};

std::mutex& route_mutex() {
  static std::mutex m;
  return m;
}
TraceRoute& route() {
  static TraceRoute r;
  return r;
}

}  // namespace

void DbgTrace(const char* format, ...) {
  TraceRoute current;
  {
    std::lock_guard lock(route_mutex());
    current = route();
  }
  if (current.handler == nullptr) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  current.handler(line, current.context);
}

}  // namespace ufdk

extern "C" UFDK_API void UFDK_CALL UFDK_SetTraceHandler(UFDK_TraceHandler handler, void* context) {
  std::lock_guard lock(ufdk::route_mutex());
  ufdk::route() = {handler, context};
}
