// The boot record and root directory the volume-label code reads, straight
// from the input: sector n is input bytes [512 n, 512 n + 512); sectors past
// the input read as zero, and sectors past the LUN's end fail.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "common/byte_order.h"
#include "platform/fat_volume_label.h"

namespace {

class InputVolume final : public ufdk::platform::SectorDevice {
 public:
  InputVolume(uint32_t sectors, std::span<const uint8_t> bytes)
      : sectors_(sectors), bytes_(bytes.begin(), bytes.end()) {}
  bool read_sector(uint32_t sector, std::span<uint8_t, 512> out) override {
    if (sector >= sectors_) return false;
    std::memset(out.data(), 0, out.size());
    const size_t at = size_t{sector} * 512;
    if (at < bytes_.size())
      std::memcpy(out.data(), bytes_.data() + at, std::min<size_t>(512, bytes_.size() - at));
    return true;
  }
  bool write_sector(uint32_t sector, std::span<const uint8_t, 512> data) override {
    if (sector >= sectors_) return false;
    const size_t at = size_t{sector} * 512;
    if (at < bytes_.size())
      std::memcpy(bytes_.data() + at, data.data(), std::min<size_t>(512, bytes_.size() - at));
    return true;
  }

 private:
  uint32_t sectors_;
  std::vector<uint8_t> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::span<const uint8_t> input(data, size);
  // The LUN's length as the drive reports it.
  InputVolume volume(ufdk::load_le32(input, 0), input.subspan(4));
  ufdk::platform::read_fat_volume_label(volume);
  ufdk::platform::read_fat_volume_type(volume);
  ufdk::platform::write_fat_volume_label(volume, "NEW LABEL");
  ufdk::platform::read_fat_volume_label(volume);
  ufdk::platform::write_fat_volume_label(volume, "");
  return 0;
}
