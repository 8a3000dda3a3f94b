// An in-memory hidden area that records every sector request, can fail chosen
// requests or cut the power after a number of sector writes (with a write
// cache that tears the sector in flight or loses held writes out of order, as
// the virtual drive does), and a few sources, sinks and message sinks for the
// store's operations.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "hiddenstore/hidden_area.h"
#include "hiddenstore/store_layout.h"
#include "platform/host_file.h"

namespace ufdk::hiddenstore::testing {

struct AreaRequest {
  char kind;  // 'R', 'W' or 'S' (synchronize)
  uint32_t first;
  uint32_t count;
  bool operator==(const AreaRequest&) const = default;
};

class MemoryArea : public HiddenArea {
 public:
  explicit MemoryArea(uint32_t sectors, uint8_t fill = 0)
      : bytes_(size_t{sectors} * kSectorSize, fill), sectors_(sectors), key_(next_key()) {}

  uint32_t capacity() override { return shownCapacity.value_or(sectors_); }
  // Each area a drive of its own, so puts keep what they learn of it as on a
  // real drive.
  std::string drive_key() const override { return key_; }

  bool read(uint32_t first, uint32_t count, std::span<uint8_t> buffer) override {
    requests.push_back({'R', first, count});
    // The hook gets a reference into the log, so it must not add entries to it.
    if (failing && failing(requests.back())) return false;
    // The sum is taken in 64 bits; in 32 bits, 0xFFFFFFFF + 2 would wrap to 1 and pass.
    if (uint64_t{first} + count > sectors_ || buffer.size() < size_t{count} * kSectorSize)
      return false;
    std::memcpy(buffer.data(), bytes_.data() + size_t{first} * kSectorSize,
                size_t{count} * kSectorSize);
    return true;
  }

  bool write(uint32_t first, uint32_t count, std::span<const uint8_t> buffer) override {
    requests.push_back({'W', first, count});
    if (failing && failing(requests.back())) return false;
    if (uint64_t{first} + count > sectors_ || buffer.size() < size_t{count} * kSectorSize)
      return false;
    uint32_t allowed = count;
    if (writesLeft) allowed = std::min(count, *writesLeft);
    for (uint32_t k = 0; k < allowed && reorder > 0; ++k) hold(first + k);
    std::memcpy(bytes_.data() + size_t{first} * kSectorSize, buffer.data(),
                size_t{allowed} * kSectorSize);
    if (!writesLeft) return true;
    *writesLeft -= allowed;
    if (allowed == count) return true;
    const bool tearing = torn;
    take_power_cut();
    if (tearing)
      std::memcpy(bytes_.data() + size_t{first + allowed} * kSectorSize,
                  buffer.data() + size_t{allowed} * kSectorSize, kSectorSize / 2);
    return false;
  }

  bool synchronize() override {
    requests.push_back({'S', 0, 0});
    if (failing && failing(requests.back())) return false;
    if (writesLeft == 0u && reorder > 0) {
      take_power_cut();
      return false;
    }
    held_.clear();
    return true;
  }

  bool write_protected() override { return protectedNow; }
  void lift_write_protection() override {
    // Counts every call, even when no protection was set.
    ++lifts;
    protectedNow = false;
  }

  // A live view that bypasses the log and the faults, for inspecting or damaging stored bytes. The
  // index is not checked.
  std::span<uint8_t> sector(uint32_t s) {
    return std::span<uint8_t>(bytes_).subspan(size_t{s} * kSectorSize, kSectorSize);
  }
  std::span<uint8_t> slot(uint32_t i) {
    return std::span<uint8_t>(bytes_).subspan(size_t{i} * kSlotBytes, kSlotBytes);
  }
  // Returns a copy, so it can serve as a snapshot to compare with after later writes.
  std::vector<uint8_t> range(uint32_t first, uint32_t count) const {
    const auto at = bytes_.begin() + static_cast<ptrdiff_t>(size_t{first} * kSectorSize);
    return {at, at + static_cast<ptrdiff_t>(size_t{count} * kSectorSize)};
  }
  std::vector<AreaRequest> writes() const {
    std::vector<AreaRequest> out;
    for (const auto& r : requests)
      if (r.kind == 'W') out.push_back(r);
    return out;
  }

