// Partition sizing and the removable-drive partitions.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "api/caller_text.h"
#include "api/export_guard.h"
#include "areas/partition_sizing.h"
#include "areas/removable_partitions.h"
#include "common/trace.h"
#include "common/volume_label_rules.h"
#include "controller/capacity.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace {

using ufdk::api::field_text;

using ufdk::transport::DeviceHandle;

// The text fields are read through field_text, so a password, hint or label that fills its field
// needs no terminator. The views it returns point into the caller's record, which must stay
// unchanged during the call.
ufdk::areas::RemovablePartition partition_of(const UFDK_RemovablePartition& record) {
  return {record.TotalSectors, record.PrivateSectors, field_text(record.PasswordText),
          field_text(record.HintText), field_text(record.VolumeLabel)};
}

// The label as the volume gets it (its first 11 characters) must be one a
// FAT checker accepts; the second record's only when it is used.
bool labels_valid(const ufdk::areas::RemovablePartition& first,
                  const ufdk::areas::RemovablePartition& second) {
  // Only the part that reaches the volume is judged: "MYBACKUPDISK1" is checked as "MYBACKUPDIS",
  // so a bad character after the eleventh does not matter. Shorter labels are checked whole.
  const auto used = [](std::string_view label) {
    return ufdk::IsValidVolumeLabel(label.substr(0, ufdk::fat::kLabelSize));
  };
  return used(first.VolumeLabel) && (second.TotalSectors == 0 || used(second.VolumeLabel));
}

}  // namespace

// Each handle closes when it leaves scope, on every path, unless the
// configuration reload has closed it already. Missing outputs or records are
// refused before the drive is opened.

extern "C" UFDK_API int UFDK_CALL UFDK_SettingPartitionSize(uint32_t cdromSize, uint32_t spareSize,
                                                            uint32_t hiddenSize, char letter) {
  return ufdk::api::guarded(true, 0, [&] {
    DeviceHandle handle = ufdk::transport::OpenUsb(letter);
    if (!handle) return 0;
    return ufdk::areas::SettingPartitionSize(handle, cdromSize, spareSize, hiddenSize) ? 1 : 0;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_GetPartitionSize(uint32_t* publicSize, uint32_t* cdromSize,
                                                        uint32_t* hiddenSize, char letter) {
  return ufdk::api::guarded(
      publicSize != nullptr && cdromSize != nullptr && hiddenSize != nullptr, 0, [&] {
        DeviceHandle handle = ufdk::transport::OpenUsbOrTrace(letter, "UFDK_GetPartitionSize:");
        if (!handle) return 0;
        const ufdk::areas::PartitionSizes sizes = ufdk::areas::GetPartitionSize(handle);
        *publicSize = sizes.publicSize;
        *cdromSize = sizes.cdromSize;
        *hiddenSize = sizes.hiddenSize;
        return 1;
      });
}

extern "C" UFDK_API int UFDK_CALL UFDK_GetCDROMPartitionSize(uint32_t* size, char letter) {
  return ufdk::api::guarded(size != nullptr, 0, [&] {
    *size = 0;
    DeviceHandle handle = ufdk::transport::OpenUsb(letter);
    if (!handle) return 0;
    *size = ufdk::controller::ReadCDROMCapacity(handle);
    return 1;
  });
}

extern "C" UFDK_API int UFDK_CALL UFDK_GetRemovableDrivePartitions(uint32_t* lun0Size,
                                                                   uint32_t* lun0PrivateSize,
                                                                   uint32_t* lun1Size,
                                                                   uint32_t* lun1PrivateSize,
                                                                   char letter) {
  return ufdk::api::guarded(lun0Size != nullptr && lun0PrivateSize != nullptr &&
                                lun1Size != nullptr && lun1PrivateSize != nullptr,
                            0, [&] {
                              *lun0Size = *lun0PrivateSize = *lun1Size = *lun1PrivateSize = 0;
                              DeviceHandle handle = ufdk::transport::OpenUsb(letter);
                              if (!handle) return 0;
                              const ufdk::areas::RemovableSizes sizes =
                                  ufdk::areas::GetRemovableDrivePartitions(handle);
                              *lun0Size = sizes.lun0Size;
                              *lun0PrivateSize = sizes.lun0PrivateSize;
                              *lun1Size = sizes.lun1Size;
                              *lun1PrivateSize = sizes.lun1PrivateSize;
                              return 1;
                            });
}

extern "C" UFDK_API int UFDK_CALL UFDK_SetRemovableDrivePartitions(
    const UFDK_RemovablePartition* first, const UFDK_RemovablePartition* second, char letter) {
  return ufdk::api::guarded(first != nullptr && second != nullptr, 0, [&] {
    const auto lun0 = partition_of(*first);
    const auto lun1 = partition_of(*second);
    if (!labels_valid(lun0, lun1)) {
      ufdk::DbgTrace("UFDK_SetRemovableDrivePartitions: Disk %c: volume label not valid\n", letter);
      return 0;
    }
    return ufdk::areas::SetRemovableDrivePartitions(letter, lun0, lun1) ? 1 : 0;
  });
}
