// Volume devices by drive letter: "\\.\X:" opened as the library always opens
// it, and the pass-through over such a handle.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/host.h"
#include "platform/pass_through.h"
#include "platform/windows/win32.h"

namespace ufdk::platform::windows {

// Owns one handle; closes it when destroyed.
class Win32Handle {
 public:
  Win32Handle() = default;
  explicit Win32Handle(HANDLE handle) : handle_(handle) {}
  ~Win32Handle() { reset(); }
  Win32Handle(Win32Handle&& other) noexcept : handle_(other.release()) {}
  Win32Handle& operator=(Win32Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  Win32Handle(const Win32Handle&) = delete;
  Win32Handle& operator=(const Win32Handle&) = delete;

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  HANDLE release() {
    HANDLE h = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void reset() {
    if (valid()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

std::string volume_path(char letter);  // "\\.\X:"
std::string root_path(char letter);    // "X:\"

// Read and write access, or none (queries only); shared read and write,
// existing devices only, no flags.
Win32Handle open_device(const std::string& path, OpenMode mode);

// The DeviceNumber of IOCTL_STORAGE_GET_DEVICE_NUMBER on an open device.
std::optional<uint32_t> query_device_number(HANDLE device);

// IOCTL_SCSI_PASS_THROUGH_DIRECT on an open volume; blocks until the command
// ends or times out.
class VolumePassThrough final : public platform::PassThrough {
 public:
  explicit VolumePassThrough(Win32Handle handle) : handle_(std::move(handle)) {}
  platform::PassThroughStatus send(const platform::PassThroughRequest& request) override;

 private:
  Win32Handle handle_;
};

}  // namespace ufdk::platform::windows
