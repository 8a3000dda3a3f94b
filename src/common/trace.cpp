#include "common/trace.h"

#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "ufdk/ufdk.h"

namespace ufdk {
namespace {

struct TraceRoute {
  UFDK_TraceHandler handler = nullptr;
  void* context = nullptr;
};

// The route and the calls under way. A new route waits for every call that
// took the old one, so the caller may free the old handler's context at once.
struct TraceState {
  std::mutex mutex;
  std::condition_variable finished;
  TraceRoute route;
  uint64_t generation = 0;
  size_t current = 0;  // calls under way with the route of this generation
  size_t stale = 0;    // calls under way with an earlier route
  size_t setting = 0;  // calls whose handler is itself setting a route, waiting here
};

TraceState& state() {
  static TraceState s;
  return s;
}

// Calls of this thread under way: a handler that sets a new route does not
// wait for its own call.
thread_local size_t callsOnThisThread = 0;

}  // namespace

void DbgTrace(const char* format, ...) {
  auto& s = state();
  TraceRoute taken;
  uint64_t generation = 0;
  {
    std::lock_guard lock(s.mutex);
    if (s.route.handler == nullptr) return;
    taken = s.route;
    generation = s.generation;
    ++s.current;
  }
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  ++callsOnThisThread;
  taken.handler(line, taken.context);
  --callsOnThisThread;
  {
    std::lock_guard lock(s.mutex);
    --(generation == s.generation ? s.current : s.stale);
  }
  s.finished.notify_all();
}

void SetTraceHandler(UFDK_TraceHandler handler, void* context) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.route = {handler, context};
  ++s.generation;
  s.stale += s.current;
  s.current = 0;
  // Calls whose handlers wait here cannot finish first: two handlers setting
  // routes at once would wait for each other.
  s.setting += callsOnThisThread;
  s.finished.notify_all();
  s.finished.wait(lock, [&] { return s.stale <= s.setting; });
  s.setting -= callsOnThisThread;
}

}  // namespace ufdk
