// The drive's USB identity kept in its configuration block: vendor and product
// IDs, vendor, product and revision texts, and the serial number.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "transport/device_handle.h"
#include "transport/families.h"

namespace ufdk::discovery {

inline constexpr size_t kSerialNumberLength = 25;

// vidPid = VID * 65536 + PID. 0, or 10 when the block cannot be read (vidPid
// is then left as it was).
uint32_t ReadSysInfo(transport::DeviceHandle& handle, uint32_t& vidPid);

// Copies the serial number without its leading zero bytes to the start of
// `serial` and writes no terminator: the caller clears the destination first.
// Returns how many bytes were copied through `length` when given. 0, 3 or 10.
uint32_t ReadSerialNumber(transport::DeviceHandle& handle,
                          std::span<char, kSerialNumberLength> serial, size_t* length = nullptr);

// Stores the text (at most 25 bytes, zero-padded) in the family's serial field
// of the block. 0, 10 or 24.
uint32_t WriteSerialNumber(transport::DeviceHandle& handle, std::string_view serial);

// Hexadecimal ID text, digits 0-9, a-f, A-F; the low 16 bits of the value.
// false for any other character; `value` stays unset for an empty text.
bool ParseIdText(std::string_view text, std::optional<uint16_t>& value);

// A new identity; an empty text (or unset ID) leaves its field as it is.
struct IdentityUpdate {
  std::optional<uint16_t> vid;
  std::optional<uint16_t> pid;
  std::string_view vendor;    // at most 8 characters
  std::string_view product;   // at most 16
  std::string_view revision;  // at most 4, padded with '0'
  std::string_view serial;    // at most 24; the 25th serial byte keeps its value
};

inline constexpr size_t kVendorTextLimit = 8;
inline constexpr size_t kProductTextLimit = 16;
inline constexpr size_t kRevisionTextLimit = 4;
inline constexpr size_t kSerialTextLimit = 24;

// Whether every text fits its limit.
bool identity_texts_fit(const IdentityUpdate& update);

// Rewrites the identity fields of sector 0 and writes it back. Only the
// TV7122, TV7126 and TV7101 layouts hold these fields at these offsets; the
// TV7140AA and TV7140AB blocks keep passwords, hints and other fields there,
// so they are refused before anything is read. The TV7101 keeps its password
// and hint where the others keep the product text: a product text is refused
// there, nothing written. true when the block was written.
// The families whose configuration block holds the identity texts; the
// others keep other fields at their offsets. A TV7101 has no product text.
constexpr bool keeps_identity_texts(std::optional<ChipFamily> family) {
  return family == ChipFamily::TV7122 || family == ChipFamily::TV7126 ||
         family == ChipFamily::TV7101;
}
constexpr bool keeps_product_text(std::optional<ChipFamily> family) {
  return keeps_identity_texts(family) && family != ChipFamily::TV7101;
}

bool UpdateSysInfo(transport::DeviceHandle& handle, const IdentityUpdate& update);

}  // namespace ufdk::discovery
