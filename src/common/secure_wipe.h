// Zeroing of memory that held keys, passwords or plain private data.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

namespace ufdk {

// The stores go through a volatile pointer and are followed by a compiler
// fence, so the optimiser cannot drop them as dead even when the memory is
// released right afterwards.
inline void secure_wipe(std::span<uint8_t> bytes) {
  volatile uint8_t* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Whole records and arrays of words (key schedules, digest contexts).
template <typename T>
requires std::is_trivially_copyable_v<T>
inline void secure_wipe_object(T& object) {
  secure_wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(std::addressof(object)), sizeof(T)));
}

}  // namespace ufdk
