// The store's header and directory as they come off the drive: the input is
// the hidden area's claimed size and its first sectors; every store
// operation then runs on it. A few sectors past the input read as erased;
// reads further on fail, as a drive's would past what it holds, so that a walk
// over a directory as large as the claimed area ends.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "common/byte_order.h"
#include "hiddenstore/hidden_area.h"
#include "hiddenstore/store_check.h"
#include "hiddenstore/store_format.h"
#include "hiddenstore/store_operations.h"
#include "platform/host_file.h"

namespace {

using namespace ufdk::hiddenstore;

constexpr size_t kSector = 512;
constexpr size_t kErasedSectors = 64;

class InputArea final : public HiddenArea {
 public:
  InputArea(uint32_t capacity, std::span<const uint8_t> sectors)
      : capacity_(capacity), bytes_(sectors.begin(), sectors.end()) {
    bytes_.resize(((bytes_.size() + kSector - 1) / kSector + kErasedSectors) * kSector, 0xFF);
  }
  uint32_t capacity() override { return capacity_; }
  bool read(uint32_t first, uint32_t count, std::span<uint8_t> buffer) override {
    check_buffer(count, buffer.size());
    for (uint32_t k = 0; k < count; ++k) {
      const auto out = buffer.subspan(size_t{k} * kSector, kSector);
      const size_t at = (size_t{first} + k) * kSector;
      if (at >= bytes_.size()) return false;
      std::memcpy(out.data(), bytes_.data() + at, kSector);
    }
    return true;
  }
  bool write(uint32_t first, uint32_t count, std::span<const uint8_t> buffer) override {
    check_buffer(count, buffer.size());
    // Past the area's end a drive refuses; that the store stays inside its
    // area is for the store's own tests to show. Writes past the held
    // sectors are taken and forgotten.
    if (uint64_t{first} + count > capacity_) return false;
    for (uint32_t k = 0; k < count; ++k) {
      const size_t at = (size_t{first} + k) * kSector;
      if (at < bytes_.size()) std::memcpy(bytes_.data() + at, buffer.data() + k * kSector, kSector);
    }
    return true;
  }
  bool write_protected() override { return false; }
  void lift_write_protection() override {}

 private:
  // The area's contract: a buffer that holds every sector asked for.
  static void check_buffer(uint32_t count, size_t bufferBytes) {
    if (bufferBytes < size_t{count} * kSector) std::abort();
  }
  uint32_t capacity_;
  std::vector<uint8_t> bytes_;
};

class FixedSource final : public ufdk::platform::ByteSource {
 public:
  uint64_t size() override { return 3000; }
  std::optional<size_t> read(std::span<uint8_t> buffer) override {
    const size_t n = std::min<size_t>(buffer.size(), 3000 - given_);
    std::memset(buffer.data(), 'S', n);
    given_ += n;
    return n;
  }

 private:
  size_t given_ = 0;
};

class DiscardingSink final : public ufdk::platform::ByteSink {
 public:
  bool write(std::span<const uint8_t> bytes) override {
    written_ += bytes.size();
    return written_ < (64u << 20);
  }

 private:
  size_t written_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::span<const uint8_t> input(data, size);
  const uint32_t capacity = ufdk::load_le32(input, 0);
  InputArea area(capacity, input.subspan(4));
  std::array<uint8_t, 256> list{};
  ListHiddenFiles(area, list);
  uint32_t sectors = 0;
  GetHiddenFileSectors(area, "kept", sectors);
  CheckHiddenStore(area);
  ReadHiddenFile(
      area, [] { return std::make_unique<DiscardingSink>(); }, "kept", nullptr);
  DeleteHiddenFile(area, "kept", nullptr);
  WriteDatatoHidden(
      area, [] { return std::make_unique<FixedSource>(); }, "new", nullptr);
  ListHiddenFiles(area, list);
  return 0;
}
