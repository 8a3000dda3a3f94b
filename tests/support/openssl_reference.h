// AES and MD5 as OpenSSL computes them, for holding the library's key
// records and stored private data against something nobody here wrote.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ufdk::testing {

// AES in ECB form without padding: each 16-byte block on its own.
inline std::vector<uint8_t> openssl_aes_ecb(std::span<const uint8_t> key,
                                            std::span<const uint8_t> data, bool encrypt) {
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_ecb() : EVP_aes_128_ecb();
  std::vector<uint8_t> out(data.size() + 16);
  int n = 0;
  int tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

inline std::array<uint8_t, 16> openssl_md5(std::span<const uint8_t> data) {
  std::array<uint8_t, 16> digest{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_md5(), nullptr);
  return digest;
}

// SHA-256 as lower-case hex.
inline std::string openssl_sha256_hex(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> digest{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const uint8_t b : digest) hex += {kHex[b >> 4], kHex[b & 0x0F]};
  return hex;
}

// The private area's stored form: pair-swapped AES-256 of the pair-swapped data.
inline std::vector<uint8_t> openssl_stored_form(std::span<const uint8_t> plain,
                                                std::span<const uint8_t, 32> key) {
  std::vector<uint8_t> swapped(plain.begin(), plain.end());
  for (size_t k = 0; k + 1 < swapped.size(); k += 2) std::swap(swapped[k], swapped[k + 1]);
  auto out = openssl_aes_ecb(key, swapped, true);
  for (size_t k = 0; k + 1 < out.size(); k += 2) std::swap(out[k], out[k + 1]);
  return out;
}

// The plain data behind a private area's stored form, as OpenSSL deciphers it.
inline std::vector<uint8_t> openssl_plain_form(std::span<const uint8_t> stored,
                                               std::span<const uint8_t, 32> key) {
  std::vector<uint8_t> swapped(stored.begin(), stored.end());
  for (size_t k = 0; k + 1 < swapped.size(); k += 2) std::swap(swapped[k], swapped[k + 1]);
  auto out = openssl_aes_ecb(key, swapped, false);
  for (size_t k = 0; k + 1 < out.size(); k += 2) std::swap(out[k], out[k + 1]);
  return out;
}

}  // namespace ufdk::testing
