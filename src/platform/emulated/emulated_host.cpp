#include "platform/emulated/emulated_host.h"

#include "platform/drive_table.h"
#include "ufdk_emu/virtual_drive.h"

namespace ufdk::platform {
namespace {

emu::DataDirection to_emulator(transport::Direction direction) {
  switch (direction) {
    case transport::Direction::FromDevice:
      return emu::DataDirection::In;
    case transport::Direction::ToDevice:
      return emu::DataDirection::Out;
    case transport::Direction::None:
      break;
  }
  return emu::DataDirection::None;
}

// One open volume of a virtual drive: a LUN of the device.
class EmulatedVolume final : public transport::PassThrough {
 public:
  EmulatedVolume(std::shared_ptr<emu::VirtualDrive> drive, uint8_t lun)
      : drive_(std::move(drive)), lun_(lun) {
    drive_->handle_opened();
  }
  ~EmulatedVolume() override { drive_->handle_closed(); }
  EmulatedVolume(const EmulatedVolume&) = delete;
  EmulatedVolume& operator=(const EmulatedVolume&) = delete;

  transport::PassThroughStatus send(const transport::PassThroughRequest& request) override {
    const auto direction =
        request.buffer.empty() ? emu::DataDirection::None : to_emulator(request.direction);
    const emu::CommandResult result = drive_->execute(
        lun_, std::span<const uint8_t, 10>(request.cdb), direction,
        direction == emu::DataDirection::None ? std::span<uint8_t>{} : request.buffer);
    return {result.ok, result.error};
  }

 private:
  std::shared_ptr<emu::VirtualDrive> drive_;
  uint8_t lun_;
};

}  // namespace

EmulatedHost& EmulatedHost::instance() {
  static EmulatedHost host;
  return host;
}

std::unique_ptr<transport::PassThrough> EmulatedHost::open_volume(char letter, OpenMode) {
  const auto binding = DriveTable::instance().resolve(letter);
  if (!binding) return nullptr;
  return std::make_unique<EmulatedVolume>(binding->drive, binding->lun);
}

DriveType EmulatedHost::drive_type(char letter) {
  const auto binding = DriveTable::instance().resolve(letter);
  if (!binding) return DriveType::NoRootDir;
  const auto luns = binding->drive->luns();
  if (binding->lun < luns.size() && luns[binding->lun].cdrom) return DriveType::CdRom;
  return DriveType::Removable;
}

std::optional<std::string> EmulatedHost::volume_label(char) {
  return std::nullopt;
}

bool EmulatedHost::set_volume_label(char, std::string_view) {
  return false;
}

std::optional<uint32_t> EmulatedHost::storage_device_number(char letter) {
  const auto binding = DriveTable::instance().resolve(letter);
  if (!binding) return std::nullopt;
  return binding->deviceNumber;
}

// The device goes with all its letters until it is attached again, unless
// it vetoes the removal (as an open file would).
bool EmulatedHost::eject_device(char letter) {
  const auto binding = DriveTable::instance().resolve(letter);
  if (!binding || binding->drive->eject_veto()) return false;
  return DriveTable::instance().detach(letter);
}

void EmulatedHost::sleep_ms(uint32_t milliseconds) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(milliseconds);
}

std::vector<uint32_t> EmulatedHost::recorded_sleeps() {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void EmulatedHost::clear_recorded_sleeps() {
  std::lock_guard lock(mutex_);
  sleeps_.clear();
}

}  // namespace ufdk::platform
