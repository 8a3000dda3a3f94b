/*
 * Answers the host's questions about a drive letter for real USB mass-storage LUNs on Linux, and
 * binds such LUNs to letters. A letter is resolved in two steps: the drive table gives the
 * interface path and LUN number, then a fresh USB scan must still find that pair. Commands travel
 * through a pass-through node, while labels and file-system types are read as raw sectors of the
 * block node. The free functions at the end share one host object and its environment, and letters
 * must be attached through the table before the queries find anything.
 */
#include "platform/linux/linux_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/failure_cause.h"
#include "common/trace.h"
#include "platform/drive_table.h"
#include "platform/fat_volume_label.h"
#include "platform/linux/node_access.h"
#include "platform/linux/safe_removal.h"
#include "platform/linux/sg_io_pass_through.h"
#include "platform/os_devices.h"

namespace ufdk::platform {
namespace fs = std::filesystem;
namespace {

// Sectors of a LUN through its block device, past the page cache so that a
// switched area is read as the device shows it now.
class BlockSectorDevice final : public SectorDevice {
 public:
  // The constructor reports no failure itself, so callers must check opened() before any transfer,
  // as the transfers use the descriptor and buffer unchecked.
  BlockSectorDevice(const fs::path& node, bool writable) {
    const int access = writable ? O_RDWR : O_RDONLY;
    fd_ = ::open(node.c_str(), access | O_DIRECT | O_CLOEXEC);
    // EINVAL is how open refuses O_DIRECT where it is unsupported; the retry then goes through the
    // page cache.
    if (fd_ < 0 && errno == EINVAL) fd_ = ::open(node.c_str(), access | O_CLOEXEC);
    // Direct I/O needs an aligned buffer, so sectors pass through this one instead of the caller's
    // span. aligned_alloc wants a size that is a multiple of the alignment, hence a whole 4096
    // bytes for a 512-byte sector.
    buffer_ = static_cast<uint8_t*>(std::aligned_alloc(kAlignment, kAlignment));
  }
  ~BlockSectorDevice() override {
    if (fd_ >= 0) ::close(fd_);
    std::free(buffer_);
  }
  BlockSectorDevice(const BlockSectorDevice&) = delete;
  BlockSectorDevice& operator=(const BlockSectorDevice&) = delete;

  bool opened() const { return fd_ >= 0 && buffer_ != nullptr; }

  bool read_sector(uint32_t sector, std::span<uint8_t, 512> out) override {
    // A short transfer counts as failure, so `out` is filled with a whole sector or left
    // untouched.
    if (::pread(fd_, buffer_, 512, offset_of(sector)) != 512) return false;
    std::copy_n(buffer_, 512, out.begin());
    return true;
  }
  bool write_sector(uint32_t sector, std::span<const uint8_t, 512> data) override {
    std::copy(data.begin(), data.end(), buffer_);
    return ::pwrite(fd_, buffer_, 512, offset_of(sector)) == 512;
  }

