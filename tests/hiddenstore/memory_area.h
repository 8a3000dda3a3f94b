// An in-memory hidden area that records every sector request, can fail chosen
// requests or cut the power after a number of sector writes, and a few
// sources, sinks and message sinks for the store's operations.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hiddenstore/hidden_area.h"
#include "platform/host_file.h"
#include "hiddenstore/store_layout.h"

namespace ufdk::hiddenstore::testing {

// Emulates a hidden area in one flat byte vector and supplies in-memory ends for the store's data
// and messages. A read or write is logged first, then offered to the failure hook, then checked
// against the real size, so refused requests are in the log too. A write may also be cut short by
// the remaining power budget.
struct AreaRequest {
  char kind;  // 'R' or 'W'
  uint32_t first;
  uint32_t count;
  bool operator==(const AreaRequest&) const = default;
};

class MemoryArea : public HiddenArea {
 public:
  explicit MemoryArea(uint32_t sectors, uint8_t fill = 0)
      : bytes_(size_t{sectors} * kSectorSize, fill), sectors_(sectors) {}

  // Changes only what is reported. Transfers are still checked against the real size, so a write
  // past the shown end succeeds and leaves a trace to find.
  uint32_t capacity() override { return shownCapacity.value_or(sectors_); }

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
    // With 3 writes left, a request for 8 sectors stores the first 3, returns false and leaves 0.
    // Later nonempty writes then store nothing and fail.
    if (writesLeft) allowed = std::min(count, *writesLeft);
    std::memcpy(bytes_.data() + size_t{first} * kSectorSize, buffer.data(),
                size_t{allowed} * kSectorSize);
    if (writesLeft) {
      *writesLeft -= allowed;
      if (allowed < count) return false;
    }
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
  std::optional<uint32_t> shownCapacity;            // a hidden area that shrank since
  bool protectedNow = false;
  int lifts = 0;

 private:
  std::vector<uint8_t> bytes_;
  uint32_t sectors_;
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
