/*
 * Writes controller memory one byte per command, for a 32-bit value or for the timed refresh of
 * one LUN's record.
 */
#include "controller/lun_memory.h"

#include <array>

#include "common/byte_order.h"
#include "controller/memory_map.h"
#include "transport/commands.h"

namespace ufdk::controller {
namespace {

constexpr uint8_t kRefreshFirst = 0x42;
constexpr uint8_t kRefreshSecond = 0x36;
constexpr uint32_t kRefreshHoldMs = 1000;

}  // namespace

void WriteMemoryBe32(transport::DeviceHandle& handle, uint16_t address, uint32_t value) {
  std::array<uint8_t, 4> bytes{};
  store_be32(bytes, 0, value);
  for (uint16_t i = 0; i < bytes.size(); ++i)
    transport::WriteMemory(handle, static_cast<uint16_t>(address + i), bytes[i]);
}

void ToggleLunRefresh(transport::DeviceHandle& handle, uint8_t lun) {
  // LUN 2, for example, gives 0x0109 + 14 * 2 = 0x0125.
  const uint16_t refresh = lun_memory_address(memory_map::lun_records::kRefresh, lun);
  transport::WriteMemory(handle, refresh, kRefreshFirst);
  // The sleep keeps the two values a second apart and blocks the caller meanwhile.
  handle.sleep_ms(kRefreshHoldMs);
  transport::WriteMemory(handle, refresh, kRefreshSecond);
}

}  // namespace ufdk::controller
