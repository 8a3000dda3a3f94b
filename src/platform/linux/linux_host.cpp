// The operating system's side on Linux: no drive letters exist, so a letter
// reaches a device only when it was attached.
#include <chrono>
#include <thread>

#include "platform/host.h"

namespace ufdk::platform {
namespace {

class LinuxHost final : public Host {
 public:
  std::unique_ptr<transport::PassThrough> open_volume(char, OpenMode) override { return nullptr; }
  DriveType drive_type(char) override { return DriveType::NoRootDir; }
  std::optional<std::string> volume_label(char) override { return std::nullopt; }
  bool set_volume_label(char, std::string_view) override { return false; }
  std::optional<uint32_t> storage_device_number(char) override { return std::nullopt; }
  bool eject_device(char) override { return false; }
  void sleep_ms(uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
};

}  // namespace

Host& os_host() {
  static LinuxHost host;
  return host;
}

}  // namespace ufdk::platform
