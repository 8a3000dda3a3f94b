// Store operations on one drive run one at a time: each read-modify-write of
// sector 0 and the directory assumes it is alone. The lock is named for the
// drive itself, not for the name that reached it, so threads of this process
// and other processes that reach the same drive (the same image file through
// any link, the same USB device through any node) wait for each other.
#pragma once

#include <memory>
#include <string>

#include "platform/host.h"

namespace ufdk::hiddenstore {

// The lock's name for the drive behind a letter (one of 1024; drives whose
// names meet wait for each other, which costs time, never data).
std::string store_lock_name(char letter);

// Blocks until the drive's store lock is held; released when destroyed.
std::unique_ptr<platform::ScanLock> lock_drive_store(char letter);

// The drive behind a letter, as the lock and the kept directory name it.
std::string store_drive_key(char letter);
std::unique_ptr<platform::ScanLock> lock_store_of(const std::string& driveKey);

}  // namespace ufdk::hiddenstore
