// The boot code the formatters place in the master boot record and the boot
// sectors. None of these volumes is meant to boot: the code prints
// "Not a bootable disk" through the video BIOS and halts. It is position
// independent, so the same bytes serve at every offset they are placed at.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ufdk::format {

// Constant sectors and blocks of the fixed-geometry writers.
inline constexpr size_t kMbrCodeBlockSize = 432;
inline constexpr size_t kFat16TailOffset = 62;  // boot-sector bytes 62..511
inline constexpr size_t kFat32TailOffset = 90;  // boot-sector bytes 90..511
using Sector = std::array<uint8_t, 512>;

std::array<uint8_t, kMbrCodeBlockSize> mbr_code_block();
std::array<uint8_t, 512 - kFat16TailOffset> fat16_boot_tail();
std::array<uint8_t, 512 - kFat32TailOffset> fat32_boot_tail();
// Sector 2 of the FAT32 reserved region: empty apart from the signature.
Sector fat32_second_boot_sector();

// Templates of the aligned formatter: the master boot record (code, then zero
// from byte 248 on), the FAT12/16 and the FAT32 boot sector.
Sector mbr_template();
Sector fat16_boot_template();
Sector fat32_boot_template();

// Stores 0x55 0xAA at bytes 510..511.
void put_boot_signature(std::span<uint8_t, 512> sector);

}  // namespace ufdk::format
