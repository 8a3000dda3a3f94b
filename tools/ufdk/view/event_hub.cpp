/*
 * Fans events out from publishing threads to the threads that serve streams. publish() appends a
 * frame to the subscribers' queues and next() takes frames out in order, with one mutex over
 * queues, list and closed flag. The list holds plain pointers that a subscription's destructor
 * removes, so the hub must outlive its subscriptions.
 */
#include "event_hub.h"

#include <algorithm>

namespace ufdk::tool::view {

EventHub::EventHub() : EventHub(Limits{}) {}
EventHub::EventHub(Limits limits) : limits_(limits) {}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe() {
  std::lock_guard lock(mutex_);
  if (closed_ || subscribers_.size() >= limits_.streams) return nullptr;
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Subscription> subscription(new Subscription(*this));
  subscribers_.push_back(subscription.get());
  return subscription;
}

void EventHub::publish(const std::string& event, const std::string& data) {
  const std::string frame = sse_frame(event, data);
  {
    std::lock_guard lock(mutex_);
    for (auto* subscriber : subscribers_) {
      if (subscriber->queue_.size() >= limits_.queuedPerStream) {
        // The newest frame is lost, for this stream only: with 256 waiting, the 257th is dropped.
        ++dropped_;
        continue;
      }
      subscriber->queue_.push_back(frame);
    }
  }
  wake_.notify_all();
}

void EventHub::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

size_t EventHub::streams() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

size_t EventHub::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::optional<std::string> EventHub::Subscription::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(hub_.mutex_);
  hub_.wake_.wait_for(lock, wait, [&] { return hub_.closed_ || !queue_.empty(); });
  // Frames queued before close() are still handed out first.
  if (queue_.empty()) return std::nullopt;
  std::string frame = std::move(queue_.front());
  queue_.pop_front();
  return frame;
}

bool EventHub::Subscription::closed() const {
  std::lock_guard lock(hub_.mutex_);
  return hub_.closed_;
}

EventHub::Subscription::~Subscription() {
  std::lock_guard lock(hub_.mutex_);
  auto& all = hub_.subscribers_;
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

std::string sse_frame(const std::string& event, const std::string& data) {
  std::string line = data;
  // A line break would end the data field early, and a blank line the whole frame.
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
  return "event: " + event + "\ndata: " + line + "\n\n";
}

}  // namespace ufdk::tool::view
