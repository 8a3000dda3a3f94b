// Store lookup of the last of 500 files with 100-byte names, against a lookup
// in a store of one file, both on in-memory hidden areas. The two are timed
// alternately within one benchmark run and their ratio is reported.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "hiddenstore/memory_area.h"
#include "hiddenstore/store_format.h"
#include "hiddenstore/store_operations.h"

namespace {

using ufdk::hiddenstore::FindHiddenEntry;
using ufdk::hiddenstore::HiddenStoreHeader;
using ufdk::hiddenstore::testing::MemoryArea;
using ufdk::hiddenstore::testing::MemorySource;

std::string name_of(int k) {
  return std::to_string(1000000 + k) + std::string(93, 'n');
}

struct Store {
  MemoryArea area{4096};
  HiddenStoreHeader header;
  std::string last;
  explicit Store(int files) {
    ufdk::hiddenstore::InitHiddenStore(area, 0);
    for (int k = 0; k < files; ++k) {
      last = name_of(k);
      ufdk::hiddenstore::WriteDatatoHidden(
          area, [] { return std::make_unique<MemorySource>(std::vector<uint8_t>{1}); }, last,
          nullptr);
    }
    ufdk::hiddenstore::OpenHiddenStore(area, header);
  }
  double seconds(int lookups) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < lookups; ++i) {
      area.requests.clear();
      benchmark::DoNotOptimize(FindHiddenEntry(area, header, last));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

void StoreLookup500Over1(benchmark::State& state) {
  Store many(500), one(1);
  double manySeconds = 0, oneSeconds = 0;
  for (auto _ : state) {
    manySeconds += many.seconds(50);
    oneSeconds += one.seconds(50);
  }
  state.counters["ratio"] = oneSeconds > 0 ? manySeconds / oneSeconds : 0;
}
BENCHMARK(StoreLookup500Over1)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
