#include "provision/surface.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <span>
#include <vector>

#include "common/byte_order.h"
#include "common/failure_cause.h"
#include "common/process_state.h"
#include "common/sector.h"
#include "common/secure_random.h"
#include "common/trace.h"
#include "controller/area_access.h"
#include "controller/capacity.h"
#include "controller/status.h"
#include "controller/ublock.h"
#include "controller/ublock_layout.h"
#include "format/format_disk.h"
#include "transport/families.h"
#include "transport/open_usb.h"

namespace ufdk::provision {
namespace {

using transport::DeviceHandle;

constexpr uint32_t kPieceSectors = 2048;  // 1 MiB a transfer
constexpr uint32_t kMiBSectors = 2048;
constexpr uint32_t kSamplePlaces = 256;
constexpr uint32_t kSampleSectors = 64;  // 32 KiB at each place
constexpr size_t kLunRecords = 3;
constexpr std::array<uint8_t, 8> kMagic = {'U', 'F', 'D', 'K', 'S', 'U', 'R', 'F'};
constexpr size_t kKeyAt = 8;
constexpr size_t kAreaAt = 16;
constexpr size_t kSectorAt = 20;
constexpr size_t kPatternAt = 24;

struct Piece {
  uint32_t first;
  uint32_t count;
};

struct Area {
  uint8_t lun = 0;
  bool privateArea = false;
  uint32_t first = 0;  // added to every area sector (a TV7126 private part not shown)
  uint32_t sectors = 0;
  std::vector<Piece> pieces;  // ascending, apart, at most kPieceSectors each

  uint32_t id() const { return uint32_t{lun} << 1 | (privateArea ? 1u : 0u); }
  std::string name() const {
    return "LUN " + std::to_string(lun) + (privateArea ? " private area" : " public area");
  }
};

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// What sector `sector` of area `area` holds in this run: the marks, the
// run's key, its own address, then a stream drawn from all three.
void fill_sector(std::span<uint8_t> out, uint64_t key, uint32_t area, uint32_t sector) {
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  store_le32(out, kKeyAt, static_cast<uint32_t>(key));
  store_le32(out, kKeyAt + 4, static_cast<uint32_t>(key >> 32));
  store_le32(out, kAreaAt, area);
  store_le32(out, kSectorAt, sector);
  uint64_t state = mix(key ^ mix(uint64_t{area} << 32 | sector));
  for (size_t at = kPatternAt; at < kSectorSize; at += 8) {
    state += 0x9E3779B97F4A7C15ull;
    const uint64_t v = mix(state);
    store_le32(out, at, static_cast<uint32_t>(v));
    store_le32(out, at + 4, static_cast<uint32_t>(v >> 32));
  }
}

enum class Seen : uint8_t { Good, Alias, Changed, Unreadable };

// A sector read back: its own block, another address's block of this run
// (the two share a cell), or anything else.
Seen look(std::span<const uint8_t> got, uint64_t key, uint32_t area, uint32_t sector,
          std::span<uint8_t> scratch) {
  fill_sector(scratch, key, area, sector);
  if (std::equal(got.begin(), got.end(), scratch.begin())) return Seen::Good;
  if (!std::equal(got.begin(), got.begin() + kAreaAt, scratch.begin())) return Seen::Changed;
  const uint32_t otherArea = load_le32(got, kAreaAt);
  const uint32_t otherSector = load_le32(got, kSectorAt);
  fill_sector(scratch, key, otherArea, otherSector);
  return std::equal(got.begin(), got.end(), scratch.begin()) ? Seen::Alias : Seen::Changed;
}

bool write_area(DeviceHandle& handle, const Area& a, uint32_t sector,
                std::span<const uint8_t> data) {
  const auto count = static_cast<uint32_t>(data.size() / kSectorSize);
  return a.privateArea
             ? controller::USBWritePrivateData(handle, data, a.first + sector, count, a.lun)
             : controller::USBWritePublicData(handle, data, a.first + sector, count, a.lun);
}

bool read_area(DeviceHandle& handle, const Area& a, uint32_t sector, std::span<uint8_t> data) {
  const auto count = static_cast<uint32_t>(data.size() / kSectorSize);
  return a.privateArea
             ? controller::USBReadPrivateData(handle, data, a.first + sector, count, a.lun)
             : controller::USBReadPublicData(handle, data, a.first + sector, count, a.lun);
}

// Reads the sectors, halving a read that fails until the sectors that cannot
// be read stand alone; readable[i] tells which did.
void read_finding_bad(DeviceHandle& handle, const Area& a, uint32_t sector, std::span<uint8_t> data,
                      std::span<uint8_t> readable) {
  if (read_area(handle, a, sector, data)) {
    std::fill(readable.begin(), readable.end(), uint8_t{1});
    return;
  }
  const size_t count = readable.size();
  if (count == 1) {
    readable[0] = 0;
    return;
  }
  const size_t half = count / 2;
  read_finding_bad(handle, a, sector, data.first(half * kSectorSize), readable.first(half));
  read_finding_bad(handle, a, sector + static_cast<uint32_t>(half),
                   data.subspan(half * kSectorSize), readable.subspan(half));
}

// Whole pieces of at most kPieceSectors over sorted, possibly overlapping ranges.
std::vector<Piece> pieces_over(std::vector<Piece> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const Piece& x, const Piece& y) { return x.first < y.first; });
  std::vector<Piece> merged;
  for (const Piece& r : ranges) {
    if (!merged.empty() && uint64_t{merged.back().first} + merged.back().count >= r.first) {
      const uint64_t end = std::max(uint64_t{merged.back().first} + merged.back().count,
                                    uint64_t{r.first} + r.count);
      merged.back().count = static_cast<uint32_t>(end - merged.back().first);
    } else {
      merged.push_back(r);
    }
  }
  std::vector<Piece> pieces;
  for (const Piece& r : merged)
    for (uint32_t done = 0; done < r.count; done += kPieceSectors)
      pieces.push_back({r.first + done, std::min(kPieceSectors, r.count - done)});
  return pieces;
}

