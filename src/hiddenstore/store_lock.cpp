#include "hiddenstore/store_lock.h"

#include <cstdint>
#include <cstdio>

#include "platform/drive_table.h"

namespace ufdk::hiddenstore {
namespace {

// Lock files stay behind (removing one that another process waits on would
// let two hold it), so identities share a bounded set of names: two drives
// that meet in one merely take turns.
constexpr uint64_t kLockNames = 1024;

// FNV-1a: a short, stable name for any identity.
uint64_t name_hash(const std::string& text) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (const char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001B3ull;
  }
  return hash;
}

}  // namespace

std::string store_lock_name(char letter) {
  char hex[17];
  std::snprintf(
      hex, sizeof hex, "%03llx",
      static_cast<unsigned long long>(name_hash(platform::drive_identity(letter)) % kLockNames));
  return std::string("TarvexUSBD-store-") + hex;
}

std::unique_ptr<platform::ScanLock> lock_drive_store(char letter) {
  return platform::system().acquire_named_lock(store_lock_name(letter));
}

}  // namespace ufdk::hiddenstore
