// The aligned formatter: the whole metadata of a partitioned FAT volume as one
// zero-filled image, written in chunks of bounded size and checked by reading
// the master boot record and the boot record back.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "format/aligned_layout.h"
#include "format/area_writer.h"
#include "format/fat_structures.h"

namespace ufdk::format {

// The file-system choice every caller passes: FAT32 from 512 MB, else FAT16/12.
inline constexpr uint32_t kFileSystemChoiceAuto = 2;
// The aligned layout serves areas of 16 MB and more; smaller ones are refused
// and take the fixed-geometry writers.
inline constexpr uint32_t kAlignedFormatMinSectors = 0x8000;

std::array<uint8_t, 512> aligned_master_boot_record(const AlignedLayout& layout);
std::array<uint8_t, 512> aligned_boot_record(const AlignedLayout& layout, std::string_view label);
// Free clusters the FSInfo sector reports: all but the root directory's.
uint32_t aligned_free_clusters(const AlignedLayout& layout);
// Sectors [from, from + out.size() / 512) of the image of image_sectors()
// sectors, from the master boot record on; the formatter writes it a chunk
// at a time. Answers whether the part holds any structure (false: all zero).
bool aligned_image_part(const AlignedLayout& layout, std::string_view label, uint32_t from,
                        std::span<uint8_t> out);

// Formats `areaSectors` sectors of the area from sector `first` on, with the
// flash allocation unit given (0 takes the fixed unit). Returns 0, 22
// (image buffer), 33 (no FAT type fits, or a read-back failed) or 34 (the
// write failed or a read-back differs). Other choices are taken as choice 2.
uint32_t _UFD_DoFormat(AreaWriter& area, std::string_view label, uint32_t choice, uint32_t first,
                       uint32_t areaSectors, uint32_t allocationUnit);

}  // namespace ufdk::format
