// Window messages where there are no windows: a queue the caller creates and
// passes as the `window` of the hidden-store jobs. Posting never blocks the
// poster and keeps order; the queue's descriptor is readable while a message
// waits, for poll/epoll and event loops.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace ufdk::platform {

struct QueuedMessage {
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

class MessageQueue {
 public:
  // Queues live in a registry, and every call names its queue by the handle
  // and finds it there: a call on a queue that was destroyed (or on anything
  // that is not a queue) fails instead of touching freed memory. A handle is
  // a serial number, never an address, and is never given out twice while
  // the process lives: a job still posting to a destroyed queue cannot reach
  // a queue made later. Null once the serials are spent.
  static void* create();
  // Wakes every thread waiting on the queue (their take fails); the memory
  // goes when the last of them has left.
  static void destroy(const void* handle);
  // Whether the value has the form of a queue handle where that form is one
  // no window handle takes (64-bit builds); false elsewhere.
  static bool is_queue_handle(const void* handle);
  // Posts to `window` when it names a live queue; false otherwise.
  static bool post_to(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam);
  // Takes the oldest message, waiting up to timeoutMs (< 0: without limit);
  // false on time-out, for a handle that names no live queue, and when the
  // queue is destroyed during the wait.
  static bool take_from(const void* handle, QueuedMessage& out, int timeoutMs);
  // Readable while a message waits; -1 where the platform has no such
  // descriptor or the handle names no live queue.
  static int fd_of(const void* handle);

  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

 private:
  MessageQueue();
  ~MessageQueue();
  static std::shared_ptr<MessageQueue> find(const void* handle);
  void post(const QueuedMessage& message);
  bool take(QueuedMessage& out, int timeoutMs);
  void close();
  void signal_posted();
  void signal_taken();

  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<QueuedMessage> messages_;
  bool closed_ = false;
  int fd_ = -1;
  int writeFd_ = -1;  // the pipe's write end where a pipe stands in for eventfd
};

}  // namespace ufdk::platform
