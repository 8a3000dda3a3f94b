/*
 * Turns host calls into questions for one AnswerSource. An opened volume passes its requests
 * straight to command(); the label and file-system calls wrap the letter in a sector device that
 * builds its own one-sector commands for the same channel. Drive type, device number and eject go
 * through host_value() instead. The host and the objects it hands out hold only a reference to the
 * source, so the source must outlive them.
 */
#include "answer_host.h"

#include <array>

#include "common/byte_order.h"
#include "platform/fat_volume_label.h"

namespace ufdk::fuzzing {
namespace {

class SourceVolume final : public platform::PassThrough {
 public:
  SourceVolume(AnswerSource& source, char letter) : source_(source), letter_(letter) {}
  platform::PassThroughStatus send(const platform::PassThroughRequest& request) override {
    return source_.command(letter_, request);
  }

 private:
  AnswerSource& source_;
  char letter_;
};

// The volume as the host's file-system code reaches it: READ(10)/WRITE(10).
class SourceSectors final : public platform::SectorDevice {
 public:
  SourceSectors(AnswerSource& source, char letter) : source_(source), letter_(letter) {}
  bool read_sector(uint32_t sector, std::span<uint8_t, 512> out) override {
    return send(platform::PassThroughRequest::from_device(cdb(0x28, sector), out, kTimeout));
  }
  bool write_sector(uint32_t sector, std::span<const uint8_t, 512> data) override {
    return send(platform::PassThroughRequest::to_device(cdb(0x2A, sector), data, kTimeout));
  }

 private:
  static constexpr uint32_t kTimeout = 2;
  // Lays out a 10-byte command: the sector number big-endian in bytes 2 to 5, the block count 1 in
  // bytes 7 and 8. Sector 0x00012345 becomes 00 01 23 45.
  static platform::Cdb cdb(uint8_t opcode, uint32_t sector) {
    platform::Cdb c{};
    c[0] = opcode;
    store_be32(c, 2, sector);
    store_be16(c, 7, 1);
    return c;
  }
  bool send(const platform::PassThroughRequest& request) {
    // The sector interface reports only success or failure, so the error code is dropped here.
    return source_.command(letter_, request).ok;
  }

  AnswerSource& source_;
  char letter_;
};

}  // namespace

std::unique_ptr<platform::PassThrough> AnswerHost::open_volume(char letter, platform::OpenMode) {
  if (!source_.open(letter)) return nullptr;
  return std::make_unique<SourceVolume>(source_, letter);
}

platform::DriveType AnswerHost::drive_type(char letter) {
  const auto type = source_.host_value(letter, kQueryDriveType);
  // The remainder folds whatever number the source gives into 0 to 6: 9 becomes 2. No answer
  // counts as 1.
  return static_cast<platform::DriveType>(type.value_or(1) % 7);
}

std::optional<std::string> AnswerHost::volume_label(char letter) {
  SourceSectors sectors(source_, letter);
  return platform::read_fat_volume_label(sectors);
}

bool AnswerHost::set_volume_label(char letter, std::string_view label) {
  SourceSectors sectors(source_, letter);
  return platform::write_fat_volume_label(sectors, label);
}

std::optional<std::string> AnswerHost::volume_file_system(char letter) {
  SourceSectors sectors(source_, letter);
  return platform::read_fat_volume_type(sectors);
}

std::optional<uint32_t> AnswerHost::storage_device_number(char letter) {
  return source_.host_value(letter, kQueryDeviceNumber);
}

namespace {

// Every letter has a device to eject; whether it goes is the source's answer.
class SourceRemovable final : public platform::RemovableDevice {
 public:
  SourceRemovable(AnswerSource& source, char letter) : source_(source), letter_(letter) {}
  // Only the presence of an answer counts; its value is ignored, so even 0 means ejected.
  bool eject() override { return source_.host_value(letter_, kQueryEject).has_value(); }

 private:
  AnswerSource& source_;
  char letter_;
};

}  // namespace

std::unique_ptr<platform::RemovableDevice> AnswerHost::find_removable_device(char letter) {
  return std::make_unique<SourceRemovable>(source_, letter);
}

}  // namespace ufdk::fuzzing
