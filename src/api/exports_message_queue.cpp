// Message queues: the window of the hidden-store jobs where there are no windows.
#include "platform/message_queue.h"
#include "ufdk/ufdk.h"

namespace {

using ufdk::platform::MessageQueue;

}  // namespace

extern "C" UFDK_API UFDK_MessageQueue* UFDK_CALL UFDK_CreateMessageQueue(void) {
  return static_cast<UFDK_MessageQueue*>(MessageQueue::create());
}

extern "C" UFDK_API void UFDK_CALL UFDK_DestroyMessageQueue(UFDK_MessageQueue* queue) {
  if (queue != nullptr) MessageQueue::destroy(queue);
}

extern "C" UFDK_API int UFDK_CALL UFDK_GetMessage(UFDK_MessageQueue* queue, UFDK_Message* out,
                                                  int timeoutMs) {
  if (queue == nullptr || out == nullptr) return 0;
  ufdk::platform::QueuedMessage message;
  if (!MessageQueue::take_from(queue, message, timeoutMs)) return 0;
  *out = {message.message, message.wParam, message.lParam};
  return 1;
}

extern "C" UFDK_API int UFDK_CALL UFDK_MessageQueueFd(UFDK_MessageQueue* queue) {
  return MessageQueue::fd_of(queue);
}
