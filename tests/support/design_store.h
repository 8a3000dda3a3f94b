// A hidden-area store laid down and read back by the format's own rules alone,
// with no code of the library's store: the judge for stores "from the field"
// and for what the library leaves on a drive.
//
//   DesignStore store(sectors);          // an empty store of `sectors` sectors
//   store.put("name", bytes);            // entry at SlotsInUse + 1, data at NextFreeSector
//   store.remove("name");                // 0xE5 mark, UsedSectors lowered, data 0xFF
//   store.image()                        // the store's sectors, to write to a hidden area
//
//   DesignView view = read_design_store(image);  // walks to the end mark or 16 x D
//   view.problems (empty: sound), view.live(), view.file("name")
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ufdk::testing::design {

constexpr uint32_t kSector = 512;
constexpr uint32_t kSlot = 32;
constexpr uint8_t kSignature[8] = {0x5A, 0x69, 0xD2, 0x78, 0x11, 0x96, 0x4B, 0xEE};

inline uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}
inline void put_be32(std::span<uint8_t> b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}
inline uint32_t slots_for(uint32_t nameLength) {
  return nameLength <= 11 ? 1 : (nameLength + 18) / 30 + 1;
}
inline uint32_t sectors_for(uint32_t bytes) {
  return (bytes + kSector - 1) / kSector;
}

// One slot group as the directory holds it.
struct Entry {
  uint32_t slot = 0;
  uint32_t slots = 0;
  bool deleted = false;
  std::string name;  // rebuilt; for a deleted entry its first byte reads 0xE5
  uint32_t start = 0;
  uint32_t size = 0;
};

struct DesignView {
  bool hasStore = false;
  uint32_t dirSectors = 0, dataCapacity = 0, allocated = 0, used = 0, nextFree = 0, slotsInUse = 0;
  std::vector<Entry> entries;  // every group up to the end mark or 16 x D, in order
  std::vector<std::string> problems;
  std::vector<uint8_t> image;  // what was read

  std::vector<Entry> live() const {
    std::vector<Entry> out;
    for (const Entry& e : entries)
      if (!e.deleted) out.push_back(e);
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Entry& e : live()) out.push_back(e.name);
    return out;
  }
  // The first live entry's bytes, as the lookup finds it.
  std::optional<std::vector<uint8_t>> file(const std::string& name) const {
    for (const Entry& e : entries) {
      if (e.deleted || e.name != name) continue;
      const size_t at = (size_t{dirSectors} + e.start) * kSector;
      if (at + e.size > image.size()) return std::nullopt;
      return std::vector<uint8_t>(image.begin() + static_cast<ptrdiff_t>(at),
                                  image.begin() + static_cast<ptrdiff_t>(at + e.size));
    }
    return std::nullopt;
  }
  bool sound() const { return hasStore && problems.empty(); }
};

// Reads a store from the first sectors of a hidden area and holds it against
// the format's invariants.
inline DesignView read_design_store(std::span<const uint8_t> area) {
  DesignView v;
  v.image.assign(area.begin(), area.end());
  if (area.size() < kSector || !std::equal(kSignature, kSignature + 8, area.begin())) return v;
  v.hasStore = true;
  v.dirSectors = be32(area, 8);
  v.dataCapacity = be32(area, 12);
  v.allocated = be32(area, 16);
  v.used = be32(area, 20);
  v.nextFree = be32(area, 24);
  v.slotsInUse = be32(area, 28);
  auto problem = [&](const std::string& p) { v.problems.push_back(p); };
  const uint64_t s = uint64_t{v.dirSectors} + v.dataCapacity;
  if (v.dirSectors != (s + 15) / 16) problem("D does not fit S");
  if (s * kSector > area.size()) problem("the store runs past the area read");
  if (v.nextFree != v.allocated) problem("NextFreeSector differs from AllocatedSectors");
  if (v.allocated > v.dataCapacity || v.used > v.allocated) problem("counters out of order");
  if (!v.problems.empty()) return v;

  const uint32_t limit = 16 * v.dirSectors;
  auto slot = [&](uint32_t i) { return area.subspan(size_t{i} * kSlot, kSlot); };
  uint64_t slotsSeen = 0, allSectors = 0, liveSectors = 0, liveEnd = 0;
  uint32_t i = 1;
  while (i < limit && slot(i)[0] != 0x00) {
    const auto primary = slot(i);
    Entry e;
    e.slot = i;
    e.deleted = primary[0] == 0xE5;
    const uint32_t length = uint32_t{primary[12]} << 8 | primary[13];
    e.slots = slots_for(length);
    e.start = be32(primary, 24);
    e.size = be32(primary, 28);
    if (i + e.slots > limit) {
      problem("a group runs past the directory at slot " + std::to_string(i));
      break;
    }
    auto piece = [&](std::span<const uint8_t> p) {
      const auto end = std::find(p.begin(), p.end(), uint8_t{0});
      e.name.append(p.begin(), end);
    };
    piece(primary.first(11));
    for (uint32_t k = 1; k < e.slots; ++k) {
      const auto c = slot(i + k);
      if (!e.deleted && (c[0] != ((k + 1) | (k == e.slots - 1 ? 0x40 : 0)) || c[11] != 0x0F))
        problem("malformed continuation slot " + std::to_string(i + k));
      piece(c.subspan(1, 10));
      piece(c.subspan(12, 20));
    }
    if (!e.deleted && e.name.size() != length)
      problem("the name at slot " + std::to_string(i) + " does not have its NameLength");
    const uint32_t sectors = sectors_for(e.size);
    if (uint64_t{e.start} + sectors > v.dataCapacity)
      problem("the data of slot " + std::to_string(i) + " leaves the data region");
    if (!e.deleted) {
      if (sectors > 0 && e.start < liveEnd)
        problem("the data of slot " + std::to_string(i) + " is out of order or overlaps");
      if (uint64_t{e.start} + sectors > v.nextFree)
        problem("the data of slot " + std::to_string(i) + " lies past NextFreeSector");
      liveEnd = std::max<uint64_t>(liveEnd, uint64_t{e.start} + sectors);
      liveSectors += sectors;
    }
    allSectors += sectors;
    slotsSeen += e.slots;
    v.entries.push_back(std::move(e));
    i += v.entries.back().slots;
  }
  if (slotsSeen != v.slotsInUse) problem("SlotsInUse does not count the directory's slots");
  if (allSectors != v.allocated) problem("AllocatedSectors does not count the entries' sectors");
  if (liveSectors != v.used) problem("UsedSectors does not count the live files' sectors");
  return v;
}

