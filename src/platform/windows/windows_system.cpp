// Process-wide facilities on Windows: the named scan mutex, worker threads,
// posted window messages and local time.
#include <memory>
#include <string>

#include "platform/host.h"
#include "platform/message_queue.h"
#include "platform/windows/win32.h"

namespace ufdk::platform {
namespace {

constexpr const char* kScanMutexName = "TarvexUSBD";

// The process keeps one handle to the mutex from its first scan on, so that
// the object lives while the process does; each scan opens its own.
HANDLE scan_mutex_handle() {
  static const HANDLE handle = [] {
    HANDLE created = CreateMutexA(nullptr, TRUE, kScanMutexName);
    if (created != nullptr) ReleaseMutex(created);
    return created;
  }();
  return handle;
}

class MutexScanLock final : public ScanLock {
 public:
  explicit MutexScanLock(HANDLE mutex) : mutex_(mutex) {}
  ~MutexScanLock() override {
    if (mutex_ == nullptr) return;
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  MutexScanLock(const MutexScanLock&) = delete;
  MutexScanLock& operator=(const MutexScanLock&) = delete;

 private:
  HANDLE mutex_;
};

DWORD WINAPI run_job(LPVOID parameter) {
  std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(parameter));
  try {
    (*job)();
  } catch (...) {
    // A job reports through its messages; nothing may leave the thread.
  }
  return 0;
}

// Waits for the mutex; a lock holding nothing when there is none or the wait
// fails. WAIT_ABANDONED: its holder died, and the mutex is ours all the same.
std::unique_ptr<ScanLock> hold(HANDLE mutex) {
  if (mutex != nullptr) {
    const DWORD waited = WaitForSingleObject(mutex, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
      CloseHandle(mutex);
      mutex = nullptr;
    }
  }
  return std::make_unique<MutexScanLock>(mutex);
}

class WindowsSystem final : public System {
 public:
  std::unique_ptr<ScanLock> acquire_scan_lock() override {
    scan_mutex_handle();
    // Without the mutex the scan still runs, unserialised.
    return hold(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, kScanMutexName));
  }

  // A named mutex is held by its thread: other threads wait as other processes do.
  std::unique_ptr<ScanLock> acquire_named_lock(const std::string& name) override {
    return hold(CreateMutexA(nullptr, FALSE, name.c_str()));
  }

  bool start_detached_thread(std::function<void()> job) override {
    auto owned = std::make_unique<std::function<void()>>(std::move(job));
    HANDLE thread = CreateThread(nullptr, 0, &run_job, owned.get(), 0, nullptr);
    if (thread == nullptr) return false;
    owned.release();  // the thread owns the job now
    CloseHandle(thread);
    return true;
  }

  // A window handle, or a UFDK_MessageQueue where the caller keeps no window.
  // No window is no window here (PostMessage would take it as this thread).
  bool post_message(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    if (window == nullptr) return false;
    if (MessageQueue::post_to(window, message, wParam, lParam)) return true;
    // A destroyed queue's handle is no window: its posts are dropped.
    if (MessageQueue::is_queue_handle(window)) return false;
    return PostMessageA(static_cast<HWND>(window), message, static_cast<WPARAM>(wParam),
                        static_cast<LPARAM>(lParam)) != 0;
  }

  LocalTime local_time() override {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return {now.wYear,
            static_cast<uint8_t>(now.wMonth),
            static_cast<uint8_t>(now.wDay),
            static_cast<uint8_t>(now.wHour),
            static_cast<uint8_t>(now.wMinute),
            static_cast<uint8_t>(now.wSecond),
            now.wMilliseconds};
  }
};

}  // namespace

System& system() {
  static WindowsSystem instance;
  return instance;
}

}  // namespace ufdk::platform
