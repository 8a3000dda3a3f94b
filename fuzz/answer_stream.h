// A device's answers as one byte stream, so that a fuzz input (or a recording
// of a virtual drive) decides everything the library hears back. One record
// per request: a flag byte (bit 0: the request fails), and for requests that
// read from the device a little-endian 16-bit length and that many bytes,
// which land at the start of the buffer (the rest reads as zero). A stream
// that has run out fails every request, so every loop over answers ends.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace ufdk::fuzzing {

inline constexpr uint8_t kAnswerFails = 0x01;

class AnswerReader {
 public:
  explicit AnswerReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool exhausted() const { return position_ >= bytes_.size(); }
  uint8_t take_byte() { return exhausted() ? kAnswerFails : bytes_[position_++]; }

  // One answer without data; true when it succeeds.
  bool take_status() { return (take_byte() & kAnswerFails) == 0; }

  // One answer with data-in: fills `out`; true when it succeeds.
  bool take_data(std::span<uint8_t> out) {
    if (exhausted()) {
      std::fill(out.begin(), out.end(), uint8_t{0});
      return false;
    }
    const bool ok = take_status();
    const size_t length = std::min<size_t>(take_length(), bytes_.size() - position_);
    const size_t copied = std::min(length, out.size());
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), copied, out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(copied), out.end(), uint8_t{0});
    position_ += length;
    return ok;
  }

 private:
  uint16_t take_length() {
    uint8_t low = take_byte_or_zero();
    uint8_t high = take_byte_or_zero();
    return static_cast<uint16_t>(low | (high << 8));
  }
  uint8_t take_byte_or_zero() { return exhausted() ? 0 : bytes_[position_++]; }

  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

// Writes records in the reader's format (the corpus maker's side).
class AnswerWriter {
 public:
  void put_status(bool ok) { bytes_.push_back(ok ? 0 : kAnswerFails); }
  // Trailing zero bytes are left out: the reader supplies them.
  void put_data(bool ok, std::span<const uint8_t> data) {
    put_status(ok);
    size_t length = data.size();
    while (length > 0 && data[length - 1] == 0) --length;
    length = std::min<size_t>(length, 0xFFFF);
    bytes_.push_back(static_cast<uint8_t>(length & 0xFF));
    bytes_.push_back(static_cast<uint8_t>(length >> 8));
    bytes_.insert(bytes_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length));
  }
  void put_byte(uint8_t value) { bytes_.push_back(value); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace ufdk::fuzzing
