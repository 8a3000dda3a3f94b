// The drive's write cache under a power cut: data-sector writes go to the
// image at once (reads see them, as they would from the cache), and while a
// reordering cut is armed each keeps the bytes it replaced, so that the cut
// can take back the held writes it loses.
#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "drive_state.h"

namespace ufdk::emu {
namespace {

constexpr size_t kTornBytes = 256;

uint64_t data_offset(const State& s, uint64_t sector) {
  return s.header.dataOffset + sector * 512;
}

// Whether the seed loses held write i: a splitmix64 step of (seed, i).
bool lost(uint32_t seed, size_t i) {
  uint64_t z = (uint64_t{seed} << 32 | i) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return ((z ^ (z >> 31)) & 1) != 0;
}

// Keeps what the sectors held before this write; the oldest held write
// lands (is forgotten) when the cache is full.
// Held writes name the cells they changed; bad cells change nothing.
bool hold(State& s, uint64_t sector, uint32_t count) {
  Faults& f = s.faults;
  for (const FlashRun& run : flash_runs(f, sector, count)) {
    if (run.bad) continue;
    for (uint32_t k = 0; k < run.count; ++k) {
      Faults::HeldWrite w{run.cell + k, {}};
      if (!s.file->read_at(data_offset(s, w.sector), w.before)) return false;
      if (f.held.size() >= f.cache.reorder) f.held.pop_front();
      f.held.push_back(w);
    }
  }
  return true;
}

// Each piece to the cells it lands on; what goes to bad cells is lost.
bool store_sectors(State& s, uint64_t sector, uint32_t count, std::span<const uint8_t> in,
                   size_t bytesPerSector = 512) {
  if (s.plainFlash) {
    const size_t length = size_t{count - 1} * 512 + bytesPerSector;
    return s.file->write_at(data_offset(s, sector), in.first(length));
  }
  for (const FlashRun& run : flash_runs(s.faults, sector, count)) {
    if (run.bad) continue;
    const size_t length = size_t{run.count - 1} * 512 + bytesPerSector;
    if (!s.file->write_at(data_offset(s, run.cell), in.subspan(size_t{run.index} * 512, length)))
      return false;
  }
  return true;
}

// Each sector ends as the last write to it that survives, or as it was before
// the first held one when none does.
void lose_held_writes(State& s) {
  Faults& f = s.faults;
  std::map<uint64_t, std::vector<size_t>> bySector;
  for (size_t i = 0; i < f.held.size(); ++i) bySector[f.held[i].sector].push_back(i);
  for (const auto& [sector, writes] : bySector) {
    size_t kept = writes.size();  // index into writes of the last one kept
    for (size_t j = writes.size(); j-- > 0;)
      if (!lost(f.cache.seed, writes[j])) {
        kept = j;
        break;
      }
    if (kept + 1 == writes.size()) continue;  // the newest survives: the image holds it
    const size_t restore = kept == writes.size() ? writes.front() : writes[kept + 1];
    s.file->write_at(data_offset(s, sector), f.held[restore].before);
  }
}

}  // namespace

void take_power_cut(State& s) {
  if (s.faults.cache.reorder != 0) lose_held_writes(s);
  s.faults.held.clear();
  s.faults.cache = {};
}

// A write cut short leaves the sectors before the cut written; with a torn
// cut the sector in flight gets its first bytes.
CommandResult write_flash_sectors(State& s, uint64_t sector, uint32_t count,
                                  std::span<const uint8_t> in) {
  if (s.file->read_only()) return failed(kErrWriteProtect);
  // A slow drive keeps the command (and the drive) busy, as real flash would.
  if (s.faults.slowWritesMicros)
    std::this_thread::sleep_for(std::chrono::microseconds(*s.faults.slowWritesMicros));
  const bool torn = s.faults.cache.torn;
  const uint32_t granted = s.faults.grant_sector_writes(count);
  if (granted != 0) {
    if (s.faults.cache.reorder != 0 && !hold(s, sector, granted)) return failed(kErrGenFailure);
    if (!store_sectors(s, sector, granted, in.first(size_t{granted} * 512)))
      return failed(kErrGenFailure);
  }
  if (granted == count) return {};
  take_power_cut(s);
  if (torn) store_sectors(s, sector + granted, 1, in.subspan(size_t{granted} * 512), kTornBytes);
  return failed(kErrDeviceNotConnected);
}

// The cut comes as the write after the allowed ones starts; with a reordering
// cache it comes right after the last allowed write, so that a flush which
// follows it fails and loses what the cache held.
CommandResult synchronize_cache(State& s) {
  if (s.faults.power_gone() && s.faults.cache.reorder != 0) {
    take_power_cut(s);
    return failed(kErrDeviceNotConnected);
  }
  s.faults.held.clear();
  return {};
}

}  // namespace ufdk::emu
