#include "answer_host.h"

#include <array>

#include "common/byte_order.h"
#include "platform/fat_volume_label.h"

namespace ufdk::fuzzing {
namespace {

class SourceVolume final : public transport::PassThrough {
 public:
  SourceVolume(AnswerSource& source, char letter) : source_(source), letter_(letter) {}
  transport::PassThroughStatus send(const transport::PassThroughRequest& request) override {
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
    return transfer(0x28, sector, transport::Direction::FromDevice, out);
  }
  bool write_sector(uint32_t sector, std::span<const uint8_t, 512> data) override {
    std::array<uint8_t, 512> copy;
    std::copy(data.begin(), data.end(), copy.begin());
    return transfer(0x2A, sector, transport::Direction::ToDevice, copy);
  }

 private:
  bool transfer(uint8_t opcode, uint32_t sector, transport::Direction direction,
                std::span<uint8_t> data) {
    transport::PassThroughRequest request;
    request.cdb[0] = opcode;
    store_be32(request.cdb, 2, sector);
    store_be16(request.cdb, 7, 1);
    request.direction = direction;
    request.buffer = data;
    return source_.command(letter_, request).ok;
  }

  AnswerSource& source_;
  char letter_;
};

}  // namespace

std::unique_ptr<transport::PassThrough> AnswerHost::open_volume(char letter, platform::OpenMode) {
  if (!source_.open(letter)) return nullptr;
  return std::make_unique<SourceVolume>(source_, letter);
}

platform::DriveType AnswerHost::drive_type(char letter) {
  const auto type = source_.host_value(letter, kQueryDriveType);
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

bool AnswerHost::eject_device(char letter) {
  return source_.host_value(letter, kQueryEject).has_value();
}

}  // namespace ufdk::fuzzing
