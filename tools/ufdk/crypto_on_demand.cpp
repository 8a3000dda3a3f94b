// The libcrypto calls of the recipe's digest, resolved from the library
// on the first call: linked, libcrypto was loaded and relocated at every
// start of the tool, --version and --help among them, which took longer than
// the rest of such a start. Without the library the calls fail as libcrypto's
// do (null, 0), and the digest reports that it could not be computed.
#if !defined(_WIN32)
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <cstring>

namespace {

#define UFDK_TEXT(x) #x
#define UFDK_SONAME(major) "libcrypto.so." UFDK_TEXT(major)

void* crypto_library() {
  static void* const handle = ::dlopen(UFDK_SONAME(OPENSSL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <typename Function>
Function* resolve(const char* name) {
  void* library = crypto_library();
  void* symbol = library != nullptr ? ::dlsym(library, name) : nullptr;
  Function* function = nullptr;
  static_assert(sizeof function == sizeof symbol);
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

// The real function of that name, found once.
#define UFDK_CRYPTO(name) static auto* const real = resolve<decltype(::name)>(#name)

}  // namespace

EVP_MD_CTX* EVP_MD_CTX_new(void) {
  UFDK_CRYPTO(EVP_MD_CTX_new);
  return real != nullptr ? real() : nullptr;
}

void EVP_MD_CTX_free(EVP_MD_CTX* context) {
  UFDK_CRYPTO(EVP_MD_CTX_free);
  if (real != nullptr) real(context);
}

const EVP_MD* EVP_sha256(void) {
  UFDK_CRYPTO(EVP_sha256);
  return real != nullptr ? real() : nullptr;
}

int EVP_DigestInit_ex(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* engine) {
  UFDK_CRYPTO(EVP_DigestInit_ex);
  return real != nullptr ? real(context, type, engine) : 0;
}

int EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, size_t count) {
  UFDK_CRYPTO(EVP_DigestUpdate);
  return real != nullptr ? real(context, data, count) : 0;
}

int EVP_DigestFinal_ex(EVP_MD_CTX* context, unsigned char* digest, unsigned int* size) {
  UFDK_CRYPTO(EVP_DigestFinal_ex);
  return real != nullptr ? real(context, digest, size) : 0;
}

int EVP_Digest(const void* data, size_t count, unsigned char* digest, unsigned int* size,
               const EVP_MD* type, ENGINE* engine) {
  UFDK_CRYPTO(EVP_Digest);
  return real != nullptr ? real(data, count, digest, size, type, engine) : 0;
}

#undef UFDK_CRYPTO
#undef UFDK_SONAME
#undef UFDK_TEXT
#endif
