// Server-Sent Events to many browsers at once: every client has a bounded
// queue of its own, so a slow client loses events instead of holding up the
// run that publishes them, and the number of streams is capped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ufdk::tool::view {

class EventHub {
 public:
  struct Limits {
    size_t streams = 16;          // concurrent event streams
    size_t queuedPerStream = 256;  // events waiting for one client
  };
  EventHub();
  explicit EventHub(Limits limits);

  class Subscription;
  // A new stream, or nothing when the cap is reached.
  std::shared_ptr<Subscription> subscribe();

  // Hands one event (already a "data: ...\n\n" frame) to every stream; never
  // waits for a client.
  void publish(const std::string& event, const std::string& data);

  // Wakes every stream so that it ends (the server stops).
  void close();

  size_t streams() const;
  size_t dropped() const;

  class Subscription {
   public:
    // The next frame, or nothing after waiting `wait` (a keep-alive is due) or
    // once the hub is closed (check closed()).
    std::optional<std::string> next(std::chrono::milliseconds wait);
    bool closed() const;
    ~Subscription();

   private:
    friend class EventHub;
    explicit Subscription(EventHub& hub) : hub_(hub) {}
    EventHub& hub_;
    std::deque<std::string> queue_;
  };

 private:
  friend class Subscription;
  Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Subscription*> subscribers_;
  size_t dropped_ = 0;
  bool closed_ = false;
};

// One SSE frame: "event: NAME\ndata: LINE\n\n" (data holds no newline).
std::string sse_frame(const std::string& event, const std::string& data);

}  // namespace ufdk::tool::view