std::vector<Piece> plan(SurfaceMode mode, uint32_t sectors) {
  if (mode == SurfaceMode::Full) return pieces_over({{0, sectors}});
  // Places a power of two apart: a flash wrapping at a power-of-two size lands
  // a later place on an earlier one.
  const uint32_t spacing = std::max(1u, std::bit_floor(sectors / kSamplePlaces));
  const uint32_t length = std::min(spacing, kSampleSectors);
  std::vector<Piece> ranges = {{0, std::min(kMiBSectors, sectors)}};
  ranges.push_back({sectors - ranges.front().count, ranges.front().count});
  for (uint64_t at = 0; at < sectors; at += spacing)
    ranges.push_back({static_cast<uint32_t>(at),
                      static_cast<uint32_t>(std::min<uint64_t>(length, sectors - at))});
  return pieces_over(std::move(ranges));
}

struct Refusal {
  std::string reason;
  Result cause;
};

// The data LUNs' areas, in the order the flash holds them, or why none can
// be checked.
std::optional<Refusal> find_areas(DeviceHandle& handle, std::vector<Area>& areas) {
  controller::UBlockBuffer block{};
  if (!controller::ReadUBlock(handle, block, controller::kMainSectorIndex))
    return Refusal{"configuration block unreadable", Result::kIoError};
  const controller::ConstUBlockSector sector(block, FWVersion());
  std::vector<std::pair<uint8_t, uint32_t>> luns;  // index, public sectors
  if (has_lun_records(FWVersion())) {
    const size_t records = std::min<size_t>(sector.lun_count(), kLunRecords);
    for (size_t i = 0; i < records; ++i) {
      const auto record = sector.lun_record(static_cast<uint8_t>(i));
      if (!record || record->cdrom_flagged()) continue;  // never over a CD-ROM image
      if (record->public_size() == 0 && record->private_size() == 0) continue;
      luns.emplace_back(static_cast<uint8_t>(i), record->public_size());
    }
  } else {
    luns.emplace_back(uint8_t{0}, controller::ReadPublicCapacity(handle, 0));
  }
  for (const auto& [lun, publicSectors] : luns) {
    Area pub;
    pub.lun = lun;
    pub.sectors = publicSectors;
    const auto bounds = format::private_area_bounds(handle, lun);
    if (!bounds) return Refusal{"configuration block unreadable", Result::kIoError};
    Area priv;
    priv.lun = lun;
    priv.privateArea = true;
    priv.first = bounds->first;
    priv.sectors = bounds->sectors;
    for (Area* a : {&pub, &priv}) {
      if (a->sectors == 0) continue;
      if (uint64_t{a->first} + a->sectors > UINT32_MAX ||
          !controller::area_fits_flash(handle, a->sectors))
        return Refusal{a->name() + " larger than the flash", Result::kTooSmall};
      areas.push_back(std::move(*a));
    }
  }
  if (areas.empty()) return Refusal{"no data area", Result::kTooSmall};
  const bool anyPublic =
      std::any_of(areas.begin(), areas.end(), [](const Area& a) { return !a.privateArea; });
  if (anyPublic && !format::public_area_reachable(handle))
    return Refusal{"public area out of reach while the private area is shown",
                   Result::kWrongAreaShown};
  if (controller::IsWriteProtect(handle))
    return Refusal{"write protected", Result::kWriteProtected};
  return std::nullopt;
}

// The run's key: the caller's seed with a fresh draw, so that a sector a
// lost write left as an earlier run wrote it does not pass.
uint64_t run_key(uint64_t seed) {
  std::array<uint8_t, 8> nonce{};
  fill_secure_random(nonce);  // zeroed when the source gives none: the seed alone
  uint64_t n = 0;
  for (const uint8_t b : nonce) n = n << 8 | b;
  return mix(seed + 0x9E3779B97F4A7C15ull) ^ n;
}

std::string range_text(uint32_t first, uint32_t last) {
  return "sectors " + std::to_string(first) + "-" + std::to_string(last);
}

