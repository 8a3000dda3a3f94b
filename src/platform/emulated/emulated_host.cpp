#include "platform/emulated/emulated_host.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/byte_order.h"
#include "platform/drive_table.h"
#include "platform/fat_volume_label.h"
#include "ufdk_emu/virtual_drive.h"

namespace ufdk::platform {
namespace {

// The emulator takes one span for both ways; for data-out it only reads it.
std::span<uint8_t> data_of(const platform::PassThroughRequest& request) {
  // dataIn wins when both spans are filled. The cast below relies on the emulator leaving a
  // data-out buffer alone, since the caller's bytes may be truly constant.
  if (!request.dataIn.empty()) return request.dataIn;
  return {const_cast<uint8_t*>(request.dataOut.data()), request.dataOut.size()};
}

emu::DataDirection to_emulator(platform::Direction direction) {
  switch (direction) {
    case platform::Direction::FromDevice:
      return emu::DataDirection::In;
    case platform::Direction::ToDevice:
      return emu::DataDirection::Out;
    case platform::Direction::None:
      break;
  }
  return emu::DataDirection::None;
}

// The storage of one closed EmulatedVolume, kept per thread and freed as the
// thread ends. The slot itself is trivial, so a volume closed later in the
// thread's end (by another thread-local's destructor) still finds it: it is
// then freed at once.
thread_local void* spare_volume = nullptr;
thread_local bool thread_ending = false;

struct SpareVolumeRelease {
  ~SpareVolumeRelease() {
    ::operator delete(std::exchange(spare_volume, nullptr));
    thread_ending = true;
  }
};

void* take_spare_volume() {
  return std::exchange(spare_volume, nullptr);
}

// False when the storage must go back to the heap.
bool keep_spare_volume(void* storage) {
  if (thread_ending || spare_volume != nullptr) return false;
  thread_local SpareVolumeRelease release;
  (void)release;
  spare_volume = storage;
  return true;
}

// One open volume of a virtual drive: a LUN of the device.
class EmulatedVolume final : public platform::PassThrough {
 public:
  // The handle_opened call is matched by handle_closed in the destructor. Copying is deleted
  // because a copy would report a second close for a single open.
  EmulatedVolume(std::shared_ptr<emu::VirtualDrive> drive, uint8_t lun)
      : drive_(std::move(drive)), lun_(lun) {
    drive_->handle_opened();
  }
  ~EmulatedVolume() override { drive_->handle_closed(); }
  EmulatedVolume(const EmulatedVolume&) = delete;
  EmulatedVolume& operator=(const EmulatedVolume&) = delete;

  // Every exported call opens one: the thread keeps the storage of its last
  // closed volume for the next open instead of asking the heap each time.
  static void* operator new(size_t size) {
    if (void* kept = take_spare_volume(); kept != nullptr) return kept;
    return ::operator new(size);
  }
  static void operator delete(void* storage) {
    if (!keep_spare_volume(storage)) ::operator delete(storage);
  }

