// Message queues: order, time-outs, posts from other threads and to dead queues.
#include "platform/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "ufdk/ufdk.h"

namespace ufdk {
namespace {

using platform::MessageQueue;

// Checks the queue behind the C API: messages go in through MessageQueue::post_to and come out
// through UFDK_GetMessage, which answers 1 with the message filled in and 0 when none came in
// time. The fixture gives each test a fresh queue that lives as long as the test object, so a
// thread that posts to it must be joined before the test ends. The registry test works without the
// fixture because it destroys the queue itself.
class Queue : public ::testing::Test {
 protected:
  ~Queue() override { UFDK_DestroyMessageQueue(queue); }
  bool post(uint32_t message, uintptr_t w = 0, intptr_t l = 0) {
    return MessageQueue::post_to(queue, message, w, l);
  }
  UFDK_MessageQueue* queue = UFDK_CreateMessageQueue();
};

TEST_F(Queue, MessagesComeOutInTheOrderPosted) {
  ASSERT_NE(queue, nullptr);
  ASSERT_TRUE(post(WM_HIDDEN_WRITE_STEP + 5));
  ASSERT_TRUE(post(WM_HIDDEN_PROGRESS, 5, -7));
  ASSERT_TRUE(post(WM_HIDDEN_WRITE_OK));
  UFDK_Message m{};
  ASSERT_EQ(UFDK_GetMessage(queue, &m, 0), 1);
  EXPECT_EQ(m.message, WM_HIDDEN_WRITE_STEP + 5u);
  ASSERT_EQ(UFDK_GetMessage(queue, &m, 0), 1);
  EXPECT_EQ(m.message, static_cast<uint32_t>(WM_HIDDEN_PROGRESS));
  EXPECT_EQ(m.wParam, 5u);
  EXPECT_EQ(m.lParam, -7);
  ASSERT_EQ(UFDK_GetMessage(queue, &m, 0), 1);
  EXPECT_EQ(m.message, static_cast<uint32_t>(WM_HIDDEN_WRITE_OK));
  EXPECT_EQ(UFDK_GetMessage(queue, &m, 0), 0);
}

TEST_F(Queue, AnEmptyQueueTimesOut) {
  UFDK_Message m{};
  // Taken before the call, so the measured span covers the whole wait and cannot come out below
  // the time-out.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(UFDK_GetMessage(queue, &m, 30), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
  // Null arguments give the same 0 as a time-out, so the return value does not tell the two apart.
  EXPECT_EQ(UFDK_GetMessage(nullptr, &m, 0), 0);
  EXPECT_EQ(UFDK_GetMessage(queue, nullptr, 0), 0);
}

TEST_F(Queue, PostsFromAnotherThreadKeepOrderAndWakeAWaiter) {
  constexpr uint32_t kCount = 2000;
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reader waits first
    for (uint32_t k = 0; k < kCount; ++k) MessageQueue::post_to(queue, 1700, k, 0);
  });
  UFDK_Message m{};
  for (uint32_t k = 0; k < kCount; ++k) {
    // The wait of -1 has to outlast the poster's 20 ms sleep; a time-out would return 0 and stop
    // the test here.
    ASSERT_EQ(UFDK_GetMessage(queue, &m, -1), 1);
    ASSERT_EQ(m.wParam, k);
  }
  poster.join();
  EXPECT_EQ(UFDK_GetMessage(queue, &m, 0), 0);
}

TEST(QueueRegistry, PostsToNothingOrToADestroyedQueueAreDropped) {
  int notAQueue = 0;
  EXPECT_FALSE(MessageQueue::post_to(nullptr, 1, 0, 0));
  EXPECT_FALSE(MessageQueue::post_to(&notAQueue, 1, 0, 0));
  UFDK_MessageQueue* queue = UFDK_CreateMessageQueue();
  UFDK_DestroyMessageQueue(queue);
  // The pointer dangles now, so post_to must decide by the address without reading through it.
  EXPECT_FALSE(MessageQueue::post_to(queue, 1, 0, 0));
  UFDK_DestroyMessageQueue(nullptr);
}

// The allocator hands a destroyed queue's memory to the next one made; its
// handle must not follow, or a job still posting to the old queue would
// reach the new one.
TEST(QueueRegistry, AHandleIsNeverGivenOutTwice) {
  std::set<UFDK_MessageQueue*> seen;
  for (int round = 0; round < 1000; ++round) {
    UFDK_MessageQueue* old = UFDK_CreateMessageQueue();
    UFDK_DestroyMessageQueue(old);
    UFDK_MessageQueue* made = UFDK_CreateMessageQueue();
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(MessageQueue::post_to(old, 1, 0, 0));
    UFDK_Message m{};
    EXPECT_EQ(UFDK_GetMessage(made, &m, 0), 0) << "round " << round;
    EXPECT_TRUE(seen.insert(old).second && seen.insert(made).second) << "round " << round;
    UFDK_DestroyMessageQueue(made);
  }
}

}  // namespace
}  // namespace ufdk
