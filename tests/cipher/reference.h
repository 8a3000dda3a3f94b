// OpenSSL as the independent reference for AES-ECB and MD5 in the cipher
// tests (built where OpenSSL is: not for the cross compiler).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "cipher/aes_helpers.h"

namespace ufdk::testing {

inline const EVP_CIPHER* openssl_aes_ecb(size_t key_bytes) {
  switch (key_bytes) {
    case 16:
      return EVP_aes_128_ecb();
    case 24:
      return EVP_aes_192_ecb();
    case 32:
      return EVP_aes_256_ecb();
    default:
      throw std::invalid_argument("bad AES key size");
  }
}

// AES-ECB without padding over whole blocks, in either direction.
inline Bytes openssl_aes_ecb(const Bytes& key, const Bytes& data, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(data.size() + 16);
  int written = 0;
  int final_written = 0;
  const bool ok = EVP_CipherInit_ex(ctx, openssl_aes_ecb(key.size()), nullptr, key.data(), nullptr,
                                    encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &written, data.data(),
                                   static_cast<int>(data.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, out.data() + written, &final_written) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("OpenSSL AES failed");
  out.resize(static_cast<size_t>(written + final_written));
  return out;
}

inline Bytes openssl_md5(const Bytes& message) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("OpenSSL MD5 failed");
  digest.resize(length);
  return digest;
}

}  // namespace ufdk::testing
