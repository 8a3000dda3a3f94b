// The five writers of a fixed-geometry FAT volume and SetupVolume, which
// chains them. Each writes its structures straight to the area; sector
// numbers count from `first`, the area sector the master boot record goes to.
#pragma once

#include <cstdint>
#include <string_view>

#include "format/area_writer.h"
#include "format/fat_volume.h"

namespace ufdk::format {

inline constexpr uint32_t kSetupVolumeSerial = 1234;

// The master boot record, partition at 63. length 0 asks the area for its
// visible capacity. Returns P, or 0 when the area cannot hold a volume of the
// kind or the write fails.
uint32_t SetupMBA(AreaWriter& area, uint8_t fat16, uint32_t length, uint32_t first);

// Boot record of the FAT16 writer (FAT12 on partitions too small for FAT16):
// out R, F and the FAT type that SetupFAT_FAT16 must be given. The label
// goes into the boot record as well as the root directory.
bool SetupPBR_FAT16(AreaWriter& area, uint32_t partitionSectors, uint32_t serial,
                    std::string_view label, uint8_t& reserved, uint32_t& fatSectors, uint32_t first,
                    FatType& fatType);
// Both FATs and the root directory; timeStamp as GetFatTimeStamp gives it.
// Returns the root directory's sector (63 + R + 2F), or 0 on failure.
uint32_t SetupFAT_FAT16(AreaWriter& area, std::string_view label, uint8_t reserved,
                        uint32_t fatSectors, uint32_t first, uint32_t timeStamp,
                        FatType fatType = FatType::Fat16);

bool SetupPBR_FAT32(AreaWriter& area, uint32_t partitionSectors, uint32_t serial,
                    std::string_view label, uint8_t& reserved, uint8_t& sectorsPerCluster,
                    uint32_t& fatSectors, uint32_t first);
uint32_t SetupFAT_FAT32(AreaWriter& area, std::string_view label, uint8_t sectorsPerCluster,
                        uint8_t reserved, uint32_t fatSectors, uint32_t first, uint32_t timeStamp);

// Returns 0, 38 (master boot record), 39 (boot record) or 40 (FATs, root).
uint32_t SetupVolume(AreaWriter& area, uint8_t fat16, std::string_view label, uint32_t length,
                     uint32_t first, uint32_t timeStamp);

}  // namespace ufdk::format
