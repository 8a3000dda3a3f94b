// The host seam: the operating system as the library sees it. Emulated drives
// attached with UFDK_AttachDrive answer for their letters; every other letter
// goes to the operating system's backend.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pass_through.h"

namespace ufdk::platform {

enum class OpenMode : uint8_t { ReadWrite, QueryOnly };

// Drive types as the platform's drive-type query numbers them.
enum class DriveType : uint32_t {
  Unknown = 0,
  NoRootDir = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CdRom = 5,
  RamDisk = 6
};

struct LocalTime {
  uint16_t year = 1980;
  uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint16_t millisecond = 0;
};

// Held while alive; released when destroyed (or when the process dies).
class ScanLock {
 public:
  virtual ~ScanLock() = default;
};

// The device behind a letter, found once and kept across removal attempts.
class RemovableDevice {
 public:
  virtual ~RemovableDevice() = default;
  // One request to take the device off the bus; true when it went.
  virtual bool eject() = 0;
};

class Host {
 public:
  virtual ~Host() = default;

  // The volume device of a letter; null when it cannot be opened.
  virtual std::unique_ptr<platform::PassThrough> open_volume(char letter, OpenMode mode) = 0;
  virtual DriveType drive_type(char letter) = 0;
  virtual std::optional<std::string> volume_label(char letter) = 0;
  virtual bool set_volume_label(char letter, std::string_view label) = 0;
  // The file system of the letter's volume ("FAT16", ...); nullopt without one.
  virtual std::optional<std::string> volume_file_system(char letter) = 0;
  // The storage device number of the device behind a letter.
  virtual std::optional<uint32_t> storage_device_number(char letter) = 0;
  // The device behind a letter that a removal ejects (its parent device);
  // null when there is none.
  virtual std::unique_ptr<RemovableDevice> find_removable_device(char letter) = 0;
  // One attempt on the device behind a letter.
  bool eject_device(char letter) {
    const auto device = find_removable_device(letter);
    return device && device->eject();
  }
  virtual void sleep_ms(uint32_t milliseconds) = 0;
};

// Process-wide facilities that name no drive.
class System {
 public:
  virtual ~System() = default;
  // Blocks until the cross-process scan lock "TarvexUSBD" is held.
  virtual std::unique_ptr<ScanLock> acquire_scan_lock() = 0;
  // Blocks until the cross-process lock of that name (letters, digits and
  // dashes) is held, by this thread against every other thread as well.
  virtual std::unique_ptr<ScanLock> acquire_named_lock(const std::string& name) = 0;
  virtual bool start_detached_thread(std::function<void()> job) = 0;
  virtual bool post_message(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
  virtual LocalTime local_time() = 0;
};

// The backend that answers for a letter (emulated when attached, else the OS).
Host& host_for(char letter);
// Routes every letter to `host` until it is called again with null: fuzzing
// and tests put a device of their own behind the library.
void override_host(Host* host);

// A volume opened read/write with the backend that answers for its letter,
// the letter looked up once; no device when it cannot be opened.
struct OpenedVolume {
  Host* host = nullptr;
  std::unique_ptr<platform::PassThrough> device;
};
OpenedVolume open_volume_for(char letter);
Host& os_host();
System& system();

// Letters are A..Z; lower case is taken as upper case. nullopt for anything else.
std::optional<char> normalize_letter(char letter);

}  // namespace ufdk::platform
