#include "hiddenstore/hidden_jobs.h"

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>

#include "common/call_cancel.h"
#include "common/failure_cause.h"
#include "common/result_codes.h"
#include "hiddenstore/device_area.h"
#include "hiddenstore/store_operations.h"
#include "platform/host.h"
#include "transport/open_usb.h"

namespace ufdk::hiddenstore {
namespace {

class WindowSink final : public MessageSink {
 public:
  explicit WindowSink(UFDK_Window window) : window_(window) {}
  void post(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    platform::system().post_message(window_, message, wParam, lParam);
  }

 private:
  UFDK_Window window_;
};

struct FinalMessages {
  uint32_t ok;
  uint32_t fail;
};

using StoreOperation = std::function<uint32_t(HiddenArea&, MessageSink*)>;

// The body every job shares: open, run the store operation (its progress goes
// to the window whatever the wait flag), close, and in the asynchronous mode
// post exactly one final message.
uint32_t run_job(char letter, uint32_t wait, UFDK_Window window, FinalMessages final,
                 const StoreOperation& operation) {
  const bool postFinal = window != nullptr && wait == 0;
  auto finish = [&](uint32_t message, uint32_t result) {
    if (postFinal) platform::system().post_message(window, message, 0, 0);
    return result;
  };
  transport::DeviceHandle handle = transport::OpenUsb(letter);
  if (!handle) return finish(final.fail, kDriveNotOpened);
  WindowSink sink(window);
  uint32_t code = kInsufficientResource;
  try {
    DeviceHiddenArea area(handle);
    code = operation(area, window != nullptr ? &sink : nullptr);
  } catch (...) {
    // Work buffers that could not be had end the job like any failure.
  }
  handle.close();
  if (code != kOk) note_failure(result_of_code(code));
  return code == kOk ? finish(final.ok, 1) : finish(final.fail, 0);
}

// Length of a caller's string when it fits a block field with its terminator.
std::optional<size_t> block_string_length(const char* text) {
  if (text == nullptr) return std::nullopt;
  // The search covers 260 bytes: a 259-byte string passes, and one with no zero in that range is
  // refused rather than cut.
  const void* end = std::memchr(text, 0, kJobStringBytes);
  if (end == nullptr) return std::nullopt;
  return static_cast<size_t>(static_cast<const char*>(end) - text);
}

// The block's strings are copied by their length; the zero fill terminates them.
bool copy_into(char (&field)[kJobStringBytes], const char* text) {
  const auto length = block_string_length(text);
  if (!length) {
    note_failure(text == nullptr ? Result::kBadArgument : Result::kNameTooLong);
    return false;
  }
  std::memcpy(field, text, *length);
  return true;
}

template <typename Params>
uint32_t launch(std::unique_ptr<Params> params, uint32_t (*job)(Params*)) {
  if (params->wait != 0) return job(params.release());
  Params* owned = params.release();
  if (!platform::system().start_detached_thread([owned, job] { job(owned); })) {
    note_failure(Result::kNoMemory);
    delete owned;
    return 0;
  }
  return 1;
}

}  // namespace

uint32_t WriteHiddenJob(HiddenJobParams* raw) {
  std::unique_ptr<HiddenJobParams> p(raw);
  return run_job(p->letter, p->wait, p->window, {WM_HIDDEN_WRITE_OK, WM_HIDDEN_WRITE_FAIL},
                 [&](HiddenArea& area, MessageSink* window) {
                   const CancellableCall call(area.drive_key());
                   return WriteDatatoHidden(area, p->path, p->name, window);
                 });
}

uint32_t ReadHiddenJob(HiddenJobParams* raw) {
  std::unique_ptr<HiddenJobParams> p(raw);
  return run_job(p->letter, p->wait, p->window, {WM_HIDDEN_READ_OK, WM_HIDDEN_READ_FAIL},
                 [&](HiddenArea& area, MessageSink* window) {
                   const CancellableCall call(area.drive_key());
                   return ReadHiddenFile(area, p->path, p->name, window);
                 });
}

uint32_t DeleteHiddenJob(HiddenDeleteParams* raw) {
  std::unique_ptr<HiddenDeleteParams> p(raw);
  return run_job(p->letter, p->wait, p->window, {WM_HIDDEN_DELETE_OK, WM_HIDDEN_DELETE_FAIL},
                 [&](HiddenArea& area, MessageSink* window) {
                   return DeleteHiddenFile(area, p->name, window);
                 });
}

uint32_t LaunchWriteJob(const char* sourcePath, const char* name, uint32_t wait, char letter,
                        UFDK_Window window) {
  // The braces zero the block, which copy_into relies on for the terminators.
  std::unique_ptr<HiddenJobParams> p(new (std::nothrow) HiddenJobParams{});
  if (!p || !copy_into(p->path, sourcePath) || !copy_into(p->name, name)) return 0;
  p->wait = wait;
  p->letter = letter;
  p->window = window;
  return launch(std::move(p), &WriteHiddenJob);
}

uint32_t LaunchReadJob(const char* targetPath, const char* name, uint32_t wait, char letter,
                       UFDK_Window window) {
  std::unique_ptr<HiddenJobParams> p(new (std::nothrow) HiddenJobParams{});
  if (!p || !copy_into(p->path, targetPath) || !copy_into(p->name, name)) return 0;
  p->wait = wait;
  p->letter = letter;
  p->window = window;
  return launch(std::move(p), &ReadHiddenJob);
}

uint32_t LaunchDeleteJob(const char* name, uint32_t wait, char letter, UFDK_Window window) {
  std::unique_ptr<HiddenDeleteParams> p(new (std::nothrow) HiddenDeleteParams{});
  if (!p || !copy_into(p->name, name)) return 0;
  p->wait = wait;
  p->letter = letter;
  p->window = window;
  return launch(std::move(p), &DeleteHiddenJob);
}

}  // namespace ufdk::hiddenstore
