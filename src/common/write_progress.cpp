/*
 * Keeps a running sector total per thread and passes it to the sink the latest scope installed.
 */
#include "common/write_progress.h"

namespace ufdk {
namespace {

struct ProgressState {
  WriteProgressSink sink = nullptr;
  void* context = nullptr;
  uint64_t written = 0;
};

thread_local ProgressState t_progress;

}  // namespace

WriteProgressScope::WriteProgressScope(WriteProgressSink sink, void* context) {
  t_progress = {sink, context, 0};
}

WriteProgressScope::~WriteProgressScope() {
  // The sink is cleared, not restored, so an inner scope also ends reporting for an outer one.
  t_progress = {};
}

void ReportSectorsWritten(uint32_t sectors) {
  if (t_progress.sink == nullptr) return;
  t_progress.written += sectors;
  t_progress.sink(t_progress.written, t_progress.context);
}

}  // namespace ufdk
