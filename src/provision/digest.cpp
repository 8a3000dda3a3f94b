#include "digest.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <array>
#include <fstream>
#include <memory>
#include <vector>

namespace ufdk::provision {
namespace {

std::string hex_of(const unsigned char* digest, size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

#ifdef _WIN32
// The system's own SHA-256 (CNG), where no OpenSSL is at hand.
struct Engine {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  Engine() {
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
        BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0)
      hash = nullptr;
  }
  ~Engine() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  bool ready() const { return hash != nullptr; }
  bool update(std::span<const uint8_t> bytes) {
    return BCryptHashData(hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(bytes.size()),
                          0) == 0;
  }
  std::string finish() {
    std::array<unsigned char, 32> digest{};
    if (BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) != 0) return {};
    return hex_of(digest.data(), digest.size());
  }
};
#else
using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Context new_context() {
  Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) context.reset();
  return context;
}

struct Engine {
  Context evp = new_context();
  bool ready() const { return evp != nullptr; }
  bool update(std::span<const uint8_t> bytes) {
    return EVP_DigestUpdate(evp.get(), bytes.data(), bytes.size()) == 1;
  }
  std::string finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(evp.get(), digest.data(), &length) != 1) return {};
    return hex_of(digest.data(), length);
  }
};
#endif

}  // namespace

struct Sha256::Context {
  Engine engine;
  bool ok = engine.ready();
};

Sha256::Sha256() : context_(new Context) {}
Sha256::~Sha256() {
  delete context_;
}

bool Sha256::update(std::span<const uint8_t> bytes) {
  context_->ok = context_->ok && context_->engine.update(bytes);
  return context_->ok;
}

std::string Sha256::hex() {
  return context_->ok ? context_->engine.finish() : std::string();
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

std::optional<std::string> sha256_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256 digest;
  std::vector<char> chunk(1 << 20);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<size_t>(in.gcount());
    if (!digest.update(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), got)))
      return std::nullopt;
  }
  if (!in.eof()) return std::nullopt;
  std::string hex = digest.hex();
  if (hex.empty()) return std::nullopt;
  return hex;
}

}  // namespace ufdk::provision