 private:
  static constexpr size_t kAlignment = 4096;
  // Widened before multiplying: sector 8388608 lies at byte 4294967296, which 32-bit arithmetic
  // would wrap to 0.
  static off_t offset_of(uint32_t sector) { return static_cast<off_t>(sector) * 512; }
  int fd_ = -1;
  uint8_t* buffer_ = nullptr;
};

// stat follows symbolic links, so a link to a device node qualifies too.
bool is_device_node(const char* target) {
  struct stat st {};
  return ::stat(target, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
}

// Returns the concrete type because the functions below need environment() and lun_of, which Host
// does not offer.
LinuxHost& linux_os_host() {
  static LinuxHost host;
  return host;
}

}  // namespace

// Scans anew on each call, so a letter whose device has left the bus gives nullopt although its
// binding remains. Fixed disks are included in the search.
std::optional<usb::UsbScsiLun> LinuxHost::lun_of(char letter) const {
  const auto binding = DriveTable::instance().resolve_os_device(letter);
  if (!binding) return std::nullopt;
  for (auto& lun : usb::find_usb_mass_storage(env_.roots, usb::FixedDisks::Include))
    if (lun.usbInterface.string() == binding->device && lun.lun == binding->lun) return lun;
  return std::nullopt;
}

std::unique_ptr<platform::PassThrough> LinuxHost::open_volume(char letter, OpenMode mode) {
  const auto lun = lun_of(letter);
  if (!lun) return nullptr;
  const fs::path node = usb::pass_through_node(env_.roots, *lun);
  const int access = mode == OpenMode::ReadWrite ? O_RDWR : O_RDONLY;
  // O_NONBLOCK lets a CD-ROM drive open without a medium and keeps the open from waiting on a node
  // held by another.
  const int fd = ::open(node.c_str(), access | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) note_failure(Result::kAccessDenied);
    if (errno == EBUSY) note_failure(Result::kBusy);
    return nullptr;
  }
  return std::make_unique<sg::SgIoPassThrough>(fd, node.string());
}

DriveType LinuxHost::drive_type(char letter) {
  const auto lun = lun_of(letter);
  if (!lun) return DriveType::NoRootDir;
  // Disks answer Removable even when the scan lists them as fixed.
  return lun->scsiType == usb::kScsiTypeCdRom ? DriveType::CdRom : DriveType::Removable;
}

std::optional<std::string> LinuxHost::volume_label(char letter) {
  const auto lun = lun_of(letter);
  // Only a disk with a block device has sectors to read a FAT label from; a CD-ROM LUN stops here.
  if (!lun || lun->scsiType != usb::kScsiTypeDisk || lun->blockName.empty()) return std::nullopt;
  BlockSectorDevice device(usb::block_node(env_.roots, *lun), false);
  if (!device.opened()) return std::nullopt;
  return read_fat_volume_label(device);
}

std::optional<std::string> LinuxHost::volume_file_system(char letter) {
  const auto lun = lun_of(letter);
  if (!lun || lun->scsiType != usb::kScsiTypeDisk || lun->blockName.empty()) return std::nullopt;
  BlockSectorDevice device(usb::block_node(env_.roots, *lun), false);
  if (!device.opened()) return std::nullopt;
  return read_fat_volume_type(device);
}

bool LinuxHost::set_volume_label(char letter, std::string_view label) {
  const auto lun = lun_of(letter);
  if (!lun) {
    note_failure(Result::kNoDrive);
    return false;
  }
  if (lun->scsiType != usb::kScsiTypeDisk || lun->blockName.empty()) return false;
  // Under a mounted file system the label is the file system's to write.
  if (const auto mounted = mounted_volume(env_, {*lun})) {
    DbgTrace("SetVolumeLabel: Disk %c: device %s is mounted on %s\n", letter,
             mounted->device.c_str(), mounted->mountPoint.c_str());
    return false;
  }
  BlockSectorDevice device(usb::block_node(env_.roots, *lun), true);
  if (!device.opened()) return false;
  return write_fat_volume_label(device, label);
}

std::optional<uint32_t> LinuxHost::storage_device_number(char letter) {
  // Requires the device to be present, not merely bound. The binding is fetched again for its
  // number and may have been detached in between, hence the second check.
  if (!lun_of(letter)) return std::nullopt;
  const auto binding = DriveTable::instance().resolve_os_device(letter);
  if (!binding) return std::nullopt;
  return binding->deviceNumber;
}

namespace {

// Keeps its own copies of the environment and LUN, so repeated eject attempts aim at the device
// found first, without another lookup.
class UsbDevice final : public RemovableDevice {
 public:
  UsbDevice(const LinuxEnvironment& env, usb::UsbScsiLun lun, char letter)
      : env_(env), lun_(std::move(lun)), letter_(letter) {}
  bool eject() override { return eject_usb_device(env_, lun_, letter_); }

 private:
  LinuxEnvironment env_;
  usb::UsbScsiLun lun_;
  char letter_;
};

}  // namespace

std::unique_ptr<RemovableDevice> LinuxHost::find_removable_device(char letter) {
  auto lun = lun_of(letter);
  if (!lun) return nullptr;
  return std::make_unique<UsbDevice>(env_, std::move(*lun), letter);
}

void LinuxHost::sleep_ms(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

bool attach_usb_lun(const LinuxEnvironment& env, char letter, const fs::path& node) {
  const auto lun = usb::usb_lun_of_node(env.roots, node);
  if (!lun) {
    DbgTrace("UFDK_AttachDrive: %s is not a USB mass-storage disk or CD-ROM\n", node.c_str());
    return false;
  }
  // The interface path must be the same text lun_of compares later. The USB device path goes in as
  // parent, so all LUNs of one stick share a device number.
  return DriveTable::instance().attach_os_device(letter, lun->usbInterface.string(), lun->lun,
                                                 lun->usbDevice.string());
}

// Gives each LUN not yet shown the next free letter and returns how many were added. With D taken
// and two new LUNs, a start at D fails there, puts the first at E and the second at F, and returns
// 2.
int attach_all_usb_luns(const LinuxEnvironment& env, char firstLetter) {
  DriveTable& table = DriveTable::instance();
  int attached = 0;
  char letter = firstLetter;
  for (const auto& lun : usb::find_usb_mass_storage(env.roots)) {
    const std::string device = lun.usbInterface.string();
    if (table.letter_of_os_device(device, lun.lun)) continue;
    // LUNs already shown were skipped above, so a refusal here is taken to mean an occupied
    // letter. `letter` never moves back; once past Z the remaining LUNs stay unattached.
    while (letter <= 'Z' &&
           !table.attach_os_device(letter, device, lun.lun, lun.usbDevice.string()))
      ++letter;
    if (letter > 'Z') break;
    ++attached;
    ++letter;
  }
  return attached;
}

Host& os_host() {
  return linux_os_host();
}

// nullopt means the target is no device node at all, which callers can tell from false, a node
// that could not be attached.
std::optional<bool> attach_os_device(char letter, const char* target) {
  if (!is_device_node(target)) return std::nullopt;
  return attach_usb_lun(linux_os_host().environment(), letter, target);
}

int attach_usb_drives(char firstLetter) {
  return attach_all_usb_luns(linux_os_host().environment(), firstLetter);
}

// Examines the same node open_volume would open; empty as well when the letter resolves to no
// present LUN.
std::string os_device_access_problem(char letter) {
  const auto lun = linux_os_host().lun_of(letter);
  if (!lun) return {};
  const fs::path node = usb::pass_through_node(linux_os_host().environment().roots, *lun);
  return device_node_access_problem(node);
}

}  // namespace ufdk::platform
