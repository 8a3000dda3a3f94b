#include "hiddenstore/store_cache.h"

#include <map>
#include <mutex>

namespace ufdk::hiddenstore {
namespace {

// Drives a process works with at once are few; a long-running caller that
// meets many keeps only the last ones.
constexpr size_t kDrivesKept = 32;

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}

// A drive's place stays while its state is out, so a put costs no node.
std::map<std::string, std::optional<CachedDirectory>>& cache() {
  static std::map<std::string, std::optional<CachedDirectory>> c;
  return c;
}

}  // namespace

uint32_t tail_first_sector(uint32_t slotsInUse) {
  return slotsInUse / kSlotsPerSector;
}

std::optional<CachedDirectory> take_directory(const std::string& drive) {
  if (drive.empty()) return std::nullopt;
  const std::lock_guard<std::mutex> hold(cache_mutex());
  const auto found = cache().find(drive);
  if (found == cache().end()) return std::nullopt;
  std::optional<CachedDirectory> state = std::move(found->second);
  found->second.reset();
  return state;
}

void keep_directory(const std::string& drive, CachedDirectory state) {
  if (drive.empty()) return;
  const std::lock_guard<std::mutex> hold(cache_mutex());
  const auto found = cache().find(drive);
  if (found != cache().end()) {
    found->second = std::move(state);
    return;
  }
  if (cache().size() >= kDrivesKept) cache().erase(cache().begin());
  cache().emplace(drive, std::move(state));
}

}  // namespace ufdk::hiddenstore
