#include "discovery/scan.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "common/byte_order.h"
#include "common/process_state.h"
#include "common/result_codes.h"
#include "common/trace.h"
#include "controller/memory_map.h"
#include "controller/status.h"
#include "controller/ublock_layout.h"
#include "discovery/identity.h"
#include "platform/host.h"
#include "transport/commands.h"
#include "transport/open_usb.h"

namespace ufdk::discovery {
namespace {

using transport::DeviceHandle;

namespace memory_map = controller::memory_map;

// Where the controller keeps the USB IDs it answers the bus with.
memory_map::DeviceIdPlace device_id_source(ChipFamily family) {
  switch (family) {
    case ChipFamily::TV7140AA:
      return memory_map::tv7140aa::kDeviceIds;
    case ChipFamily::TV7140AB:
      return memory_map::tv7140ab::kDeviceIds;
    case ChipFamily::TV7122:
      return memory_map::tv7122::kDeviceIds;
    case ChipFamily::TV7126:
      return memory_map::tv7126::kDeviceIds;
    case ChipFamily::TV7101:
      return memory_map::tv7101::kDeviceIds;
  }
  return memory_map::tv7122::kDeviceIds;
}

const char* identification_line(ChipFamily family) {
  switch (family) {
    case ChipFamily::TV7140AA:
      return "Disk %c is TV7140AA\n";
    case ChipFamily::TV7140AB:
      return "Disk %c is TV7140AB\n";
    case ChipFamily::TV7122:
      return "Disk %c is TV7122 or TV7105\n";
    case ChipFamily::TV7126:
      return "Disk %c is TV7126\n";
    case ChipFamily::TV7101:
      return "Disk %c is TV7101\n";
  }
  return "Disk %c is TV7122 or TV7105\n";
}

constexpr uint8_t kCdromFlags = 0x05;
constexpr uint8_t kWriteProtectedFlag = 0x80;

struct KindAndLun {
  uint8_t kind;
  uint8_t lun;
};

// What the letter shows; nullopt (after its line) when the LUN status fails.
std::optional<KindAndLun> read_kind_and_lun(DeviceHandle& handle, ChipFamily family, char letter) {
  if (!has_lun_records(family)) {
    const uint8_t kind =
        controller::IsWriteProtect(handle) ? kDiskKindRemovableProtected : kDiskKindRemovable;
    return KindAndLun{kind, 0};
  }
  const auto status = controller::ReadShownLunStatus(handle);
  // A shown LUN past the three records is no answer a record could carry.
  if (!status || status->shownLun >= controller::kLunRecordCount) {
    DbgTrace("Disk %c. Read LUNstatus fail\n", letter);
    return std::nullopt;
  }
  uint8_t kind = kDiskKindRemovable;
  if ((status->flags & kCdromFlags) != 0)
    kind = kDiskKindCdrom;
  else if ((status->flags & kWriteProtectedFlag) != 0)
    kind = kDiskKindRemovableProtected;
  return KindAndLun{kind, status->shownLun};
}

// Path, then a cleared Serial filled with the serial text; a serial number
// that cannot be read leaves it empty.
void fill_record(DiskInfo& record, DeviceHandle& handle, char letter, KindAndLun shown) {
  std::snprintf(record.Path, sizeof record.Path, "\\\\.\\%c:", letter);
  std::memset(record.Serial, 0, sizeof record.Serial);
  ReadSerialNumber(handle,
                   std::span<char, kSerialNumberLength>(record.Serial, kSerialNumberLength));
  record.DiskKind = shown.kind;
  record.LunIndex = shown.lun;
}

// One letter of the sweep; true when a record was filled.
bool probe_letter(char letter, DiskInfo& record) {
  DeviceHandle handle = transport::OpenVolume(letter);
  if (!handle) return false;
  FWVersion() = transport::ReadFWVersion(handle);
  const auto family = IdentifyController(letter);
  if (!family) return false;
  if (CheckDeviceID(handle) == 0) {
    DbgTrace("Disk %c is not supported. VID and PID not match.\n", letter);
    return false;
  }
  const auto shown = read_kind_and_lun(handle, *family, letter);
  if (!shown) return false;
  fill_record(record, handle, letter, *shown);
  DbgTrace("Disk: %c, SN:%s\n", letter, record.Serial);
  return true;
}

}  // namespace

std::optional<ChipFamily> IdentifyController(char letter) {
  const auto match = identify_family(FWVersion(), ChipFamilyMask);
  if (!match) return std::nullopt;
  DbgTrace(identification_line(match->family), letter);
  UBlockUnit() = match->ublockUnit;
  return match->family;
}

uint32_t CheckDeviceID(DeviceHandle& handle) {
  const auto family = family_of(FWVersion());
  if (!family) return 0;
  const auto source = device_id_source(*family);
  std::array<uint8_t, 512> memory{};
  if (!transport::ReadMemory(handle, source.page, memory)) {
    DbgTrace("CheckDeviceID: ReadMemory Fail\n");
    return 0;
  }
  const uint16_t memoryVid = load_be16(memory, source.vendorAt);
  const uint16_t memoryPid = load_be16(memory, source.productAt);
  uint32_t vidPid = 0;
  if (ReadSysInfo(handle, vidPid) != kOk) return 0;
  const auto blockVid = static_cast<uint16_t>(vidPid >> 16);
  const auto blockPid = static_cast<uint16_t>(vidPid);
  if (blockVid == 0) return 0;
  if (blockVid != memoryVid) {
    DbgTrace("CheckDeviceID: VID error\n");
    return 0;
  }
  if (blockPid == 0) return 0;
  if (blockPid != memoryPid) {
    DbgTrace("CheckDeviceID: PID error\n");
    return 0;
  }
  return 1;
}

uint32_t ScanDisks(std::span<DiskInfo> records, int32_t* reserved) {
  uint32_t found = 0;
  if (reserved != nullptr) *reserved = 0;
  const auto lock = platform::system().acquire_scan_lock();
  // A and B are never probed.
  for (char letter = kFirstScannedLetter; letter <= kLastScannedLetter; ++letter) {
    if (found == records.size()) break;
    if (probe_letter(letter, records[found])) ++found;
  }
  return found;
}

}  // namespace ufdk::discovery
