// The fields of the FAT structures, each named once with its byte offset and
// width: both formatters write them and the volume-label code reads them.
// Every multi-byte field is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ufdk::fat {

inline constexpr size_t kLabelSize = 11;

// --- boot record, common part (BIOS parameter block) ---
inline constexpr size_t kJump = 0;                // 3 bytes
inline constexpr size_t kOemName = 3;             // 8 bytes
inline constexpr size_t kBytesPerSector = 11;     // 16 bits
inline constexpr size_t kSectorsPerCluster = 13;  // 8 bits
inline constexpr size_t kReservedSectors = 14;    // 16 bits
inline constexpr size_t kFatCount = 16;           // 8 bits
inline constexpr size_t kRootEntries = 17;        // 16 bits, 0 on FAT32
inline constexpr size_t kTotalSectors16 = 19;     // 16 bits, 0 when kTotalSectors32 holds it
inline constexpr size_t kMedia = 21;              // 8 bits
inline constexpr size_t kFatSectors16 = 22;       // 16 bits, 0 on FAT32
inline constexpr size_t kSectorsPerTrack = 24;    // 16 bits
inline constexpr size_t kHeads = 26;              // 16 bits
inline constexpr size_t kHiddenSectors = 28;      // 32 bits
inline constexpr size_t kTotalSectors32 = 32;     // 32 bits

// --- FAT12/16 extended boot record ---
inline constexpr size_t kDriveNumber16 = 36;     // 8 bits
inline constexpr size_t kReserved16 = 37;        // 8 bits
inline constexpr size_t kBootSignature16 = 38;   // 8 bits
inline constexpr size_t kVolumeId16 = 39;        // 32 bits
inline constexpr size_t kVolumeLabel16 = 43;     // 11 bytes
inline constexpr size_t kFileSystemType16 = 54;  // 8 bytes

// --- FAT32 extended boot record ---
inline constexpr size_t kFatSectors32 = 36;      // 32 bits
inline constexpr size_t kExtendedFlags = 40;     // 16 bits
inline constexpr size_t kFsVersion = 42;         // 16 bits
inline constexpr size_t kRootCluster = 44;       // 32 bits
inline constexpr size_t kFsInfoSector = 48;      // 16 bits
inline constexpr size_t kBackupBootSector = 50;  // 16 bits
inline constexpr size_t kDriveNumber32 = 64;     // 8 bits
inline constexpr size_t kReserved32 = 65;        // 8 bits
inline constexpr size_t kBootSignature32 = 66;   // 8 bits
inline constexpr size_t kVolumeId32 = 67;        // 32 bits
inline constexpr size_t kVolumeLabel32 = 71;     // 11 bytes
inline constexpr size_t kFileSystemType32 = 82;  // 8 bytes

// The extended boot signature: volume ID, label and type follow.
inline constexpr uint8_t kExtendedBootSignature = 0x29;

// --- end of a boot sector, MBR or FSInfo sector ---
inline constexpr size_t kSignature = 510;  // 0x55 0xAA
inline constexpr uint8_t kSignature0 = 0x55;
inline constexpr uint8_t kSignature1 = 0xAA;

// --- master boot record ---
inline constexpr size_t kPartitionTable = 446;
inline constexpr size_t kPartitionEntrySize = 16;
inline constexpr size_t kPartitionStatus = 0;    // 8 bits, 0x80 active
inline constexpr size_t kPartitionChsFirst = 1;  // 3 bytes
inline constexpr size_t kPartitionType = 4;      // 8 bits
inline constexpr size_t kPartitionChsLast = 5;   // 3 bytes
inline constexpr size_t kPartitionStart = 8;     // 32 bits
inline constexpr size_t kPartitionSectors = 12;  // 32 bits

// --- FSInfo sector ---
inline constexpr size_t kFsInfoLeadSignature = 0;      // "RRaA"
inline constexpr size_t kFsInfoStructSignature = 484;  // "rrAa"
inline constexpr size_t kFsInfoFreeCount = 488;        // 32 bits
inline constexpr size_t kFsInfoNextFree = 492;         // 32 bits
inline constexpr uint32_t kFsInfoLeadValue = 0x41615252;
inline constexpr uint32_t kFsInfoStructValue = 0x61417272;

// --- directory entry ---
inline constexpr size_t kDirEntrySize = 32;
inline constexpr size_t kDirName = 0;           // 11 bytes
inline constexpr size_t kDirAttributes = 11;    // 8 bits
inline constexpr size_t kDirWriteTime = 22;     // 16 bits, then the date
inline constexpr size_t kDirWriteDate = 24;     // 16 bits
inline constexpr size_t kDirFirstCluster = 26;  // 16 bits
inline constexpr size_t kDirFileSize = 28;      // 32 bits
inline constexpr uint8_t kAttrVolumeId = 0x08;
inline constexpr uint8_t kAttrLongName = 0x0F;
inline constexpr uint8_t kDirEntryEnd = 0x00;
inline constexpr uint8_t kDirEntryFree = 0xE5;
// A name whose first byte is 0xE5 is stored with 0x05 there.
inline constexpr uint8_t kDirEntryE5Escape = 0x05;

}  // namespace ufdk::fat
