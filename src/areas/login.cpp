#include "areas/login.h"

#include <algorithm>
#include <array>
#include <optional>

#include "common/byte_order.h"
#include "common/failure_cause.h"
#include "common/process_state.h"
#include "common/secure_wipe.h"
#include "common/trace.h"
#include "controller/lun_memory.h"
#include "controller/memory_map.h"
#include "controller/status.h"
#include "controller/ublock_layout.h"
#include "platform/host.h"
#include "protection/data_key.h"
#include "protection/password.h"
#include "protection/password_access.h"
#include "transport/commands.h"
#include "transport/families.h"
#include "transport/open_usb.h"

namespace ufdk::areas {
namespace {

bool refused(Result cause) {
  note_failure(cause);
  return false;
}

using transport::DeviceHandle;

constexpr uint8_t kStatusBit6 = 0x40;

using controller::lun_memory_address;

// The memory a switch works on, for one family and LUN. The not-shown size is
// 4 big-endian bytes; its last byte is the one set to 1.
struct SwitchMemory {
  uint16_t readAddress = 0;
  uint16_t notShownSize = 0;
  std::optional<uint16_t> statusByte;  // login only
  std::optional<uint16_t> clearedByte;
  std::optional<uint16_t> logoutCounter;  // 4 bytes, big-endian
};

enum class Way : uint8_t { ToPrivate, ToPublic };

// nullopt: the family's switch touches no memory on this way.
std::optional<SwitchMemory> switch_memory(uint32_t fw, uint8_t lun, Way way) {
  namespace mm = controller::memory_map;
  if (is_tv7140aa(fw)) {
    return SwitchMemory{mm::tv7140aa::kSwitchPage,
                        mm::tv7140aa::kNotShownSizeByte,
                        {},
                        mm::tv7140aa::kSwitchCleared,
                        {}};
  }
  if (is_tv7140ab(fw)) {
    return SwitchMemory{mm::tv7140ab::kSwitchPage,
                        lun_memory_address(mm::tv7140ab::kNotShownSizeByte, lun),
                        lun_memory_address(mm::tv7140ab::kStatus, lun),
                        lun_memory_address(mm::tv7140ab::kSwitchCleared, lun),
                        lun_memory_address(mm::tv7140ab::kLogoutCounter, lun)};
  }
  if (is_tv7122(fw) || is_tv7126(fw)) {
    // The TV7126 touches no memory on its way back and keeps no logout counter.
    if (is_tv7126(fw) && way == Way::ToPublic) return std::nullopt;
    std::optional<uint16_t> logoutCounter;
    if (is_tv7122(fw)) logoutCounter = lun_memory_address(mm::lun_records::kLogoutCounter, lun);
    return SwitchMemory{mm::lun_records::kSwitchPage,
                        lun_memory_address(mm::lun_records::kNotShownSizeByte, lun),
                        lun_memory_address(mm::lun_records::kStatus, lun),
                        lun_memory_address(mm::lun_records::kSwitchCleared, lun), logoutCounter};
  }
  if (is_tv7101(fw)) {
    return SwitchMemory{mm::tv7101::kSwitchPage, mm::tv7101::kNotShownSizeByte, {}, {}, {}};
  }
  return std::nullopt;
}

struct SwitchLines {
  const char* readMemoryFail;
  const char* writeMemoryFail;
};
constexpr SwitchLines kToPrivateLines{"SwitchPublicPrivate: ReadMemory fail\n",
                                      "SwitchPublicPrivate: WriteMemory fail\n"};
constexpr SwitchLines kToPublicLines{"SwitchPrivatePublic: ReadMemory fail\n",
                                     "SwitchPrivatePublic: WriteMemory fail\n"};

using MemoryBuffer = std::array<uint8_t, 512>;

// The offset of a memory address in the buffer read from `readAddress`, when
// the 4 bytes from there lie inside it.
std::optional<size_t> offset_in(const SwitchMemory& memory, uint16_t address) {
  if (address < memory.readAddress) return std::nullopt;
  const size_t offset = address - memory.readAddress;
  if (offset + 4 > MemoryBuffer{}.size()) return std::nullopt;
  return offset;
}

// Reads the not-shown size and, only when it is 0, marks it 1; true when the
// mark was written.
bool mark_not_shown_size(DeviceHandle& handle, const SwitchMemory& memory, MemoryBuffer& buffer,
                         const SwitchLines& lines) {
  if (!transport::ReadMemory(handle, memory.readAddress, buffer)) {
    DbgTrace("%s", lines.readMemoryFail);
    return false;
  }
  const auto at = offset_in(memory, memory.notShownSize);
  if (!at || load_be32(buffer, *at) != 0) return false;
  if (transport::WriteMemory(handle, static_cast<uint16_t>(memory.notShownSize + 3), 1))
    return true;
  DbgTrace("%s", lines.writeMemoryFail);
  return false;
}

// Bit 6 of the shown LUN's status byte is cleared before a login.
void clear_status_bit6(DeviceHandle& handle, const SwitchMemory& memory) {
  if (!memory.statusByte) return;
  const auto status = controller::ReadShownLunStatus(handle);
  if (!status || (status->flags & kStatusBit6) == 0) return;
  transport::WriteMemory(handle, *memory.statusByte,
                         static_cast<uint8_t>(status->flags & ~kStatusBit6));
}

// The switch command, then the drive re-reports its medium. Neither result
// decides anything.
void switch_and_wait(DeviceHandle& handle) {
  transport::ActivePrivateZone(handle);
  transport::WaitForMedium(handle);
}

void count_logout(DeviceHandle& handle, const SwitchMemory& memory, MemoryBuffer& buffer) {
  if (!memory.logoutCounter || !transport::ReadMemory(handle, memory.readAddress, buffer)) return;
  const auto at = offset_in(memory, *memory.logoutCounter);
  if (!at) return;
  // wraps modulo 2^32
  controller::WriteMemoryBe32(handle, *memory.logoutCounter, load_be32(buffer, *at) + 1);
}

// LUN indices name one of three records; anything else (0xFF included) is
// no LUN to work on.
bool usable_lun(uint8_t lun) {
  return lun < controller::kLunRecordCount;
}

// What the drive shows once a switch is over. One failed query does not
// decide it: a failure taken for "not switched" would report a login that
// failed while the private area stays shown. Still unknown after a second
// query, the call cannot say it switched.
std::optional<bool> shown_after_switch(DeviceHandle& handle) {
  if (const auto shown = controller::ReadPrivateAreaShown(handle)) return shown;
  return controller::ReadPrivateAreaShown(handle);
}

}  // namespace

bool SwitchPublicPrivate(DeviceHandle& handle, uint8_t lun) {
  MemoryBuffer buffer;
  buffer.fill(0xFF);
  bool markSet = false;
  const auto memory = switch_memory(FWVersion(), lun, Way::ToPrivate);
  if (memory) {
    clear_status_bit6(handle, *memory);
    markSet = mark_not_shown_size(handle, *memory, buffer, kToPrivateLines);
  }
  switch_and_wait(handle);
  if (markSet && memory->clearedByte && !transport::WriteMemory(handle, *memory->clearedByte, 0))
    DbgTrace("%s", kToPrivateLines.writeMemoryFail);
  return true;
}

bool SwitchPrivatePublic(DeviceHandle& handle, uint8_t lun) {
  MemoryBuffer buffer;
  buffer.fill(0xFF);
  bool markSet = false;
  const uint32_t fw = FWVersion();
  const auto memory = switch_memory(fw, lun, Way::ToPublic);
  if (memory) {
    // The data key the login loaded goes before anything else.
    if (is_tv7122(fw)) protection::clear_data_key(handle);
    markSet = mark_not_shown_size(handle, *memory, buffer, kToPublicLines);
  }
  switch_and_wait(handle);
  if (markSet) {
    if (memory->clearedByte) transport::WriteMemory(handle, *memory->clearedByte, 0);
    count_logout(handle, *memory, buffer);
  }
  return true;
}

bool _RefreshDisk(char letter) {
  if (controller::IsCDROMDrive(letter)) {
    note_failure(Result::kNotSupported);
    DbgTrace("_RefreshDisk: Disk %c: is CDROM\n", letter);
    return false;
  }
  DeviceHandle handle = transport::OpenUsbOrTrace(letter, "_RefreshDisk:");
  if (!handle) return false;
  const uint8_t lun = controller::GetActiveLun(handle);
  if (!usable_lun(lun)) return false;
  controller::ToggleLunRefresh(handle, lun);
  return true;
}

bool LoginPrivateArea(DeviceHandle& handle, std::string_view password) {
  const StackWipe passwordCopies;
  const char letter = handle.letter();
  // Only a drive known to show its public area is switched: the switch
  // toggles, whatever is shown.
  if (const auto shown = controller::ReadPrivateAreaShown(handle); shown != false)
    return shown ? refused(Result::kWrongAreaShown) : false;
  // The retry limit holds here too, and a CD-ROM's letter opens nothing.
  const auto lun = protection::PasswordLun(handle, "UFDK_LoginPrivateArea");
  if (!lun || !usable_lun(*lun)) return false;
  if (!protection::CheckPasswordCounted(handle, password, *lun)) return refused(Result::kWrongPassword);
  SwitchPublicPrivate(handle, *lun);
  // A switch that did not happen (the CD-ROM's letter, a failed command) is
  // no login; nothing is refreshed or labelled.
  if (shown_after_switch(handle) != true) return false;
  handle.close();
  _RefreshDisk(letter);
  platform::host_for(letter).set_volume_label(letter, kPrivateAreaLabel);
  return true;
}

bool LogoutPrivateArea(DeviceHandle& handle) {
  const char letter = handle.letter();
  if (const auto shown = controller::ReadPrivateAreaShown(handle); shown != true)
    return shown == false ? refused(Result::kWrongAreaShown) : false;
  const uint8_t lun = controller::GetActiveLun(handle);
  if (!usable_lun(lun)) return false;
  SwitchPrivatePublic(handle, lun);
  if (shown_after_switch(handle) != false) return false;
  handle.close();
  _RefreshDisk(letter);
  // The public volume gets its own label written back; with no label known
  // nothing is written.
  platform::Host& host = platform::host_for(letter);
  if (const auto label = host.volume_label(letter)) host.set_volume_label(letter, *label);
  return true;
}

}  // namespace ufdk::areas
