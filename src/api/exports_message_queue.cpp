// Message queues: the window of the hidden-store jobs where there are no windows.
#include "api/export_guard.h"
#include "platform/message_queue.h"
#include "ufdk/ufdk.h"

namespace {

using ufdk::platform::MessageQueue;

}  // namespace

extern "C" UFDK_API UFDK_MessageQueue* UFDK_CALL UFDK_CreateMessageQueue(void) {
  return ufdk::api::guarded(true, static_cast<UFDK_MessageQueue*>(nullptr), [&] {
    void* created = MessageQueue::create();
    if (created == nullptr) ufdk::note_failure(ufdk::Result::kNoMemory);
    return static_cast<UFDK_MessageQueue*>(created);
  });
}

extern "C" UFDK_API void UFDK_CALL UFDK_DestroyMessageQueue(UFDK_MessageQueue* queue) {
  ufdk::api::guarded_void(true, [&] {
    if (queue != nullptr) MessageQueue::destroy(queue);
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_GetMessage(UFDK_MessageQueue* queue, UFDK_Message* out,
                                                  int timeoutMs) {
  return ufdk::api::guarded(queue != nullptr && out != nullptr, 0, [&] {
    ufdk::platform::QueuedMessage message;
    if (!MessageQueue::take_from(queue, message, timeoutMs)) {
      ufdk::note_failure(ufdk::Result::kTimedOut);
      return 0;
    }
    *out = {message.message, message.wParam, message.lParam};
    return 1;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_MessageQueueFd(UFDK_MessageQueue* queue) {
  return ufdk::api::guarded_query(queue != nullptr, -1, [&] { return MessageQueue::fd_of(queue); });
}
