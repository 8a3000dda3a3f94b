// The controller memory the library reads and writes, named once per family.
// Addresses are bytes of the controller's 64 KiB memory; a memory read fetches
// the 512 bytes from its page address, so a value is named by the page read and
// its offset inside that page. Multi-byte values are big-endian. Where a family
// keeps one record per LUN, an address is LUN 0's and moves by kLunStride for
// each further LUN (lun_memory_address).
//
// A leaf header of constants: the command set below the controller layer names
// the reload routine's addresses from here too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ufdk::controller::memory_map {

// A value inside the 512 bytes one memory read returns.
struct PageValue {
  uint16_t page;
  uint16_t offset;
};

// The USB IDs the controller answers the bus with: the page and the offsets
// of the big-endian vendor and product IDs inside it.
struct DeviceIdPlace {
  uint16_t page;
  uint16_t vendorAt;
  uint16_t productAt;
};

// Per-LUN memory records are 14 bytes apart.
inline constexpr uint16_t kLunStride = 14;

// --- identification and connection (all families) ---
// Byte 14 of the page, bit 4: the drive is on a USB 1 connection.
inline constexpr uint16_t kConnectionPage = 0x4000;
inline constexpr uint16_t kConnectionPageTv7126 = 0x8000;
inline constexpr size_t kConnectionByte = 14;
inline constexpr uint8_t kUsb1Bit = 0x10;

// The cipher engine's bit (TV7122).
inline constexpr PageValue kCipherEngine{0x0064, 0};
inline constexpr uint8_t kCipherEngineBit = 0x10;

// Total flash sectors.
inline constexpr PageValue kTotalSize{0x00A0, 11};
inline constexpr PageValue kTotalSizeTv7126{0x00A0, 16};
inline constexpr PageValue kTotalSizeTv7101{0x00D0, 14};

// The flash allocation unit a x b sectors: page 0, by firmware.
inline constexpr size_t kUnitA = 161;  // one byte
inline constexpr size_t kUnitB = 162;  // one byte, or big-endian 16 bits on TV7122 firmware 0300
inline constexpr size_t kUnitATv7126 = 164;  // TV7126 firmware 0200
inline constexpr size_t kUnitBTv7126 = 235;  // big-endian 16 bits

// --- the private area's data key (cipher engine) ---
// Bytes 16..47 of page 0x8000 (0x8010..0x802F): half B reversed, then half A reversed.
inline constexpr PageValue kDataKey{0x8000, 16};
// 0x10 here tells the engine a key is loaded.
inline constexpr uint16_t kKeyLoaded = 0x01DB;

// --- raw flash (USB 1 path) ---
inline constexpr uint16_t kBlockNumbers = 0x01C4;
inline constexpr uint16_t kFlashGeometry = 0x7000;
// The page-select value goes to these two bytes, in this order.
inline constexpr uint16_t kPageSelect[2] = {0x705F, 0x705B};

// --- the reload routine (TV7122 firmware 0200) ---
inline constexpr uint16_t kReloadArea = 0x9000;  // 80 bytes, cleared to 0xFF first
inline constexpr uint16_t kReloadAreaSize = 80;
inline constexpr uint16_t kReloadGate = 0x9050;  // 0x5A while the routine is written, then 0xA5
inline constexpr uint16_t kReloadRoutine = 0xFF50;

// --- per family: the USB IDs the bus sees, the serial number served,
// sizes of the area not shown, the switch bytes, status bytes ---
namespace tv7140aa {
inline constexpr DeviceIdPlace kDeviceIds{0x0150, 30, 32};
inline constexpr PageValue kSerial{0x0100, 29};
inline constexpr PageValue kNotShownSize{0x0190, 1};
inline constexpr uint16_t kSwitchPage = 0x0180;
inline constexpr uint16_t kNotShownSizeByte = 0x0191;
inline constexpr uint16_t kSwitchCleared = 0x0162;
inline constexpr PageValue kWriteProtect{0x0180, 0x0185 - 0x0180};
}  // namespace tv7140aa

namespace tv7140ab {
inline constexpr DeviceIdPlace kDeviceIds{0x0180, 2, 4};
inline constexpr PageValue kSerial{0x0100, 29};
inline constexpr PageValue kNotShownSize{0x0150, 18};  // per LUN
inline constexpr uint16_t kSwitchPage = 0x0150;
// LUN 0's bytes; per LUN kLunStride further on.
inline constexpr uint16_t kStatus = 0x0158;
inline constexpr uint16_t kLogoutCounter = 0x015A;  // 4 bytes
inline constexpr uint16_t kPublicSize = 0x015E;     // 4 bytes, left by the capacity writer
inline constexpr uint16_t kSwitchCleared = 0x0161;
inline constexpr uint16_t kNotShownSizeByte =
    0x0162;  // also the private size of the capacity writer
inline constexpr uint16_t kPrivateSize = 0x0162;
}  // namespace tv7140ab

// TV7122 and TV7126 keep the same LUN records.
namespace lun_records {
inline constexpr PageValue kNotShownSize{0x0100, 18};  // per LUN
inline constexpr uint16_t kSwitchPage = 0x0100;
// LUN 0's bytes; per LUN kLunStride further on.
inline constexpr uint16_t kStatus = 0x0108;  // also cleared by the TV7126 re-division
inline constexpr uint16_t kRefresh = 0x0109;
inline constexpr uint16_t kLogoutCounter = 0x010A;  // 4 bytes, TV7122 only
inline constexpr uint16_t kPublicSize = 0x010E;     // 4 bytes, left by the capacity writer
inline constexpr uint16_t kSwitchCleared = 0x0111;
inline constexpr uint16_t kNotShownSizeByte = 0x0112;
inline constexpr uint16_t kPrivateSize = 0x0112;
}  // namespace lun_records

namespace tv7122 {
inline constexpr DeviceIdPlace kDeviceIds{0x0080, 20, 22};
inline constexpr PageValue kSerial{0x0130, 2};
}  // namespace tv7122

namespace tv7126 {
inline constexpr DeviceIdPlace kDeviceIds{0x0090, 10, 12};
inline constexpr PageValue kSerial{0x0130, 2};
}  // namespace tv7126

namespace tv7101 {
inline constexpr DeviceIdPlace kDeviceIds{0x0050, 3, 0};
inline constexpr uint16_t kSwitchPage = 0x0050;
inline constexpr uint16_t kNotShownSizeByte = 0x005F;
inline constexpr PageValue kWriteProtect{0x0050, 0x0052 - 0x0050};
inline constexpr PageValue kPrivateShown{0x0040, 0x004D - 0x0040};
}  // namespace tv7101

}  // namespace ufdk::controller::memory_map
