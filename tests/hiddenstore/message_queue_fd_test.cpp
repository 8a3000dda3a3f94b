// The queue's descriptor is readable exactly while a message waits.
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "platform/host.h"
#include "platform/message_queue.h"
#include "ufdk/ufdk.h"

namespace ufdk {
namespace {

bool readable(int fd, int timeoutMs = 0) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

TEST(QueueDescriptor, ReadableWhileAMessageWaits) {
  UFDK_MessageQueue* queue = UFDK_CreateMessageQueue();
  const int fd = UFDK_MessageQueueFd(queue);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readable(fd));
  ASSERT_TRUE(platform::MessageQueue::post_to(queue, 1, 0, 0));
  ASSERT_TRUE(platform::MessageQueue::post_to(queue, 2, 0, 0));
  EXPECT_TRUE(readable(fd));
  UFDK_Message m{};
  ASSERT_EQ(UFDK_GetMessage(queue, &m, 0), 1);
  EXPECT_TRUE(readable(fd));  // one still waits
  ASSERT_EQ(UFDK_GetMessage(queue, &m, 0), 1);
  EXPECT_FALSE(readable(fd));

  // A poll that waits is woken by a job's post (through the host) from another thread.
  std::thread poster([&] { platform::system().post_message(queue, 3, 0, 0); });
  EXPECT_TRUE(readable(fd, 5000));
  poster.join();
  ASSERT_EQ(UFDK_GetMessage(queue, &m, 0), 1);
  EXPECT_EQ(m.message, 3u);
  EXPECT_EQ(UFDK_MessageQueueFd(nullptr), -1);
  UFDK_DestroyMessageQueue(queue);
}

}  // namespace
}  // namespace ufdk
