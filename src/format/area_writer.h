// The sector sink the formatters write through: one area of one LUN (public
// or private, or a plain image file in tests and tools). Sector numbers count
// from the area's sector 0, as the area writes do.
#pragma once

#include <cstdint>
#include <span>

#include "common/sector.h"

namespace ufdk::format {

using ufdk::kSectorSize;
// The formatters hand their images to the area in pieces of at most this many
// sectors (1 MiB), so that memory stays small whatever size the area claims.
inline constexpr uint32_t kWriteChunkSectors = 2048;

class AreaWriter {
 public:
  virtual ~AreaWriter() = default;
  // data holds a whole number of sectors.
  virtual bool write(uint32_t sector, std::span<const uint8_t> data) = 0;
  // The same for data the formatter knows to be all zero: an area that keeps
  // zeros in another form (the private area's cipher) may build it once.
  virtual bool write_zeros(uint32_t sector, std::span<const uint8_t> zeros) {
    return write(sector, zeros);
  }
  virtual bool read(uint32_t sector, std::span<uint8_t> data) = 0;
  // Whether this is a private area: only the trace lines depend on it.
  virtual bool private_area() const = 0;
  // The capacity the host sees, for writers given a length of 0; 0 when unknown.
  virtual uint32_t visible_capacity() { return 0; }
  // The platform's error code of the last failed transfer, for trace lines.
  virtual uint32_t last_error() const { return 0; }
};

}  // namespace ufdk::format
