// Zeroing of memory that held keys, passwords or plain private data.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

namespace ufdk {

// The optimiser may drop stores to memory that is released right afterwards.
// With GCC and Clang an empty asm statement that takes the pointer and
// clobbers memory keeps a plain (fast) memset; elsewhere the stores go through
// a volatile pointer byte by byte.
inline void secure_wipe(std::span<uint8_t> bytes) {
  if (bytes.empty()) return;
#if defined(__GNUC__) || defined(__clang__)
  std::memset(bytes.data(), 0, bytes.size());
  __asm__ __volatile__("" : : "r"(bytes.data()) : "memory");
#else
  volatile uint8_t* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Whole records and arrays of words (key schedules, digest contexts).
template <typename T>
requires std::is_trivially_copyable_v<T>
inline void secure_wipe_object(T& object) {
  secure_wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(std::addressof(object)), sizeof(T)));
}

// The frames of the calls a function made stay on the stack below it once
// they have returned, with whatever they held: copies of a password, key
// schedules, unwrapped keys; the vector registers keep what was last copied
// through them. wipe_stack_below zeroes kStackWipeBytes below the caller's
// frame and (on x86-64) the vector registers; a StackWipe does that when its
// scope ends, on every path.
inline constexpr size_t kStackWipeBytes = 64 * 1024;
void wipe_stack_below();

class StackWipe {
 public:
  StackWipe() = default;
  StackWipe(const StackWipe&) = delete;
  StackWipe& operator=(const StackWipe&) = delete;
  ~StackWipe() { wipe_stack_below(); }
};

}  // namespace ufdk
