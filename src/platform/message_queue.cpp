#include "platform/message_queue.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>

#if defined(__linux__)
#include <sys/eventfd.h>
#include <unistd.h>
#elif !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace ufdk::platform {
namespace {

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Shared ownership lets a call that found a queue finish with it while
// another thread destroys it.
std::unordered_map<uintptr_t, std::shared_ptr<MessageQueue>>& registry() {
  static std::unordered_map<uintptr_t, std::shared_ptr<MessageQueue>> queues;
  return queues;
}

// Handles are odd serial numbers; on 64-bit builds they carry a tag in the
// top bits, where no user-space address and no (sign-extended 32-bit) window
// handle lies.
constexpr bool kWideHandles = sizeof(uintptr_t) == 8;
constexpr uint64_t kTagBits = 0x5546;
constexpr uintptr_t kHandleTag = kWideHandles ? static_cast<uintptr_t>(kTagBits << 48) : 0;
constexpr uintptr_t kLastSerial = kWideHandles ? (uintptr_t{1} << 46) - 1 : UINTPTR_MAX >> 1;
uintptr_t spent_serials = 0;  // under the registry's lock

uintptr_t handle_value(uintptr_t serial) {
  return kHandleTag | (serial << 1) | 1;
}
uintptr_t key_of(const void* handle) {
  return reinterpret_cast<uintptr_t>(handle);
}

}  // namespace

MessageQueue::MessageQueue() {
#if defined(__linux__)
  // A semaphore eventfd counts the waiting messages: readable while it is not 0.
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
#elif !defined(_WIN32)
  // One byte in the pipe stands for one waiting message. When pipe() fails both descriptors stay
  // -1, and the queue still works through its condition variable.
  int ends[2];
  if (::pipe(ends) == 0) {
    for (int end : ends) {
      ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
      ::fcntl(end, F_SETFD, FD_CLOEXEC);
    }
    fd_ = ends[0];
    writeFd_ = ends[1];
  }
#endif
}

MessageQueue::~MessageQueue() {
#if !defined(_WIN32)
  if (fd_ >= 0) ::close(fd_);
  if (writeFd_ >= 0) ::close(writeFd_);
#endif
}

void* MessageQueue::create() {
  try {
    std::shared_ptr<MessageQueue> queue(new MessageQueue(), [](MessageQueue* q) { delete q; });
    std::lock_guard lock(registry_mutex());
    if (spent_serials == kLastSerial) return nullptr;
    const uintptr_t handle = handle_value(spent_serials + 1);
    registry().emplace(handle, std::move(queue));
    ++spent_serials;
    return reinterpret_cast<void*>(handle);
  } catch (...) {
    return nullptr;
  }
}

bool MessageQueue::is_queue_handle(const void* handle) {
  const uint64_t value = key_of(handle);
  return kWideHandles && (value >> 48) == kTagBits && (value & 1) != 0;
}

std::shared_ptr<MessageQueue> MessageQueue::find(const void* handle) {
  if (handle == nullptr) return nullptr;
  std::lock_guard lock(registry_mutex());
  const auto found = registry().find(key_of(handle));
  return found == registry().end() ? nullptr : found->second;
}

void MessageQueue::destroy(const void* handle) {
  std::shared_ptr<MessageQueue> owned;
  {
    std::lock_guard lock(registry_mutex());
    const auto found = registry().find(key_of(handle));
    if (found == registry().end()) return;
    owned = std::move(found->second);
    registry().erase(found);
  }
  owned->close();
}

bool MessageQueue::post_to(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  const auto queue = find(window);
  if (queue == nullptr) return false;
  try {
    queue->post({message, wParam, lParam});
  } catch (...) {
    return false;
  }
  return true;
}

bool MessageQueue::take_from(const void* handle, QueuedMessage& out, int timeoutMs) {
  const auto queue = find(handle);
  return queue != nullptr && queue->take(out, timeoutMs);
}

int MessageQueue::fd_of(const void* handle) {
  const auto queue = find(handle);
  return queue == nullptr ? -1 : queue->fd_;
}

void MessageQueue::close() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a taker cannot miss it between testing its condition and going
    // to sleep.
    closed_ = true;
  }
  posted_.notify_all();
}

void MessageQueue::post(const QueuedMessage& message) {
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    // Must happen before the unlock: otherwise a taker could remove the message, find no count to
    // read, and leave a later count with no message behind it.
    signal_posted();
  }
  posted_.notify_one();
}

bool MessageQueue::take(QueuedMessage& out, int timeoutMs) {
  std::unique_lock lock(mutex_);
  const auto ready = [this] { return closed_ || !messages_.empty(); };
  if (timeoutMs < 0) {
    posted_.wait(lock, ready);
  } else if (!posted_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return false;
  }
  // Closing wins over messages still queued; they are not delivered.
  if (closed_) return false;
  out = messages_.front();
  messages_.pop_front();
  signal_taken();
  return true;
}

// The descriptor's count follows the queue's length under the queue's lock.
void MessageQueue::signal_posted() {
#if defined(__linux__)
  if (fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
  }
#elif !defined(_WIN32)
  if (writeFd_ >= 0) {
    const char one = 1;
    [[maybe_unused]] const auto written = ::write(writeFd_, &one, 1);
  }
#endif
}

void MessageQueue::signal_taken() {
#if defined(__linux__)
  if (fd_ >= 0) {
    uint64_t value = 0;
    // In semaphore mode a read takes 1, not the whole count: after three posts and one take the
    // count is 2 and the descriptor stays readable.
    [[maybe_unused]] const auto got = ::read(fd_, &value, sizeof value);
  }
#elif !defined(_WIN32)
  if (fd_ >= 0) {
    char value = 0;
    [[maybe_unused]] const auto got = ::read(fd_, &value, 1);
  }
#endif
}

}  // namespace ufdk::platform
