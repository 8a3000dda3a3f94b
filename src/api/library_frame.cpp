// The exports that belong to no subsystem: the version table and the test line.
#include <array>
#include <cstdio>

#include "api/export_guard.h"
#include "ufdk/ufdk.h"
#include "ufdk_version.h"

namespace {
constexpr std::array<uint16_t, 4> kVersion = {UFDK_VERSION_MAJOR, UFDK_VERSION_MINOR,
                                              UFDK_VERSION_PATCH, UFDK_VERSION_TWEAK};
constexpr int kTestLineConstant = 1362;
}  // namespace

extern "C" UFDK_API uint32_t UFDK_CALL UFDK_GetVersion(uint32_t index) {
  return ufdk::api::guarded(index < kVersion.size(), 0xFFFFFFFFu, [&] { return kVersion[index]; });
}

extern "C" UFDK_API int32_t UFDK_CALL test(const char* text, int32_t number) {
  return ufdk::api::guarded(true, int32_t{0}, [&] {
    // A null text prints as the C library prints it where it allows one.
    std::printf("str: %s, int: %d, line at: %d", text != nullptr ? text : "(null)", number,
                kTestLineConstant);
    std::fflush(stdout);
    return 35;
  });
}
