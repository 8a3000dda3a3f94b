// The image file: positioned reads and writes on one sparse file, the fixed
// region layout and the header that carries the controller's state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ufdk_emu/virtual_drive.h"

namespace ufdk::emu {

// One open image file. Reads and writes go straight to the file at an offset
// (pread/pwrite or their Win32 twins); nothing is buffered here.
class ImageFile {
 public:
  static std::unique_ptr<ImageFile> create_new(const std::filesystem::path& path,
                                               std::string* error);
  // Opens for reading and writing; where the system refuses writing (the
  // file's mode, a read-only mount) for reading only, with the reason kept.
  static std::unique_ptr<ImageFile> open_existing(const std::filesystem::path& path,
                                                  std::string* error);
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  bool read_at(uint64_t offset, std::span<uint8_t> out) const;
  bool write_at(uint64_t offset, std::span<const uint8_t> in);
  bool set_size(uint64_t size);  // grows sparse
  std::optional<uint64_t> size() const;
  // Why the file is open for reading only; nullopt when it can be written.
  const std::optional<std::string>& read_only() const { return readOnly_; }
  // The file itself, whatever name opened it: "file:" and its device and
  // inode (volume and file index on Windows); empty when it cannot be told.
  std::string identity() const;

 private:
  explicit ImageFile(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;
  std::optional<std::string> readOnly_;
};

// Region layout of a version-1 image (byte offsets).
inline constexpr char kImageMagic[8] = {'U', 'F', 'D', 'K', 'V', 'D', 'R', 'V'};
inline constexpr uint32_t kImageVersion = 1;
inline constexpr uint64_t kHeaderSize = 4096;
inline constexpr uint64_t kUblockOffset = 0x1000;
inline constexpr uint32_t kUblockSectors = 256;  // one per 8-bit sector index
inline constexpr uint64_t kMemoryOffset = 0x21000;
inline constexpr uint32_t kMemorySize = 0x10000;
inline constexpr uint64_t kPageStateOffset = 0x31000;
inline constexpr uint64_t kRawFlashOffset = 0x40000;
inline constexpr uint64_t kDataOffset = 0x200000;
inline constexpr uint64_t kDataAlignment = 0x100000;

// Raw flash geometry: 8 blocks; 4 sectors per page and 64 pages per block
// unless the image was made with others (powers of two within the limits).
inline constexpr uint32_t kRawSectorsPerPage = 4;
inline constexpr uint32_t kRawPagesPerBlock = 64;
inline constexpr uint32_t kRawBlocks = 8;
// The erase command names a page's 4-sector step in one byte.
inline constexpr uint32_t kMaxRawSectorsPerPage = 256;
// The page states live in the 60 KiB before the raw flash.
inline constexpr uint32_t kMaxRawPagesPerBlock = 4096;
inline constexpr uint32_t kMaxRawSectorsPerBlock = 65536;
inline constexpr uint8_t kPageErased = 0xFF;
inline constexpr uint8_t kPageProgrammed = 0x00;

inline constexpr size_t kMaxLuns = 3;

// One LUN of the layout the controller has loaded, with its runtime state.
struct LunState {
  uint8_t flags = 0;  // LunFlags as loaded (AA/TV7101: 0)
  bool cdrom = false;
  bool privateShown = false;
  bool writeProtected = false;
  // Status bit 6: raised by the controller (here by the test hook), cleared
  // when the host writes the LUN's status byte without it.
  bool statusBit6 = false;
  uint32_t start = 0;  // first flash sector of the public area
  uint32_t publicSectors = 0;
  uint32_t privateSectors = 0;
  uint32_t privateStart = 0;  // first flash sector of the private area
};

struct ImageHeader {
  Family family = Family::TV7122;
  uint32_t fwVersion = 0;
  uint32_t totalSectors = 0;
  bool cipher = false;
  bool usb1 = false;
  uint64_t ublockOffset = kUblockOffset;
  uint32_t ublockSectors = kUblockSectors;
  uint64_t memoryOffset = kMemoryOffset;
  uint64_t pageStateOffset = kPageStateOffset;
  uint64_t rawFlashOffset = kRawFlashOffset;
  uint32_t rawBlocks = kRawBlocks;
  uint32_t rawSectorsPerPage = kRawSectorsPerPage;
  uint32_t rawPagesPerBlock = kRawPagesPerBlock;
  bool rawSelectBit5 = false;  // geometry byte 31 bit 5
  uint64_t dataOffset = kDataOffset;
  uint64_t attachGeneration = 0;
  uint64_t reloadCount = 0;
  std::vector<LunState> luns;
  ImageFaults faults;

  uint64_t file_size() const { return dataOffset + uint64_t{totalSectors} * 512; }
  uint32_t raw_pages() const { return rawBlocks * rawPagesPerBlock; }
  uint32_t raw_sectors() const { return raw_pages() * rawSectorsPerPage; }
};

// The header occupies the first bytes of the file; the rest of its 4 KiB is 0.
inline constexpr size_t kHeaderBytes = 260;
// Why a raw flash geometry cannot be laid down; nullopt when it can.
std::optional<std::string> raw_geometry_problem(uint32_t sectorsPerPage, uint32_t pagesPerBlock);
// The data region's offset: after the raw flash, aligned.
uint64_t data_offset_after_raw_flash(uint32_t rawSectors);

void encode_header(const ImageHeader& header, std::span<uint8_t, kHeaderBytes> out);
std::optional<ImageHeader> decode_header(std::span<const uint8_t, kHeaderBytes> in,
                                         std::string* error);

}  // namespace ufdk::emu
