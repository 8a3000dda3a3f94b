#include "hiddenstore/store_lock.h"

#include <cstdint>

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

std::string lock_name_of(const std::string& driveKey) {
  // Three hex digits, as "%03llx" gives them: every put takes the lock.
  const uint64_t n = name_hash(driveKey) % kLockNames;
  constexpr char kHex[] = "0123456789abcdef";
  std::string name = "TarvexUSBD-store-000";
  for (size_t k = 0; k < 3; ++k) name[name.size() - 1 - k] = kHex[(n >> (4 * k)) & 0xF];
  return name;
}

}  // namespace

std::string store_drive_key(char letter) {
  return platform::drive_identity(letter);
}

std::string store_lock_name(char letter) {
  return lock_name_of(store_drive_key(letter));
}

std::unique_ptr<platform::ScanLock> lock_store_of(const std::string& driveKey) {
  return platform::system().acquire_named_lock(lock_name_of(driveKey));
}

std::unique_ptr<platform::ScanLock> lock_drive_store(char letter) {
  return lock_store_of(store_drive_key(letter));
}

}  // namespace ufdk::hiddenstore
