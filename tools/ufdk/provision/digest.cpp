/*
 * Computes SHA-256 through OpenSSL, over bytes in memory, a file or pieces fed one at a time. All
 * three ways go through Sha256, which remembers a failed step and then answers with an empty
 * string, so callers may check once at the end.
 */
#include "digest.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>
#include <vector>

namespace ufdk::tool::provision {
namespace {

using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Context new_context() {
  Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // A context that cannot be started is dropped, so null is the one sign of failure.
  if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) context.reset();
  return context;
}

std::string finish(EVP_MD_CTX* context) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    // High half first: the byte 0xA5 gives "a5".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace

struct Sha256::Context {
  ::ufdk::tool::provision::Context evp = new_context();
  // Members are initialized in the order they are declared, so evp has to stay above this line.
  bool ok = evp != nullptr;
};

Sha256::Sha256() : context_(new Context) {}
Sha256::~Sha256() {
  delete context_;
}

bool Sha256::update(std::span<const uint8_t> bytes) {
  // Once false, ok stays false and later pieces are skipped.
  context_->ok =
      context_->ok && EVP_DigestUpdate(context_->evp.get(), bytes.data(), bytes.size()) == 1;
  return context_->ok;
}

// Finishes the context, so call it once and feed nothing afterwards.
std::string Sha256::hex() {
  return context_->ok ? finish(context_->evp.get()) : std::string();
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
  // The last read usually comes up short and fails the stream, but gcount still tells its bytes,
  // which are digested before the loop ends.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<size_t>(in.gcount());
    if (!digest.update(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), got)))
      return std::nullopt;
  }
  // A read error ends the loop as well; only the end of the file means that all of it was
  // digested.
  if (!in.eof()) return std::nullopt;
  std::string hex = digest.hex();
  if (hex.empty()) return std::nullopt;
  return hex;
}

}  // namespace ufdk::tool::provision
