// Process-wide facilities on Linux: the scan lock, worker threads, local time
// and message posting to a caller's message queue.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "platform/host.h"
#include "platform/message_queue.h"

namespace ufdk::platform {
namespace {

// A directory only this user can reach: owned by the user, no access for
// group or others, and not a link.
bool private_directory(const std::string& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 0077) == 0;
}

// The lock lives in a directory only this user can write, opened without
// following links, so another user cannot swap the file for a link. flock is
// released by the kernel when the holder dies.
std::string lock_path(const std::string& name) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime && *runtime == '/' && private_directory(runtime))
    return std::string(runtime) + "/" + name + ".lock";
  const std::string dir = "/tmp/ufdk-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  if (!private_directory(dir)) return {};
  return dir + "/" + name + ".lock";
}

// Opens the lock file; -1 unless it is a regular file of this user.
int open_lock_file(const std::string& path) {
  if (path.empty()) return -1;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class FlockScanLock final : public ScanLock {
 public:
  explicit FlockScanLock(int fd) : fd_(fd) {}
  ~FlockScanLock() override {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  FlockScanLock(const FlockScanLock&) = delete;
  FlockScanLock& operator=(const FlockScanLock&) = delete;

 private:
  int fd_;
};

class LinuxSystem final : public System {
 public:
  std::unique_ptr<ScanLock> acquire_scan_lock() override {
    return acquire_named_lock("TarvexUSBD");
  }

  // Each acquisition opens the file anew: flock then serialises threads of
  // this process as well as other processes.
  std::unique_ptr<ScanLock> acquire_named_lock(const std::string& name) override {
    const int fd = open_lock_file(lock_path(name));
    if (fd >= 0) {
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    // Without a lock file the work still runs, unserialised.
    return std::make_unique<FlockScanLock>(fd);
  }

  bool start_detached_thread(std::function<void()> job) override {
    try {
      std::thread(std::move(job)).detach();
      return true;
    } catch (...) {
      return false;
    }
  }

  // The window is a UFDK_MessageQueue created by the caller.
  bool post_message(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    return MessageQueue::post_to(window, message, wParam, lParam);
  }

  LocalTime local_time() override {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    return {static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint8_t>(local.tm_mon + 1),
            static_cast<uint8_t>(local.tm_mday),         static_cast<uint8_t>(local.tm_hour),
            static_cast<uint8_t>(local.tm_min),          static_cast<uint8_t>(local.tm_sec),
            static_cast<uint16_t>(now.tv_nsec / 1000000)};
  }
};

}  // namespace

System& system() {
  static LinuxSystem instance;
  return instance;
}

}  // namespace ufdk::platform
