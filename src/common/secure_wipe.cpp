#include "common/secure_wipe.h"

#include <array>

namespace ufdk {
namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define UFDK_WIPES_VECTOR_REGISTERS 1

// The registers above 15 exist only with AVX-512; named here so the compiler
// knows they change.
[[gnu::target("avx512f")]] void zero_upper_vector_registers() {
  __asm__ __volatile__(
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::
          : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
            "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

#define UFDK_LOW_VECTOR_REGISTERS                                                          \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", \
      "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"

// A password copied or compared with vector instructions stays in those
// registers after the call; the next register save (the dynamic linker's
// lazy binding, a signal) writes them to the stack.
void zero_vector_registers() {
  if (__builtin_cpu_supports("avx")) {
    __asm__ __volatile__("vzeroall" ::: UFDK_LOW_VECTOR_REGISTERS);
  } else {
    __asm__ __volatile__(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
        "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
        "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
        "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
        "pxor %%xmm15, %%xmm15" ::
            : UFDK_LOW_VECTOR_REGISTERS);
  }
  if (__builtin_cpu_supports("avx512f")) zero_upper_vector_registers();
}
#endif

}  // namespace

// Out of line and never inlined, so the array lies below the caller's frame,
// where the calls it made had theirs. The wipe is secure_wipe's: the
// optimiser keeps it although the array is never read.
#if defined(_MSC_VER)
__declspec(noinline)
#else
[[gnu::noinline]]
#endif
    void wipe_stack_below() {
  std::array<uint8_t, kStackWipeBytes> frames;
  secure_wipe(frames);
#if defined(UFDK_WIPES_VECTOR_REGISTERS)
  zero_vector_registers();
#endif
}

}  // namespace ufdk
