// Process-wide facilities on Linux: the scan lock, worker threads, local time
// and message posting to a caller's message queue.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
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

// Where a lock's file lives: a directory only this user can write.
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

// The lock lives in a directory only this user can write, opened without
// following links, so another user cannot swap the file for a link. flock is
// released by the kernel when the holder dies.
//
// Each name's file stays open for the process's life: flock serialises the
// processes, a mutex per name the threads of this one (they share the
// descriptor, and with it the flock). A child after fork opens its own, and
// a file that was removed is opened anew, so every holder locks the file the
// path names.
struct LockName {
  std::mutex threads;
  std::string path;
  int fd = -1;
  uint64_t forks = 0;  // the fork count when fd was opened
};

std::atomic<uint64_t> forks_seen{0};

void count_fork_in_child() {
  forks_seen.fetch_add(1, std::memory_order_relaxed);
}

LockName& lock_name(const std::string& name) {
  static std::mutex names_mutex;
  static std::map<std::string, std::unique_ptr<LockName>> names;
  static const bool registered = ::pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
  (void)registered;
  const std::lock_guard<std::mutex> hold(names_mutex);
  auto& entry = names[name];
  if (!entry) entry = std::make_unique<LockName>();
  return *entry;
}

// Whether the kept file is still there: one a cleaner removed would lock
// nothing another process can see.
bool still_linked(const LockName& held) {
  struct stat st {};
  return ::fstat(held.fd, &st) == 0 && st.st_nlink > 0;
}

// Opens the name's file when it is not open in this process (or was opened
// before a fork); -1 without one.
int open_for(LockName& held, const std::string& name) {
  const uint64_t forks = forks_seen.load(std::memory_order_relaxed);
  if (held.fd >= 0 && held.forks == forks) return held.fd;
  if (held.fd >= 0) ::close(held.fd);  // the parent's: closing it leaves the parent's lock
  held.path = lock_path(name);
  held.fd = open_lock_file(held.path);
  held.forks = forks;
  return held.fd;
}

class FlockScanLock final : public ScanLock {
 public:
  explicit FlockScanLock(LockName& held) : held_(held), threads_(held.threads) {}
  ~FlockScanLock() override {
    if (held_.fd >= 0) ::flock(held_.fd, LOCK_UN);
  }
  FlockScanLock(const FlockScanLock&) = delete;
  FlockScanLock& operator=(const FlockScanLock&) = delete;

 private:
  LockName& held_;
  std::unique_lock<std::mutex> threads_;
};

class LinuxSystem final : public System {
 public:
  std::unique_ptr<ScanLock> acquire_scan_lock() override {
    return acquire_named_lock("TarvexUSBD");
  }

  std::unique_ptr<ScanLock> acquire_named_lock(const std::string& name) override {
    LockName& held = lock_name(name);
    auto lock = std::make_unique<FlockScanLock>(held);
    for (int attempt = 0; attempt < 8; ++attempt) {
      const int fd = open_for(held, name);
      // Without a lock file the work still runs, serialised in this process only.
      if (fd < 0) break;
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      if (still_linked(held)) break;
      // Removed while this process kept it: lock the file there now.
      ::flock(fd, LOCK_UN);
      ::close(held.fd);
      held.fd = -1;
    }
    return lock;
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
