/*
 * Computes SHA-256 over bytes fed in pieces, with the system's CNG on Windows and a libcrypto
 * loaded at run time elsewhere. Both variants of Engine offer the same ready, update and finish,
 * so the code after the #endif is shared. Sha256 keeps an Engine and a flag in its Context; the
 * first failure clears the flag for good and shows at the end as an empty hex string. Pieces must
 * arrive in order, and hex() comes once, last, because it finishes the hash.
 */
#include "digest.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#else
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <cstring>
#endif

#include <array>
#include <fstream>
#include <vector>

namespace ufdk::provision {
namespace {

// High nibble first: 0x3A becomes "3a", and a 32-byte digest gives 64 characters.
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
  // A null hash is the one sign of failure. If the provider does not open, creating the hash is
  // not tried; if only the hash fails, the provider stays open for the destructor to close.
  Engine() {
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
        BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0)
      hash = nullptr;
  }
  // The hash goes before the provider it was created from.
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
// libcrypto is loaded the first time a digest is taken: linked, it was loaded
// and relocated at every start of every application of the library.
struct Crypto {
  decltype(&EVP_MD_CTX_new) ctxNew = nullptr;
  decltype(&EVP_MD_CTX_free) ctxFree = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_DigestInit_ex) init = nullptr;
  decltype(&EVP_DigestUpdate) update = nullptr;
  decltype(&EVP_DigestFinal_ex) final = nullptr;
};

// Copies the bytes of dlsym's object pointer into a function pointer, avoiding a cast the language
// does not guarantee; the assertion keeps the sizes equal. A null library leaves the pointer null.
template <typename Function>
void resolve(void* library, const char* name, Function& into) {
  void* symbol = library != nullptr ? ::dlsym(library, name) : nullptr;
  static_assert(sizeof into == sizeof symbol);
  std::memcpy(&into, &symbol, sizeof into);
}

// Two macros, so that the version macro is expanded before it is quoted: major 3 gives
// "libcrypto.so.3", matching the headers compiled against.
#define UFDK_TEXT(x) #x
#define UFDK_SONAME(major) "libcrypto.so." UFDK_TEXT(major)

// The static is set up once, even with several threads calling. The library is never unloaded, so
// the pointers stay valid, and a failed load is remembered, not retried. One missing function
// makes the whole table unusable.
const Crypto* crypto() {
  static const Crypto loaded = [] {
    Crypto c;
    void* library = ::dlopen(UFDK_SONAME(OPENSSL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
    resolve(library, "EVP_MD_CTX_new", c.ctxNew);
    resolve(library, "EVP_MD_CTX_free", c.ctxFree);
    resolve(library, "EVP_sha256", c.sha256);
    resolve(library, "EVP_DigestInit_ex", c.init);
    resolve(library, "EVP_DigestUpdate", c.update);
    resolve(library, "EVP_DigestFinal_ex", c.final);
    return c;
  }();
  const bool whole = loaded.ctxNew && loaded.ctxFree && loaded.sha256 && loaded.init &&
                     loaded.update && loaded.final;
  return whole ? &loaded : nullptr;
}

#undef UFDK_SONAME
#undef UFDK_TEXT

struct Engine {
  // These initializers run in declaration order and each relies on the one before: no table means
  // no context, and no context means not started.
  const Crypto* c = crypto();
  EVP_MD_CTX* evp = c != nullptr ? c->ctxNew() : nullptr;
  bool started = evp != nullptr && c->init(evp, c->sha256(), nullptr) == 1;
  Engine() = default;
  ~Engine() {
    if (evp != nullptr) c->ctxFree(evp);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  bool ready() const { return started; }
  bool update(std::span<const uint8_t> bytes) {
    return c->update(evp, bytes.data(), bytes.size()) == 1;
  }
  std::string finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (c->final(evp, digest.data(), &length) != 1) return {};
    return hex_of(digest.data(), length);
  }
};
#endif

}  // namespace

struct Sha256::Context {
  Engine engine;
  // Must stay declared after engine, whose state it reads while being constructed.
  bool ok = engine.ready();
};

Sha256::Sha256() : context_(new Context) {}
Sha256::~Sha256() {
  delete context_;
}

bool Sha256::update(std::span<const uint8_t> bytes) {
  // Once false, it stays false and later pieces no longer reach the engine, so a digest with a gap
  // is never handed out.
  context_->ok = context_->ok && context_->engine.update(bytes);
  return context_->ok;
}

std::string Sha256::hex() {
  return context_->ok ? context_->engine.finish() : std::string();
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  Sha256 digest;
  // The result can be dropped: a failed update makes hex() return an empty string.
  digest.update(bytes);
  return digest.hex();
}

std::optional<std::string> sha256_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256 digest;
  std::vector<char> chunk(1 << 20);
  // The last, short read sets the stream's fail state but its bytes still count, so gcount() is
  // hashed before the loop tests again. A file of 2.5 MiB is fed as 1, 1 and 0.5 MiB; an empty one
  // as a single piece of 0 bytes.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<size_t>(in.gcount());
    if (!digest.update(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), got)))
      return std::nullopt;
  }
  // A loop that ended without reaching the end of the file met a read error; the digest would
  // cover only part of it.
  if (!in.eof()) return std::nullopt;
  std::string hex = digest.hex();
  if (hex.empty()) return std::nullopt;
  return hex;
}

}  // namespace ufdk::provision