  platform::PassThroughStatus send(const platform::PassThroughRequest& request) override {
    const emu::CommandResult result =
        drive_->execute(lun_, std::span<const uint8_t, 10>(request.cdb),
                        to_emulator(request.direction()), data_of(request));
    return {result.ok, result.error, platform::refusal_of_windows_error(result.error)};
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

std::unique_ptr<platform::PassThrough> EmulatedHost::open_volume(char letter, OpenMode) {
  const auto binding = DriveTable::instance().resolve(letter);
  if (!binding) return nullptr;
  return open_binding(std::move(*binding));
}

// Takes a binding already resolved, so the caller opens exactly the LUN it looked up; a second
// lookup could answer differently after a detach.
std::unique_ptr<platform::PassThrough> EmulatedHost::open_binding(LetterBinding binding) {
  return std::make_unique<EmulatedVolume>(std::move(binding.drive), binding.lun);
}

DriveType EmulatedHost::drive_type(char letter) {
  const auto binding = DriveTable::instance().resolve(letter);
  if (!binding) return DriveType::NoRootDir;
  const auto luns = binding->drive->luns();
  // The index is checked first because the LUN list is fetched after the letter was resolved and
  // may have become shorter. A LUN that is gone falls through to Removable.
  if (binding->lun < luns.size() && luns[binding->lun].cdrom) return DriveType::CdRom;
  return DriveType::Removable;
}

namespace {

// The area a LUN shows, as the host reaches it: READ(10)/WRITE(10) on the
// LUN, so a label is read from and written to whichever area is shown.
class ShownAreaSectors final : public SectorDevice {
 public:
  explicit ShownAreaSectors(LetterBinding binding) : binding_(std::move(binding)) {}

  bool read_sector(uint32_t sector, std::span<uint8_t, 512> out) override {
    return transfer(kRead10, sector, emu::DataDirection::In, out);
  }
  bool write_sector(uint32_t sector, std::span<const uint8_t, 512> data) override {
    // execute takes a writable span for both directions, so the constant input goes through a
    // local copy.
    std::array<uint8_t, 512> copy;
    std::copy(data.begin(), data.end(), copy.begin());
    return transfer(kWrite10, sector, emu::DataDirection::Out, copy);
  }

 private:
  static constexpr uint8_t kRead10 = 0x28;
  static constexpr uint8_t kWrite10 = 0x2A;

  bool transfer(uint8_t opcode, uint32_t sector, emu::DataDirection direction,
                std::span<uint8_t> data) {
    // Bytes 2 to 5 carry the sector and bytes 7 and 8 the block count, both big-endian: sector
    // 0x00012345 becomes 00 01 23 45 and the count 00 01. The remaining bytes stay zero.
    std::array<uint8_t, 10> cdb{};
    cdb[0] = opcode;
    store_be32(cdb, 2, sector);
    store_be16(cdb, 7, 1);
    return binding_.drive->execute(binding_.lun, cdb, direction, data).ok;
  }

  LetterBinding binding_;
};

}  // namespace

std::optional<std::string> EmulatedHost::volume_label(char letter) {
  const auto binding = DriveTable::instance().resolve(letter);
  if (!binding) return std::nullopt;
  // The adapter holds its own copy of the binding, whose shared pointer keeps the drive alive
  // until the last sector is read, even if the letter is detached meanwhile.
  ShownAreaSectors sectors(*binding);
  return read_fat_volume_label(sectors);
}

std::optional<std::string> EmulatedHost::volume_file_system(char letter) {
  const auto binding = DriveTable::instance().resolve(letter);
  if (!binding) return std::nullopt;
  ShownAreaSectors sectors(*binding);
  return read_fat_volume_type(sectors);
}

bool EmulatedHost::set_volume_label(char letter, std::string_view label) {
  const auto binding = DriveTable::instance().resolve(letter);
  if (!binding) return false;
  ShownAreaSectors sectors(*binding);
  return write_fat_volume_label(sectors, label);
}

std::optional<uint32_t> EmulatedHost::storage_device_number(char letter) {
  const auto binding = DriveTable::instance().resolve(letter);
  if (!binding) return std::nullopt;
  return binding->deviceNumber;
}

namespace {

// The device goes with all its letters until it is attached again, unless
// it vetoes the removal (as an open file would).
class EmulatedDevice final : public RemovableDevice {
 public:
  EmulatedDevice(char letter, std::shared_ptr<emu::VirtualDrive> drive)
      : letter_(letter), drive_(std::move(drive)) {}
  // The veto is asked first, so a refused removal leaves the letters bound.
  bool eject() override { return !drive_->eject_veto() && DriveTable::instance().detach(letter_); }

 private:
  char letter_;
  std::shared_ptr<emu::VirtualDrive> drive_;
};

}  // namespace

std::unique_ptr<RemovableDevice> EmulatedHost::find_removable_device(char letter) {
  const auto binding = DriveTable::instance().resolve(letter);
  if (!binding) return nullptr;
  return std::make_unique<EmulatedDevice>(letter, binding->drive);
}

void EmulatedHost::sleep_ms(uint32_t milliseconds) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(milliseconds);
}

std::vector<uint32_t> EmulatedHost::recorded_sleeps() {
  // The copy is made while the lock is held, so another thread can go on recording without
  // disturbing the caller's list.
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void EmulatedHost::clear_recorded_sleeps() {
  std::lock_guard lock(mutex_);
  sleeps_.clear();
}

}  // namespace ufdk::platform
