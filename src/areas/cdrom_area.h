// The emulated CD-ROM LUN: its area filled with the bytes of an image file,
// sector for sector from the area's first sector, and the refresh that makes
// the host read the LUN anew. The image is written as it is; its file system
// is neither read nor checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "transport/device_handle.h"

namespace ufdk::areas {

// The image goes to the drive in chunks of 128 sectors, one write each.
inline constexpr size_t kImageChunkSize = 0x10000;

// An image file as the copy reads it.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // The size in bytes; nullopt when it cannot be told (not a regular file).
  virtual std::optional<uint64_t> size() = 0;
  // Fills the buffer unless the image ends first: the bytes read (0 at the
  // end), or nullopt when the read fails.
  virtual std::optional<size_t> read(std::span<uint8_t> buffer) = 0;
};

// An existing file opened read-only as raw bytes; null when it cannot be.
std::unique_ptr<ImageSource> open_image_file(const char* path);

struct CdromArea {
  uint32_t start = 0;    // first sector, as the data commands address it
  uint32_t sectors = 0;  // LunPublicSize of the CD-ROM record
};

// The area of the CD-ROM record: 0, or 3 (a family without a CD-ROM area),
// 60 (no CD-ROM record) or 10.
uint32_t FindCDROMArea(transport::DeviceHandle& handle, CdromArea& area);

// The image into the area: 0, or 33 (a read of the image failed), 34 (a
// write failed: the sectors before the failing chunk stay written) or 64 (the
// image is larger than the area or its size cannot be told: refused before
// anything is written; an image that grows while it is copied stops before
// the chunk that would pass the end) or 66 (asked to end, call_cancel.h:
// between chunks; once a chunk is written the first one is cleared again, so
// no image that reads as whole is left). The last sector of an image that ends
// inside it is filled with zeros.
uint32_t CopyImageToCDROM(transport::DeviceHandle& handle, ImageSource& image,
                          const CdromArea& area);

// 0, or 36 (no such file), 43 (it cannot be opened) or a code above.
uint32_t _UpdateCDROM(transport::DeviceHandle& handle, const char* imagePath);
// The same from an image already in memory: 0 or the codes of the copy.
uint32_t _UpdateCDROMFromBytes(transport::DeviceHandle& handle, std::span<const uint8_t> image);

// Refresh, four capacity reads and a start of the unit, 200 ms apart. The
// results are not examined; returns true.
bool RefreshCDROMLun(transport::DeviceHandle& handle);

}  // namespace ufdk::areas
