// Injected faults: failing the n-th command of a kind, answering it with
// hostile data, cutting power after a number of sector writes, and flash
// that wraps or holds bad cells.
#include <algorithm>

#include "drive_state.h"

namespace ufdk::emu {

namespace {

// A rule without a subcode matches on the opcode alone, whatever cdb[1] holds; with one, both
// bytes must agree.
template <typename Rule>
bool matches(const Rule& rule, std::span<const uint8_t, 10> cdb) {
  return rule.opcode == cdb[0] && (!rule.subcode || *rule.subcode == cdb[1]);
}

// Counts the command against every matching rule; returns the first rule that
// came due, removed from the list.
template <typename Rule>
std::optional<Rule> take_due(std::vector<Rule>& rules, std::span<const uint8_t, 10> cdb) {
  std::optional<Rule> due;
  for (auto it = rules.begin(); it != rules.end();) {
    // The order of the tests matters: the countdown runs before !due is looked at, so rules behind
    // the one that came due still count this command. With two rules for one opcode at 1 and 3,
    // the command returns the first and leaves the second at 2.
    if (matches(*it, cdb) && --it->remaining == 0 && !due) {
      due = std::move(*it);
      it = rules.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

}  // namespace

// A rule leaves the list when it fires, so each one fails a single command; nullopt means no
// failure came due for this one.
std::optional<uint32_t> Faults::take_failure(std::span<const uint8_t, 10> cdb) {
  const auto due = take_due(failures, cdb);
  if (!due) return std::nullopt;
  return due->error;
}

void Faults::apply_answer(std::span<const uint8_t, 10> cdb, std::span<uint8_t> data) {
  const auto due = take_due(answers, cdb);
  // The rule is already spent here: an offset at or behind the end of the data changes nothing,
  // and the rule does not wait for a longer answer.
  if (!due || due->offset >= data.size()) return;
  // Cut to what fits, as the answer never grows: 8 bytes at offset 32 of a 36-byte answer
  // overwrite only the last 4.
  const size_t n = std::min(due->bytes.size(), data.size() - due->offset);
  std::copy_n(due->bytes.begin(), n, data.begin() + static_cast<ptrdiff_t>(due->offset));
}

// Without a limit the whole request is granted. With 5 sectors left, a request for 8 gets 5 and
// later ones get 0, since the spent budget stays at 0 instead of going back to nullopt.
uint32_t Faults::grant_sector_writes(uint32_t wanted) {
  if (!sectorWritesLeft) return wanted;
  const uint32_t granted = std::min(wanted, *sectorWritesLeft);
  *sectorWritesLeft -= granted;
  return granted;
}

// Splits a request into runs that are contiguous in the flash and either wholly good or wholly
// bad. With a wrap at 100 and bad cells 97 to 98, 10 sectors from 95 give 95-96 good, 97-98 bad,
// 99 good and 0-4 good.
FlashRuns flash_runs(const Faults& faults, uint64_t sector, uint32_t count) {
  FlashRuns runs;
  const uint64_t wrap = faults.wrapAt.value_or(0);
  for (uint32_t i = 0; i < count;) {
    const uint64_t cell = wrap != 0 ? (sector + i) % wrap : sector + i;
    uint64_t n = count - i;
    // A run stops at the wrap point, where the next cell is 0 again.
    if (wrap != 0) n = std::min(n, wrap - cell);
    bool bad = false;
    if (const auto& b = faults.badSectors) {
      if (cell >= b->first && cell <= b->last) {
        bad = true;
        n = std::min<uint64_t>(n, b->last - cell + 1);
      } else if (cell < b->first) {
        // A good run in front of the bad range must end where that range begins; one behind it
        // needs no cut.
        n = std::min<uint64_t>(n, b->first - cell);
      }
    }
    runs.push_back({i, cell, static_cast<uint32_t>(n), bad});
    i += static_cast<uint32_t>(n);
  }
  return runs;
}

void Faults::take_image_faults(const ImageFaults& faults) {
  wrapAt = faults.wrapAt;
  badSectors = faults.badSectors;
  slowWritesMicros = faults.slowWritesMicros;
  // Only the failure that came from the image is replaced; rules not marked fromImage keep their
  // place and count.
  std::erase_if(failures, [](const Failure& f) { return f.fromImage; });
  if (faults.failure && faults.failure->nth != 0)
    failures.push_back(
        {faults.failure->opcode, std::nullopt, faults.failure->nth, kErrGenFailure, true});
  // A cut armed by cut_power_after_sector_writes survives an image that has none. One that came
  // from the image is replaced or, if the new faults have no cut, removed together with its cache
  // model.
  if (cutFromImage || faults.cutAfterWrites) {
    sectorWritesLeft = faults.cutAfterWrites;
    cutFromImage = faults.cutAfterWrites.has_value();
    take_write_cache(faults.cutAfterWrites ? faults.cache : WriteCache{});
  }
}

ImageFaults Faults::image_faults() const {
  ImageFaults out;
  if (cutFromImage) {
    out.cutAfterWrites = sectorWritesLeft;
    out.cache = cache;
  }
  // What is stored is the count still to go: a failure set for the 5th command, with 2 already
  // seen, is kept as the 3rd.
  for (const auto& f : failures)
    if (f.fromImage) out.failure = ImageFaults::Failure{f.opcode, f.remaining};
  out.wrapAt = wrapAt;
  out.badSectors = badSectors;
  out.slowWritesMicros = slowWritesMicros;
  return out;
}

// A new cache starts empty: what an earlier one held has landed.
void Faults::take_write_cache(const WriteCache& model) {
  cache = model;
  cache.reorder = std::min(cache.reorder, kMaxHeldWrites);
  held.clear();
}

// Takes no lock itself; the callers here hold the mutex. The header is written only if the faults
// differ from those it already has.
void State::keep_image_faults() {
  refresh_fault_flags();
  const ImageFaults now = faults.image_faults();
  if (now == header.faults) return;
  header.faults = now;
  save_header();
  refresh_fault_flags();
}

bool VirtualDrive::set_image_faults(const ImageFaults& faults) {
  std::lock_guard lock(state_->mutex);
  state_->faults.take_image_faults(faults);
  // Read back rather than copied from the argument, so the header holds what took effect: a
  // failure with nth 0 is gone and the cache's reorder is clamped.
  state_->header.faults = state_->faults.image_faults();
  state_->refresh_fault_flags();
  return state_->save_header();
}

ImageFaults VirtualDrive::image_faults() const {
  std::lock_guard lock(state_->mutex);
  // This is the header's copy, not a fresh snapshot of the running counters.
  return state_->header.faults;
}

void VirtualDrive::fail_nth_command(uint8_t opcode, uint32_t nth, std::optional<uint8_t> subcode,
                                    uint32_t error) {
  // Counting starts at 1. A 0 would wrap on the first countdown and come due only after 2^32
  // commands.
  if (nth == 0) return;
  std::lock_guard lock(state_->mutex);
  state_->faults.failures.push_back({opcode, subcode, nth, error});
  state_->refresh_fault_flags();
}

void VirtualDrive::answer_nth_command_with(uint8_t opcode, uint32_t nth, std::vector<uint8_t> bytes,
                                           size_t offset, std::optional<uint8_t> subcode) {
  if (nth == 0) return;
  std::lock_guard lock(state_->mutex);
  state_->faults.answers.push_back({opcode, subcode, nth, offset, std::move(bytes)});
  state_->refresh_fault_flags();
}

void VirtualDrive::cut_power_after_sector_writes(uint32_t n, const WriteCache& cache) {
  std::lock_guard lock(state_->mutex);
  state_->faults.sectorWritesLeft = n;
  // Has to be cleared before keep_image_faults, which then leaves this cut out of the image and
  // drops one the header held.
  state_->faults.cutFromImage = false;
  state_->faults.take_write_cache(cache);
  state_->keep_image_faults();
}

void VirtualDrive::clear_faults() {
  std::lock_guard lock(state_->mutex);
  // Faults that came from the image go too, and the next call takes them out of the header.
  state_->faults = Faults{};
  state_->keep_image_faults();
}

}  // namespace ufdk::emu