class Check {
 public:
  Check(DeviceHandle& handle, std::vector<Area> areas, uint64_t key,
        const std::function<bool(uint64_t, uint64_t)>& progress)
      : handle_(handle), areas_(std::move(areas)), key_(key), progress_(progress) {
    for (const Area& a : areas_)
      for (const Piece& p : a.pieces) total_ += uint64_t{p.count} * kSectorSize * 2;
  }

  SurfaceOutcome run() {
    if (!advance(0)) return cancelled();
    // The last places first: on flash that wraps, the earlier place of two
    // that share a cell is written last and reads back as itself, and the
    // aliasing shows at the later one.
    std::vector<uint8_t> buffer(size_t{kPieceSectors} * kSectorSize);
    for (auto a = areas_.rbegin(); a != areas_.rend(); ++a) {
      for (auto p = a->pieces.rbegin(); p != a->pieces.rend(); ++p) {
        const auto data = std::span(buffer).first(size_t{p->count} * kSectorSize);
        for (uint32_t i = 0; i < p->count; ++i)
          fill_sector(data.subspan(size_t{i} * kSectorSize, kSectorSize), key_, a->id(),
                      p->first + i);
        if (!write_area(handle_, *a, p->first, data))
          return failed(
              a->name() + ": " + range_text(p->first, p->first + p->count - 1) + " unwritable",
              Result::kIoError);
        if (!advance(data.size())) return cancelled();
      }
    }
    std::vector<uint8_t> readable(kPieceSectors);
    std::array<uint8_t, kSectorSize> scratch{};
    for (size_t ai = 0; ai < areas_.size(); ++ai) {
      const Area& a = areas_[ai];
      for (const Piece& p : a.pieces) {
        const auto data = std::span(buffer).first(size_t{p.count} * kSectorSize);
        const auto ok = std::span(readable).first(p.count);
        read_finding_bad(handle_, a, p.first, data, ok);
        for (uint32_t i = 0; i < p.count; ++i) {
          const Seen seen = ok[i] ? look(data.subspan(size_t{i} * kSectorSize, kSectorSize), key_,
                                         a.id(), p.first + i, scratch)
                                  : Seen::Unreadable;
          if (seen == Seen::Alias) return wrapped(a, p.first + i);
          take(ai, p.first + i, seen);
        }
        checked_ += p.count;
        if (!advance(data.size())) return cancelled();
      }
    }
    if (bad_)
      return failed(areas_[bad_->area].name() + ": " + range_text(bad_->first, bad_->last) +
                        (bad_->kind == Seen::Unreadable ? " unreadable" : " changed"),
                    Result::kIoError);
    clear_failure();
    return {true, {}, checked_};
  }

 private:
  struct BadRun {
    size_t area;
    uint32_t first;
    uint32_t last;
    Seen kind;
  };

  // The first run of sectors alike in their fault, in reading order.
  void take(size_t area, uint32_t sector, Seen seen) {
    if (bad_ && !badClosed_) {
      if (seen == bad_->kind && area == bad_->area && sector == bad_->last + 1) {
        bad_->last = sector;
        return;
      }
      badClosed_ = true;
    }
    if (!bad_ && seen != Seen::Good) bad_ = BadRun{area, sector, sector, seen};
  }

  bool advance(uint64_t bytes) {
    done_ += bytes;
    return !progress_ || progress_(done_, total_);
  }

  SurfaceOutcome failed(std::string reason, Result cause) {
    DbgTrace("CheckSurface: Disk %c: %s\n", handle_.letter(), reason.c_str());
    // The verdict is the cause, not the failed reads that led to it.
    clear_failure();
    note_failure(cause);
    return {false, std::move(reason), checked_};
  }

  SurfaceOutcome wrapped(const Area& a, uint32_t sector) {
    return failed(a.name() + " holds only " + std::to_string(sector / kMiBSectors) + " MiB of " +
                      std::to_string(a.sectors / kMiBSectors) + " MiB",
                  Result::kTooSmall);
  }

  SurfaceOutcome cancelled() { return failed("cancelled", Result::kCancelled); }

  DeviceHandle& handle_;
  std::vector<Area> areas_;
  uint64_t key_;
  const std::function<bool(uint64_t, uint64_t)>& progress_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  uint64_t checked_ = 0;
  std::optional<BadRun> bad_;
  bool badClosed_ = false;
};

}  // namespace

SurfaceOutcome CheckSurface(char letter, SurfaceMode mode, uint64_t seed,
                            const std::function<bool(uint64_t, uint64_t)>& progress) {
  if (mode == SurfaceMode::None) return {true, {}, 0};
  DeviceHandle handle = transport::OpenUsb(letter);
  if (!handle.valid()) {
    DbgTrace("CheckSurface: Disk %c: could not be opened\n", letter);
    return {false, "drive not opened", 0};
  }
  std::vector<Area> areas;
  if (const auto refusal = find_areas(handle, areas)) {
    DbgTrace("CheckSurface: Disk %c: %s\n", letter, refusal->reason.c_str());
    clear_failure();
    note_failure(refusal->cause);
    return {false, refusal->reason, 0};
  }
  for (Area& a : areas) a.pieces = plan(mode, a.sectors);
  return Check(handle, std::move(areas), run_key(seed), progress).run();
}

}  // namespace ufdk::provision