// Lays a store down the way the format's own writer does: entries packed from
// slot 1 in the order written, data packed from the data region's start.
class DesignStore {
 public:
  explicit DesignStore(uint32_t storeSectors)
      : d_((storeSectors + 15) / 16),
        k_(storeSectors - d_),
        image_(size_t{storeSectors} * kSector) {
    std::copy(kSignature, kSignature + 8, image_.begin());
    put_be32(image_, 8, d_);
    put_be32(image_, 12, k_);
  }

  uint32_t dir_sectors() const { return d_; }
  uint32_t data_capacity() const { return k_; }
  uint32_t slot_limit() const { return 16 * d_; }
  uint32_t slots_in_use() const { return be32(image_, 28); }
  uint32_t next_free() const { return be32(image_, 24); }
  std::span<uint8_t> image() { return image_; }

  // False when the design's writer would not take it (no room in the data
  // region or past the directory's 16 x D - 1 entry slots).
  bool put(const std::string& name, const std::vector<uint8_t>& bytes) {
    const auto length = static_cast<uint32_t>(name.size());
    const uint32_t n = slots_for(length), fs = sectors_for(static_cast<uint32_t>(bytes.size()));
    const uint32_t first = slots_in_use() + 1, start = next_free();
    if (first + n > slot_limit() || start + fs > k_) return false;
    std::copy(bytes.begin(), bytes.end(),
              image_.begin() + static_cast<ptrdiff_t>((size_t{d_} + start) * kSector));
    auto slot = [&](uint32_t i) {
      return std::span<uint8_t>(image_).subspan(size_t{i} * kSlot, kSlot);
    };
    auto copy = [&](std::span<uint8_t> to, size_t from, size_t count) {
      for (size_t k = 0; k < count && from + k < name.size(); ++k)
        to[k] = static_cast<uint8_t>(name[from + k]);
    };
    const auto primary = slot(first);
    std::fill(primary.begin(), primary.end(), uint8_t{0});
    copy(primary, 0, 11);
    primary[12] = static_cast<uint8_t>(length >> 8);
    primary[13] = static_cast<uint8_t>(length);
    put_be32(primary, 24, start);
    put_be32(primary, 28, static_cast<uint32_t>(bytes.size()));
    for (uint32_t k = 1; k < n; ++k) {
      const auto c = slot(first + k);
      std::fill(c.begin(), c.end(), uint8_t{0});
      c[0] = static_cast<uint8_t>((k + 1) | (k == n - 1 ? 0x40 : 0));
      copy(c.subspan(1, 10), 11 + 30 * (k - 1), 10);
      c[11] = 0x0F;
      copy(c.subspan(12, 20), 21 + 30 * (k - 1), 20);
    }
    put_be32(image_, 16, be32(image_, 16) + fs);
    put_be32(image_, 20, be32(image_, 20) + fs);
    put_be32(image_, 24, start + fs);
    put_be32(image_, 28, slots_in_use() + n);
    return true;
  }

  // Marks the first live entry of the name deleted and overwrites its data.
  bool remove(const std::string& name) {
    for (const Entry& e : read_design_store(image_).entries) {
      if (e.deleted || e.name != name) continue;
      image_[size_t{e.slot} * kSlot] = 0xE5;
      put_be32(image_, 20, be32(image_, 20) - sectors_for(e.size));
      const auto at = image_.begin() + static_cast<ptrdiff_t>((size_t{d_} + e.start) * kSector);
      std::fill(at, at + static_cast<ptrdiff_t>(size_t{sectors_for(e.size)} * kSector),
                uint8_t{0xFF});
      return true;
    }
    return false;
  }

 private:
  uint32_t d_;
  uint32_t k_;
  std::vector<uint8_t> image_;
};

}  // namespace ufdk::testing::design
