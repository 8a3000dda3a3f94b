// An area kept in memory, sector by sector, that records every transfer and
// can be told to fail one or to store a sector other than it was given.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "format/area_writer.h"

namespace ufdk::testing {

// Keeps nonzero sectors in a map keyed by sector number; a missing key reads as 512 zero bytes.
// Both transfer directions log the request first and then consult their failure setting, so a
// refused transfer still appears in the log and counts towards its number.
class MemoryArea : public format::AreaWriter {
 public:
  using Sector = std::array<uint8_t, 512>;
  struct Transfer {
    uint32_t sector;
    uint32_t count;
    bool operator==(const Transfer&) const = default;
  };
  // The writes a formatter makes of these runs: each cut into chunks.
  static std::vector<Transfer> chunked(std::initializer_list<Transfer> runs) {
    std::vector<Transfer> out;
    // With a chunk size of 128, a run of 300 sectors from 10 becomes {10, 128}, {138, 128} and
    // {266, 44}.
    for (const Transfer& run : runs)
      for (uint32_t done = 0; done < run.count; done += format::kWriteChunkSectors)
        out.push_back({run.sector + done, std::min(format::kWriteChunkSectors, run.count - done)});
    return out;
  }

  explicit MemoryArea(bool privateArea = false, uint32_t capacity = 0)
      : private_(privateArea), capacity_(capacity) {}

  bool write(uint32_t sector, std::span<const uint8_t> data) override {
    writes.push_back({sector, static_cast<uint32_t>(data.size() / 512)});
    // The log already holds this call, so a value of 1 fails the first write. A failed write
    // stores none of its sectors.
    if (failWrite && *failWrite == writes.size()) return false;
    for (size_t i = 0; i < data.size() / 512; ++i) {
      Sector s;
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(i * 512), 512, s.begin());
      const uint32_t at = sector + static_cast<uint32_t>(i);
      // The write still returns true, so the damage shows only on reading back. Flipping before
      // the zero test keeps a damaged zero sector in the map.
      if (corruptSector && *corruptSector == at) s[100] ^= 0xFF;
      // Erasing also clears older data under a new zero sector.
      if (std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; }))
        sectors_.erase(at);
      else
        sectors_[at] = s;
    }
    return true;
  }
  bool read(uint32_t sector, std::span<uint8_t> data) override {
    reads.push_back({sector, static_cast<uint32_t>(data.size() / 512)});
    if (failRead && *failRead == reads.size()) return false;
    for (size_t i = 0; i < data.size() / 512; ++i) {
      const Sector s = at(sector + static_cast<uint32_t>(i));
      std::copy(s.begin(), s.end(), data.begin() + static_cast<std::ptrdiff_t>(i * 512));
    }
    return true;
  }
  bool private_area() const override { return private_; }
  uint32_t visible_capacity() override { return capacity_; }
  uint32_t last_error() const override { return 31; }

  // Looks at the stored state without logging a read or triggering failRead.
  Sector at(uint32_t sector) const {
    const auto it = sectors_.find(sector);
    return it == sectors_.end() ? Sector{} : it->second;
  }
  // Sectors that hold anything but zeros.
  std::vector<uint32_t> written_sectors() const {
    std::vector<uint32_t> list;
    for (const auto& [n, s] : sectors_) list.push_back(n);
    return list;
  }

  std::vector<Transfer> writes, reads;
  std::optional<size_t> failWrite, failRead;  // 1-based
  std::optional<uint32_t> corruptSector;

 private:
  bool private_;
  // Only reported; transfers are not checked against it.
  uint32_t capacity_;
  std::map<uint32_t, Sector> sectors_;
};

}  // namespace ufdk::testing