  std::vector<AreaRequest> requests;
  std::function<bool(const AreaRequest&)> failing;  // true: the request fails
  std::optional<uint32_t> writesLeft;               // sector writes until the power goes
  bool torn = false;                                // the sector in flight at the cut lands half
  uint32_t reorder = 0;                   // writes since the last sync held, up to this many
  uint32_t seed = 0;                      // picks the held writes the cut loses
  std::optional<uint32_t> shownCapacity;  // a hidden area that shrank since
  bool protectedNow = false;
  int lifts = 0;

 private:
  struct Held {
    uint32_t sector;
    std::vector<uint8_t> before;
  };
  void hold(uint32_t s) {
    if (held_.size() >= reorder) held_.pop_front();
    const auto at = bytes_.begin() + static_cast<ptrdiff_t>(size_t{s} * kSectorSize);
    held_.push_back({s, {at, at + kSectorSize}});
  }
  // Each held sector ends as its last write that survives, or as it was
  // before the first one held.
  void take_power_cut() {
    std::mt19937 pick(seed);
    std::vector<bool> lost(held_.size());
    for (size_t i = 0; i < held_.size(); ++i) lost[i] = (pick() & 1) != 0;
    std::map<uint32_t, std::vector<size_t>> bySector;
    for (size_t i = 0; i < held_.size(); ++i) bySector[held_[i].sector].push_back(i);
    for (const auto& [s, writes] : bySector) {
      size_t j = writes.size();
      while (j > 0 && lost[writes[j - 1]]) --j;
      if (j == writes.size()) continue;
      const auto& before = held_[writes[j]].before;
      std::copy(before.begin(), before.end(), sector(s).begin());
    }
    held_.clear();
    torn = false;
    reorder = 0;
  }

  std::vector<uint8_t> bytes_;
  static std::string next_key() {
    static std::atomic<uint64_t> areas{0};
    return "memory:" + std::to_string(++areas);
  }

  uint32_t sectors_;
  std::string key_;
  std::deque<Held> held_;
};

struct PostedMessage {
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
  bool operator==(const PostedMessage&) const = default;
};

// Keeps messages in the order they were posted.
class RecordingSink : public MessageSink {
 public:
  void post(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    posted.push_back({message, wParam, lParam});
  }
  std::vector<PostedMessage> posted;
};

// A source that reports `declared` bytes, delivers `content` and logs the
// size of every read request.
class MemorySource : public platform::ByteSource {
 public:
  MemorySource(std::vector<uint8_t> content, std::optional<uint64_t> declared = {},
               std::vector<size_t>* requests = nullptr)
      : content_(std::move(content)),
        declared_(declared.value_or(content_.size())),
        requests_(requests) {}
  uint64_t size() override { return declared_; }
  std::optional<size_t> read(std::span<uint8_t> buffer) override {
    if (requests_ != nullptr) requests_->push_back(buffer.size());
    // At the end this returns 0 bytes, not an empty optional. The position never passes the
    // content's size, so the subtraction cannot wrap.
    const size_t n = std::min(buffer.size(), content_.size() - at_);
    std::memcpy(buffer.data(), content_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  // Must stay declared before declared_, whose default is taken from this member after the
  // argument has been moved into it.
  std::vector<uint8_t> content_;
  uint64_t declared_;
  std::vector<size_t>* requests_;
  size_t at_ = 0;
};

class MemorySink : public platform::ByteSink {
 public:
  // Appends to the caller's vector without clearing it; the vector must outlive the sink.
  explicit MemorySink(std::vector<uint8_t>& out) : out_(out) {}
  bool write(std::span<const uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return true;
  }

 private:
  std::vector<uint8_t>& out_;
};

// Bytes that differ from sector to sector, so misplaced data shows.
inline std::vector<uint8_t> pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> out(bytes);
  // The i * 7 term repeats every 256 bytes, so alone it would make all 512-byte sectors equal. The
  // last term adds 13 per sector: with seed 1, byte 0 is 1 and byte 512 is 14.
  for (size_t i = 0; i < bytes; ++i)
    out[i] = static_cast<uint8_t>(seed + i * 7 + i / kSectorSize * 13);
  return out;
}

}  // namespace ufdk::hiddenstore::testing
