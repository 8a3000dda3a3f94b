/*
 * Builds the constant blocks and sectors the formatters start from, around one 50-byte program
 * that prints a message and halts. code_block puts it at the front of a zeroed array; the
 * functions above it choose the size and whether the signature is stored. Bytes that a template
 * does not set stay zero, and each call returns its own array, so a caller can patch it freely.
 */
#include "format/boot_code.h"

#include <algorithm>
#include <cstring>

#include "common/fat_fields.h"

namespace ufdk::format {
namespace {

// cld; push cs; pop ds; call $+3; pop si; add si, 0x16 (the message);
// next: lodsb; test al, al; jz halt; mov ah, 0x0E; mov bx, 7; int 0x10;
// jmp next; halt: cli; hlt; jmp halt.
constexpr std::array<uint8_t, 50> kNotBootable = {
    0xFC, 0x0E, 0x1F, 0xE8, 0x00, 0x00, 0x5E, 0x83, 0xC6, 0x16, 0xAC, 0x84, 0xC0,
    0x74, 0x09, 0xB4, 0x0E, 0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2, 0xFA, 0xF4,
    0xEB, 0xFD, 'N',  'o',  't',  ' ',  'a',  ' ',  'b',  'o',  'o',  't',  'a',
    'b',  'l',  'e',  ' ',  'd',  'i',  's',  'k',  '\r', '\n', 0x00};

constexpr size_t kMbrTemplateCodeEnd = 248;

// N must be at least 50, since the copy does not check the block's size; the smallest used here is
// 422. The program must stay whole: its call pushes offset 6, and 6 + 0x16 = 28 is where the text
// begins.
template <size_t N>
std::array<uint8_t, N> code_block() {
  std::array<uint8_t, N> block{};
  std::copy(kNotBootable.begin(), kNotBootable.end(), block.begin());
  return block;
}

// A boot-sector tail from offset on: the code, zeros, and the signature.
template <size_t Offset>
std::array<uint8_t, 512 - Offset> boot_tail() {
  auto tail = code_block<512 - Offset>();
  // Indexes count from Offset, so sector byte 510 is entry 448 of the tail that starts at 62.
  tail[fat::kSignature - Offset] = fat::kSignature0;
  tail[fat::kSignature + 1 - Offset] = fat::kSignature1;
  return tail;
}

}  // namespace

std::array<uint8_t, kMbrCodeBlockSize> mbr_code_block() {
  return code_block<kMbrCodeBlockSize>();
}
std::array<uint8_t, 512 - kFat16TailOffset> fat16_boot_tail() {
  return boot_tail<kFat16TailOffset>();
}
std::array<uint8_t, 512 - kFat32TailOffset> fat32_boot_tail() {
  return boot_tail<kFat32TailOffset>();
}

Sector fat32_second_boot_sector() {
  Sector sector{};
  put_boot_signature(sector);
  return sector;
}

// Bytes 510..511 stay zero here, unlike in the two boot templates.
Sector mbr_template() {
  static_assert(kNotBootable.size() <= kMbrTemplateCodeEnd);
  return code_block<512>();
}

Sector fat16_boot_template() {
  Sector sector{};
  constexpr std::array<uint8_t, 3> jump = {0xEB, 0x00, 0x90};
  std::copy(jump.begin(), jump.end(), sector.begin());
  std::fill_n(sector.begin() + fat::kOemName, 8, uint8_t{' '});
  sector[fat::kBootSignature16] = fat::kExtendedBootSignature;
  constexpr std::array<uint8_t, 4> volumeId = {0x13, 0x18, 0xFD, 0xE0};
  std::copy(volumeId.begin(), volumeId.end(), sector.begin() + fat::kVolumeId16);
  put_boot_signature(sector);
  return sector;
}

Sector fat32_boot_template() {
  Sector sector{};
  // The displacement counts from byte 2, and 2 + 0x58 = 90 is where the tail with the program is
  // copied, so the two must change together.
  constexpr std::array<uint8_t, 3> jump = {0xEB, 0x58, 0x90};
  std::copy(jump.begin(), jump.end(), sector.begin());
  std::memcpy(sector.data() + fat::kOemName, "MSDOS5.0", 8);
  sector[fat::kBootSignature32] = fat::kExtendedBootSignature;
  const auto tail = fat32_boot_tail();
  std::copy(tail.begin(), tail.end(), sector.begin() + kFat32TailOffset);
  return sector;
}

void put_boot_signature(std::span<uint8_t, 512> sector) {
  sector[fat::kSignature] = fat::kSignature0;
  sector[fat::kSignature + 1] = fat::kSignature1;
}

}  // namespace ufdk::format
