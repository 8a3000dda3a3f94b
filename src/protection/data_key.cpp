#include "protection/data_key.h"

#include <algorithm>

#include "common/process_state.h"
#include "common/secure_random.h"
#include "controller/status.h"
#include "protection/secret_bytes.h"
#include "transport/commands.h"
#include "transport/families.h"

namespace ufdk::protection {

bool make_data_key(DataKeyHalves& halves) {
  return fill_secure_random(halves.a.span()) && fill_secure_random(halves.b.span());
}

void write_data_key_halves(transport::DeviceHandle& handle, const DataKeyHalves& halves) {
  for (uint16_t j = 0; j < kKeyHalfSize; ++j)
    transport::WriteMemory(handle, static_cast<uint16_t>(kHalfAFirstByteAddress - j), halves.a[j]);
  for (uint16_t j = 0; j < kKeyHalfSize; ++j)
    transport::WriteMemory(handle, static_cast<uint16_t>(kHalfBFirstByteAddress - j), halves.b[j]);
}

void load_data_key(transport::DeviceHandle& handle, const DataKeyHalves& halves) {
  write_data_key_halves(handle, halves);
  // Written last, so the mark never precedes the key bytes it announces.
  transport::WriteMemory(handle, kKeyLoadedAddress, kKeyLoadedValue);
}

bool data_key_loaded(transport::DeviceHandle& handle) {
  SecretBytes<512> memory;
  if (!transport::ReadMemory(handle, controller::memory_map::kDataKey.page, memory.span()))
    return false;
  const auto key = memory.span().subspan(controller::memory_map::kDataKey.offset, kDataKeySize);
  return std::ranges::any_of(key, [](uint8_t b) { return b != 0; });
}

bool private_key_at_hand(transport::DeviceHandle& handle) {
  // Short-circuits, so other controllers, or a cipher engine that is off, cost no memory read.
  if (!is_tv7122(FWVersion()) || !controller::IsAESEnable(handle)) return true;
  return data_key_loaded(handle);
}

void clear_data_key(transport::DeviceHandle& handle) {
  // The 32-bit counter can pass the last address even at 0xFFFF, where a 16-bit one would wrap and
  // never end.
  for (uint32_t address = kDataKeyFirstAddress; address <= kDataKeyLastAddress; ++address)
    transport::WriteMemory(handle, static_cast<uint16_t>(address), 0);
}

}  // namespace ufdk::protection
