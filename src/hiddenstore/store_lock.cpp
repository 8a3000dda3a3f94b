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

std::string lock_name_of(const std::string& driveKey) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%03llx",
                static_cast<unsigned long long>(name_hash(driveKey) % kLockNames));
  return std::string("TarvexUSBD-store-") + hex;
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
