#include "discovery/related_letters.h"

#include <array>
#include <cstring>
#include <vector>

#include "common/process_state.h"
#include "discovery/identity.h"
#include "discovery/scan.h"
#include "platform/host.h"
#include "transport/commands.h"
#include "transport/families.h"
#include "transport/open_usb.h"

namespace ufdk::discovery {
namespace {

// With an empty serial text every record matches.
bool same_device(const DiskInfo& record, const char* serial, size_t length) {
  return std::memcmp(record.Serial, serial, length) == 0;
}

}  // namespace

char GetRelatedLetter(char letter) {
  transport::DeviceHandle handle = transport::OpenVolume(letter);
  if (!handle) return 0;
  const char given = handle.letter();
  const bool cdromLetter = handle.host()->drive_type(given) == platform::DriveType::CdRom;

  FWVersion() = transport::ReadFWVersion(handle);
  // An unknown controller is not refused here; its serial stays empty.
  if (const auto match = identify_family(FWVersion(), ChipFamilyMask))
    UBlockUnit() = match->ublockUnit;
  std::array<char, kSerialNumberLength + 1> serial{};
  ReadSerialNumber(handle,
                   std::span<char, kSerialNumberLength>(serial.data(), kSerialNumberLength));
  const size_t length = std::strlen(serial.data());

  // The handle stays open during the scan, which opens the volumes again.
  std::vector<DiskInfo> records(kScanRecordCount);
  const uint32_t found = ScanDisks(records, nullptr);
  const uint8_t ownKind = cdromLetter ? kDiskKindCdrom : kDiskKindRemovable;
  for (uint32_t i = 0; i < found; ++i) {
    const DiskInfo& record = records[i];
    if (same_device(record, serial.data(), length) && record.DiskKind != ownKind)
      return record_letter(record);
  }
  // No related letter: the letter as the caller gave it.
  return letter;
}

}  // namespace ufdk::discovery
