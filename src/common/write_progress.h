// Sectors written to a drive's areas, reported to a caller that shows
// progress of a long synchronous call (a format, a CD-ROM image). The sink is
// the calling thread's own: jobs on other threads report nothing to it.
#pragma once

#include <cstdint>

namespace ufdk {

using WriteProgressSink = void (*)(uint64_t sectorsWritten, void* context);

// While it lives, every area write on this thread adds to the count it
// passes to sink.
class WriteProgressScope {
 public:
  WriteProgressScope(WriteProgressSink sink, void* context);
  ~WriteProgressScope();
  WriteProgressScope(const WriteProgressScope&) = delete;
  WriteProgressScope& operator=(const WriteProgressScope&) = delete;
};

// Called by the area write command after each successful transfer.
void ReportSectorsWritten(uint32_t sectors);

}  // namespace ufdk
