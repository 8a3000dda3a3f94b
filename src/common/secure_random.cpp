#include "common/secure_random.h"

#include <algorithm>

#include "common/secure_wipe.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#else
#include <sys/random.h>

#include <cerrno>
#endif

namespace ufdk {

bool fill_secure_random(std::span<uint8_t> out) {
#ifdef _WIN32
  const bool ok = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
#else
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == out.size();
#endif
  if (!ok) secure_wipe(out);
  return ok;
}

}  // namespace ufdk
