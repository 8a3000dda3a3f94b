// The controller's own cipher engine: AES (FIPS-197) for 128- and 256-bit
// keys and the MD5 digest (RFC 1321), kept apart from the library's so that
// the virtual drive checks the library rather than echoing it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ufdk::emu {

class EngineAes {
 public:
  // key: 16 or 32 bytes; any other length gives a cipher that leaves blocks as they are.
  explicit EngineAes(std::span<const uint8_t> key);
  ~EngineAes();
  EngineAes(const EngineAes&) = delete;
  EngineAes& operator=(const EngineAes&) = delete;

  void encipher(std::span<uint8_t, 16> block) const;
  void decipher(std::span<uint8_t, 16> block) const;

 private:
  int rounds_ = 0;
  std::array<uint8_t, 240> roundKeys_{};
};

std::array<uint8_t, 16> engine_md5(std::span<const uint8_t> message);

}  // namespace ufdk::emu
