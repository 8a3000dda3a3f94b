// The host as virtual drives see it: volumes are LUNs of VirtualDrive objects,
// and waits are recorded instead of taken.
#pragma once

#include <mutex>
#include <vector>

#include "platform/drive_table.h"
#include "platform/host.h"

namespace ufdk::platform {

class EmulatedHost final : public Host {
 public:
  static EmulatedHost& instance();

  std::unique_ptr<platform::PassThrough> open_volume(char letter, OpenMode mode) override;
  // The LUN a letter was resolved to, opened.
  static std::unique_ptr<platform::PassThrough> open_binding(LetterBinding binding);
  DriveType drive_type(char letter) override;
  std::optional<std::string> volume_label(char letter) override;
  bool set_volume_label(char letter, std::string_view label) override;
  std::optional<std::string> volume_file_system(char letter) override;
  std::optional<uint32_t> storage_device_number(char letter) override;
  std::unique_ptr<RemovableDevice> find_removable_device(char letter) override;
  void sleep_ms(uint32_t milliseconds) override;

  // The waits requested so far (milliseconds), oldest first.
  std::vector<uint32_t> recorded_sleeps();
  void clear_recorded_sleeps();

 private:
  std::mutex mutex_;
  std::vector<uint32_t> sleeps_;
};

}  // namespace ufdk::platform
