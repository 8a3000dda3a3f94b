// The AES engines behind aes.h: one portable constant-time form and, on x86,
// forms using the CPU's AES instructions. Each engine works on whole blocks
// in place with the round keys as bytes (round key k at bytes 16k..16k+15, in
// the order FIPS-197 lists them), so one schedule serves every engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ufdk {

enum class AesPath { kPortable, kAesNi, kVaes256, kVaes512 };

namespace aes_detail {

// From `in` to `out`, of one size and either the same bytes or apart.
// swapPairs exchanges the bytes of each 16-bit unit before and after the
// cipher (the private area's byte order).
using BlocksFunction = void (*)(std::span<const uint8_t> roundKeys, uint32_t rounds,
                                std::span<const uint8_t> in, std::span<uint8_t> out,
                                bool swapPairs);
using WordFunction = uint32_t (*)(uint32_t);

struct AesKernel {
  AesPath path;
  BlocksFunction encipher;
  BlocksFunction decipher;
  WordFunction sub_word;        // SubWord of the key expansion
  WordFunction inv_mix_column;  // InvMixColumns of one round-key word
};

const AesKernel& portable_kernel();
// The x86 engines, or nullptr where the build or the CPU has none.
const AesKernel* aesni_kernel();
const AesKernel* vaes256_kernel();
const AesKernel* vaes512_kernel();

const AesKernel& active_kernel();

}  // namespace aes_detail

// Which engine runs. On first use the one the environment variable names
// (portable, aesni, vaes256, vaes512), else the fastest available; tests and
// benchmarks force each in turn. Forcing an engine the CPU lacks fails and
// changes nothing.
bool aes_path_available(AesPath path);
AesPath aes_active_path();
bool aes_force_path(AesPath path);
void aes_use_best_path();
inline constexpr char kCipherEngineVariable[] = "UFDK_CIPHER_ENGINE";
// Takes the engine a value of the variable names. An unknown name, or an
// engine this machine lacks, passes a trace line and leaves the engine as it
// was (on first use: the fastest). Answers the engine that runs.
AesPath aes_apply_engine_setting(std::string_view value);
const char* aes_path_name(AesPath path);

}  // namespace ufdk
