// The disk scan: which drive letters show a supported controller whose USB
// identity checks out, and what each of them shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "transport/device_handle.h"
#include "transport/families.h"
#include "ufdk/ufdk.h"

namespace ufdk::discovery {

// 288 bytes: Path, Serial, DiskKind, LunIndex (layout checked in ufdk.h).
using DiskInfo = UFDK_DiskInfo;

// The library's own scan buffers hold this many records; the sweep finds at
// most 24 (C..Z).
inline constexpr size_t kScanRecordCount = 25;
inline constexpr char kFirstScannedLetter = 'C';
inline constexpr char kLastScannedLetter = 'Z';

inline constexpr uint8_t kDiskKindRemovableProtected = UFDK_DISK_REMOVABLE_PROTECTED;
inline constexpr uint8_t kDiskKindRemovable = UFDK_DISK_REMOVABLE;
inline constexpr uint8_t kDiskKindCdrom = UFDK_DISK_CDROM;

// The letter a record names (the byte at offset 4 of Path).
inline char record_letter(const DiskInfo& record) {
  return record.Path[4];
}

// Tells the controller family of FWVersion, passes the scan's "Disk %c is
// ..." line and sets UBlockUnit; nullopt (and no line) when unsupported.
std::optional<ChipFamily> IdentifyController(char letter);

// 1 when the UBlock's VID and PID are both non-zero and equal the ones the
// controller holds in memory, else 0. Expects FWVersion and UBlockUnit set.
uint32_t CheckDeviceID(transport::DeviceHandle& handle);

// Sweeps C..Z under the scan lock and fills records from index 0, one per
// accepted drive; returns how many. reserved, when given, receives 0.
uint32_t ScanDisks(std::span<DiskInfo> records, int32_t* reserved);

}  // namespace ufdk::discovery
