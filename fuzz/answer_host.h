// A host whose every letter answers from an AnswerSource: the fuzzed device
// (answers from the input) or the recorder (answers of a virtual drive,
// written down as a seed). Labels and file systems are read on the volume
// through the same commands, so the label code hears the source too; waits
// are not taken.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host.h"
#include "platform/pass_through.h"

namespace ufdk::fuzzing {

class AnswerSource {
 public:
  virtual ~AnswerSource() = default;
  virtual bool open(char letter) = 0;
  virtual platform::PassThroughStatus command(char letter,
                                              const platform::PassThroughRequest& request) = 0;
  // Raw host answers: the drive type number, the device number, an eject.
  virtual std::optional<uint32_t> host_value(char letter, uint8_t query) = 0;
};

enum HostQuery : uint8_t { kQueryDriveType, kQueryDeviceNumber, kQueryEject };

class AnswerHost final : public platform::Host {
 public:
  explicit AnswerHost(AnswerSource& source) : source_(source) {}

  std::unique_ptr<platform::PassThrough> open_volume(char letter, platform::OpenMode mode) override;
  platform::DriveType drive_type(char letter) override;
  std::optional<std::string> volume_label(char letter) override;
  bool set_volume_label(char letter, std::string_view label) override;
  std::optional<std::string> volume_file_system(char letter) override;
  std::optional<uint32_t> storage_device_number(char letter) override;
  std::unique_ptr<platform::RemovableDevice> find_removable_device(char letter) override;
  void sleep_ms(uint32_t) override {}

 private:
  AnswerSource& source_;
};

// Routes every letter to the host while it lives.
class HostOverride {
 public:
  explicit HostOverride(platform::Host& host) { platform::override_host(&host); }
  ~HostOverride() { platform::override_host(nullptr); }
  HostOverride(const HostOverride&) = delete;
  HostOverride& operator=(const HostOverride&) = delete;
};

}  // namespace ufdk::fuzzing
