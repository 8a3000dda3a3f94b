// The removable-disk space of a drive (all but the hidden area and the
// CD-ROM) divided between data LUN 0 and data LUN 1, each with a public part
// and a password-protected private part; the capacity writer and the merge
// of two data LUNs into one that come before a new division.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "areas/partition_sizing.h"
#include "transport/device_handle.h"

namespace ufdk::areas {

// Characters of a label that are used.
inline constexpr size_t kLabelLength = 11;

// One data LUN as the caller asks for it; the texts end where they end in the
// caller's record (at most 16, 32 and 12 characters are looked at).
struct RemovablePartition {
  uint32_t TotalSectors = 0;
  uint32_t PrivateSectors = 0;
  std::string_view PasswordText;
  std::string_view HintText;
  std::string_view VolumeLabel;
};

struct RemovableSizes {
  uint32_t lun0Size = 0;
  uint32_t lun0PrivateSize = 0;
  uint32_t lun1Size = 0;
  uint32_t lun1PrivateSize = 0;
};

// Sizes of both data LUNs and their private parts (LUN 1's stay 0 when
// record 1 is the CD-ROM).
RemovableSizes GetRemovableDrivePartitions(transport::DeviceHandle& handle);

// Divides the present total of both data LUNs anew, keeping the hidden area
// and the CD-ROM; formats the new areas, sets passwords and reloads.
bool SetRemovableDrivePartitions(char letter, const RemovablePartition& first,
                                 const RemovablePartition& second);

// A data LUN of the new division and the password its private part gets.
struct RemovableLun {
  uint32_t publicSectors = 0;
  uint32_t privateSectors = 0;
  std::string_view password;
  std::string_view hint;
};
// Opens the drive, lays the layout down, sets passwords and allowances and
// reloads the configuration. Only entries with a size take part. False when
// any step failed, the cipher engine's key-record preparation included.
bool _SetRemovableDrivePartitions(const PartitionEntry& hidden, const PartitionEntry& cdrom,
                                  const RemovableLun& lun0, const RemovableLun& lun1, char letter);

// Gives the LUN the letter shows the space of both data LUNs and formats it.
// The label is used when it has at most 11 characters, else Lun0Label's.
bool _ResetRemovableDrivePartitions(char letter, std::optional<std::string_view> label);

// New public and private sizes of LUN `lun`: 0, 3 (a controller of no family
// it serves, or a LUN with no record: nothing sent), 10, 24 or 41.
uint32_t WriteCapacity(transport::DeviceHandle& handle, uint32_t publicSize, uint32_t privateSize,
                       uint8_t lun);

// LUN records the block declares: LunCount, 1 on the families without
// records, 0 for any other controller or when sector 0 cannot be read.
uint8_t ReadLunCount(transport::DeviceHandle& handle);

}  // namespace ufdk::areas
