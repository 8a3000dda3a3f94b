// A message-only window on the calling thread, as a management application
// would give the hidden-store jobs, with a pump that collects what is posted.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/windows/win32.h"

namespace ufdk::testing {

struct PostedMessage {
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
  bool operator==(const PostedMessage&) const = default;
};

class MessageWindow {
 public:
  MessageWindow() {
    WNDCLASSA cls{};
    cls.lpfnWndProc = DefWindowProcA;
    cls.hInstance = GetModuleHandleA(nullptr);
    cls.lpszClassName = kClassName;
    RegisterClassA(&cls);  // fails harmlessly when already registered
    window_ = CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              cls.hInstance, nullptr);
  }
  ~MessageWindow() {
    if (window_ != nullptr) DestroyWindow(window_);
  }
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  HWND handle() const { return window_; }

  // Messages in the order they arrive, until `last` (included) or the time-out.
  std::vector<PostedMessage> collect_until(uint32_t last, std::chrono::milliseconds timeout) {
    std::vector<PostedMessage> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      MSG msg{};
      if (!PeekMessageA(&msg, window_, 0, 0, PM_REMOVE)) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_POSTMESSAGE);
        continue;
      }
      out.push_back(
          {msg.message, static_cast<uintptr_t>(msg.wParam), static_cast<intptr_t>(msg.lParam)});
      if (msg.message == last) break;
    }
    return out;
  }

  // Whatever is queued now.
  std::vector<PostedMessage> drain() {
    std::vector<PostedMessage> out;
    MSG msg{};
    while (PeekMessageA(&msg, window_, 0, 0, PM_REMOVE))
      out.push_back(
          {msg.message, static_cast<uintptr_t>(msg.wParam), static_cast<intptr_t>(msg.lParam)});
    return out;
  }

 private:
  static constexpr const char* kClassName = "UfdkTestMessageWindow";
  HWND window_ = nullptr;
};

}  // namespace ufdk::testing
