// Which device shows at which drive letter. A device attached at a letter shows
// its LUN records at consecutive free letters from there on, in record order;
// after the device re-attaches (reload, replug, refresh) the letters follow its
// new LUN count, keeping the ones it had.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ufdk::emu {
class VirtualDrive;
}

namespace ufdk::platform {

struct LetterBinding {
  std::shared_ptr<emu::VirtualDrive> drive;
  uint8_t lun = 0;
  uint32_t deviceNumber = 0;  // stable per attached device
};

// A letter bound to one LUN of an operating-system device instead of a virtual
// drive (Linux: a USB mass-storage LUN). `device` and `parent` are the
// backend's own names; LUNs with the same parent share one device number.
struct OsDeviceBinding {
  std::string device;
  uint32_t lun = 0;
  std::string parent;
  uint32_t deviceNumber = 0;
};

class DriveTable {
 public:
  static DriveTable& instance();

  // False when a letter is taken or the device has no LUN to show.
  bool attach(char letter, std::shared_ptr<emu::VirtualDrive> drive);
  // Opens the virtual drive image at `image` and attaches it; false when the
  // image cannot be opened or the letters are taken (the reason is traced
  // and kept for access_problem).
  bool attach_image(char letter, const std::string& image);
  // Why the last attach at a letter failed, or why the image attached there
  // opened for reading only; empty when neither.
  std::string access_problem(char letter);
  bool detach(char letter);
  std::optional<LetterBinding> resolve(char letter);
  // Every letter of the device that shows at `letter` (itself included).
  std::vector<char> letters_of_device(char letter);
  std::vector<char> attached_letters();

  // Operating-system devices: one letter per LUN. False when the letter is
  // taken or that LUN already shows at another letter.
  bool attach_os_device(char letter, std::string device, uint32_t lun, std::string parent);
  std::optional<OsDeviceBinding> resolve_os_device(char letter);
  std::optional<char> letter_of_os_device(const std::string& device, uint32_t lun);
  // The first `count` LUNs of the operating-system device at `letter`, LUN k
  // at letter + k (the LUN named first moves to its place), so that the
  // device shows its LUNs in record order, those a re-division brings
  // included. Answers how many were newly attached.
  int attach_device_luns(char letter, uint32_t count);

 private:
  struct Entry {
    std::shared_ptr<emu::VirtualDrive> drive;
    char firstLetter = 0;
    std::vector<char> letters;
    uint64_t generation = 0;
    uint32_t deviceNumber = 0;
  };
  Entry* entry_at(char letter);
  bool letter_taken(char letter) const;
  bool assign_letters(Entry& entry, size_t lunCount);
  // Re-attached devices take their new LUN counts. Each device's own lock is
  // taken only outside the table's, so a busy drive holds up no other.
  void follow_reattachments();
  // With the table's lock held: some device's generation moved on.
  bool reattachment_pending() const;
  // With the table's lock held.
  std::optional<LetterBinding> binding_at(char letter) const;

  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<std::pair<char, OsDeviceBinding>> osLetters_;
  std::vector<std::pair<char, std::string>> attachProblems_;
  uint32_t nextDeviceNumber_ = 1;
};

// What names the drive behind a letter whatever letter and name reach it:
// its image file (device and inode, so every link to it gives one text), its
// USB device, or else the letter.
std::string drive_identity(char letter);

}  // namespace ufdk::platform
