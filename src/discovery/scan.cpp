#include "discovery/scan.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "common/byte_order.h"
#include "common/process_state.h"
#include "common/result_codes.h"
#include "common/trace.h"
#include "controller/status.h"
#include "controller/ublock_layout.h"
#include "discovery/identity.h"
#include "platform/host.h"
#include "transport/commands.h"
#include "transport/open_usb.h"

namespace ufdk::discovery {
namespace {

using transport::DeviceHandle;

// Where the controller keeps the USB IDs it answers the bus with: the memory
// page read and the offsets (high byte first) of VID and PID within it.
struct DeviceIdSource {
  uint16_t page;
  size_t vidAt;
  size_t pidAt;
};

DeviceIdSource device_id_source(ChipFamily family) {
  switch (family) {
    case ChipFamily::TV7140AA:
      return {0x0150, 30, 32};
    case ChipFamily::TV7140AB:
      return {0x0180, 2, 4};
    case ChipFamily::TV7122:
      return {0x0080, 20, 22};
    case ChipFamily::TV7126:
      return {0x0090, 10, 12};
    case ChipFamily::TV7101:
      return {0x0050, 3, 0};
  }
  return {0x0080, 20, 22};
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

bool reports_lun_status(ChipFamily family) {
  return family == ChipFamily::TV7140AB || family == ChipFamily::TV7122 ||
         family == ChipFamily::TV7126;
}

constexpr uint8_t kCdromFlags = 0x05;
constexpr uint8_t kWriteProtectedFlag = 0x80;

struct KindAndLun {
  uint8_t kind;
  uint8_t lun;
};

// What the letter shows; nullopt (after its line) when the LUN status fails.
std::optional<KindAndLun> read_kind_and_lun(DeviceHandle& handle, ChipFamily family, char letter) {
  if (!reports_lun_status(family)) {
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
  const DeviceIdSource source = device_id_source(*family);
  std::array<uint8_t, 512> memory{};
  if (!transport::ReadMemory(handle, source.page, memory)) {
    DbgTrace("CheckDeviceID: ReadMemory Fail\n");
    return 0;
  }
  const uint16_t memoryVid = load_be16(memory, source.vidAt);
  const uint16_t memoryPid = load_be16(memory, source.pidAt);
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
