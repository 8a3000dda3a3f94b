// AES-256 throughput over 64 KiB buffers: the raw block cipher, and the
// private-area encoding (pair-swap around each block) that area transfers use.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "cipher/aes.h"
#include "cipher/sector_cipher.h"

namespace {

// Each benchmark prepares its key and buffer before the timed loop, then transforms the same 64
// KiB in place on each iteration, so the output of one pass is the input of the next. The block
// pair expands its key once, outside the loop, and times block calls alone. The sector pair passes
// the raw key with each call.
constexpr size_t kBufferSize = 64 * 1024;

// The cast keeps the low eight bits: seed 1 gives 1, 32, 63 and so on, the same on each run.
std::vector<uint8_t> patterned(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed);
  return bytes;
}

void BM_Aes256EncipherBlocks(benchmark::State& state) {
  const std::vector<uint8_t> key = patterned(32, 1);
  std::vector<uint8_t> buffer = patterned(kBufferSize, 2);
  ufdk::AesKeySchedule schedule;
  const uint32_t rounds = ufdk::AesSetupEncryptKey(schedule.words, key, 256);
  const std::span<uint8_t> bytes(buffer);
  for (auto _ : state) {
    // AES blocks are 16 bytes, so a pass makes 4096 calls. The buffer size must stay a multiple of
    // the block size, or the last first<> would ask for more bytes than remain.
    for (size_t at = 0; at < bytes.size(); at += ufdk::kAesBlockSize) {
      const auto block = bytes.subspan(at).first<ufdk::kAesBlockSize>();
      ufdk::AesEncipherBlock(schedule.words, rounds, block, block);
    }
    // Letting the pointer escape and clobbering memory forces the compiler to treat the buffer as
    // read, so the cipher's stores cannot be dropped.
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t{kBufferSize});
}
BENCHMARK(BM_Aes256EncipherBlocks);

void BM_Aes256DecipherBlocks(benchmark::State& state) {
  const std::vector<uint8_t> key = patterned(32, 1);
  std::vector<uint8_t> buffer = patterned(kBufferSize, 2);
  ufdk::AesKeySchedule schedule;
  // Deciphering needs its own schedule. The buffer was not enciphered first, which is fine because
  // AES can decipher arbitrary blocks.
  const uint32_t rounds = ufdk::AesSetupDecryptKey(schedule.words, key, 256);
  const std::span<uint8_t> bytes(buffer);
  for (auto _ : state) {
    for (size_t at = 0; at < bytes.size(); at += ufdk::kAesBlockSize) {
      const auto block = bytes.subspan(at).first<ufdk::kAesBlockSize>();
      ufdk::AesDecipherBlock(schedule.words, rounds, block, block);
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t{kBufferSize});
}
BENCHMARK(BM_Aes256DecipherBlocks);

// Includes the key setup and schedule wipe that every area transfer pays.
void BM_PrivateSectorsEncipher(benchmark::State& state) {
  std::array<uint8_t, ufdk::kPrivateAreaKeySize> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> buffer = patterned(kBufferSize, 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ufdk::encipher_private_sectors(buffer, key));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t{kBufferSize});
}
BENCHMARK(BM_PrivateSectorsEncipher);

void BM_PrivateSectorsDecipher(benchmark::State& state) {
  std::array<uint8_t, ufdk::kPrivateAreaKeySize> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> buffer = patterned(kBufferSize, 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ufdk::decipher_private_sectors(buffer, key));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t{kBufferSize});
}
BENCHMARK(BM_PrivateSectorsDecipher);

}  // namespace
