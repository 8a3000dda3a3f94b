// The configuration block a drive leaves the factory with: its USB identity
// and the layout partition sizing would lay down for the same sizes (hidden
// area, optional CD-ROM LUN, one data LUN holding the rest as public area).
#include <algorithm>
#include <string_view>

#include "byte_fields.h"
#include "drive_state.h"

namespace ufdk::emu {

namespace {

constexpr std::string_view kVendorString = "UFDK";
constexpr std::string_view kProductString = "Virtual Drive";
constexpr std::string_view kRevisionString = "1.00";
constexpr std::string_view kDefaultSerial = "UFDK0000000000000001";
constexpr uint32_t kDefaultHiddenSectors = 2048;
constexpr uint64_t kPartitionStamp = 12345678;
constexpr uint8_t kPartitionLayoutTag = 11;
constexpr uint32_t kMinimumSectors = 64;

void put_text(Sector& s, size_t at, size_t width, std::string_view text, char pad) {
  std::fill_n(s.begin() + static_cast<ptrdiff_t>(at), width, static_cast<uint8_t>(pad));
  std::copy_n(text.begin(), std::min(text.size(), width), s.begin() + static_cast<ptrdiff_t>(at));
}

void put_lun_record(Sector& s, size_t at, uint8_t flags, uint32_t start, uint32_t publicSectors) {
  s[at] = flags;
  store_be32(s, at + 1, start);
  store_be32(s, at + 5, publicSectors);
  store_be32(s, at + 9, 0);
}

bool refuse(std::string* error, std::string_view why) {
  if (error) *error = std::string(why);
  return false;
}

bool serial_is_printable(std::string_view serial) {
  return std::all_of(serial.begin(), serial.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

uint32_t default_hidden_sectors(uint32_t total) {
  return total >= 8 * kDefaultHiddenSectors ? kDefaultHiddenSectors : total / 8;
}

void put_identity(Sector& s, Family family, const CreateOptions& o, std::string_view serial) {
  store_le16(s, 2, o.vid);
  store_le16(s, 4, o.pid);
  put_text(s, 6, 8, kVendorString, '\0');
  put_text(s, serial_offset(family), 25, serial, '\0');
  switch (family) {
    case Family::TV7140AA:
      put_text(s, 77, 16, kProductString, '\0');
      break;
    case Family::TV7140AB:
      put_text(s, 14, 16, kProductString, '\0');
      break;
    case Family::TV7122:
    case Family::TV7126:
      put_text(s, 14, 4, kRevisionString, '0');
      put_text(s, 43, 16, kProductString, '\0');
      break;
    case Family::TV7101:
      // The product string shares bytes 43..58 with the password and hint;
      // a factory drive has no password, so it has no product string either.
      put_text(s, 14, 4, kRevisionString, '0');
      break;
  }
}

void put_lun_records(Sector& s, Family family, const CreateOptions& o, uint32_t hidden) {
  const size_t table = family == Family::TV7140AB ? 64 : 60;
  const uint32_t data = o.totalSectors - hidden - o.cdromSectors;
  const uint8_t dataFlags = o.writeProtect ? 0x80 : 0x00;
  if (o.cdromSectors == 0) {
    s[59] = 1;
    put_lun_record(s, table, dataFlags, hidden, data);
    return;
  }
  // As partition sizing lays it: record 0 the CD-ROM behind the data LUN,
  // record 1 the data LUN right after the hidden area.
  s[59] = 2;
  const uint8_t cdromFlags = family == Family::TV7126 ? 0x85 : 0x05;
  put_lun_record(s, table, cdromFlags, hidden + data, o.cdromSectors);
  put_lun_record(s, table + 13, dataFlags, hidden, data);
}

void put_single_lun(Sector& s, Family family, const CreateOptions& o, uint32_t hidden) {
  // The hidden area lies behind the LUN: total - PublicSize - PrivateSize.
  const uint32_t publicSectors = o.totalSectors - hidden;
  s[59] = 0;  // LunZeroFlags
  store_be32(s, 60, publicSectors);
  store_be32(s, 69, publicSectors);  // PrivateStart
  store_be32(s, 73, 0);              // PrivateSize
  // TV7140AA keeps the protection itself in byte 121; on TV7101 the library
  // writes 1 there for a writable drive and 0 for a protected one.
  if (family == Family::TV7140AA) {
    s[121] = o.writeProtect ? 1 : 0;
  } else {
    s[121] = o.writeProtect ? 0 : 1;
  }
}

}  // namespace

std::optional<Sector> build_factory_block(Family family, const CreateOptions& o,
                                          std::string* error) {
  const std::string_view serial = o.serial.empty() ? kDefaultSerial : std::string_view(o.serial);
  if (serial.size() > 25 || !serial_is_printable(serial)) {
    refuse(error, "serial number must be 1 to 25 printable characters");
    return std::nullopt;
  }
  if (o.totalSectors < kMinimumSectors) {
    refuse(error, "the flash must hold at least 64 sectors");
    return std::nullopt;
  }
  if (o.cdromSectors != 0 && !has_lun_records(family)) {
    refuse(error, "this family has no CD-ROM LUN");
    return std::nullopt;
  }
  const uint32_t hidden = o.hiddenSectors.value_or(default_hidden_sectors(o.totalSectors));
  if (uint64_t{hidden} + o.cdromSectors >= o.totalSectors) {
    refuse(error, "hidden and CD-ROM areas leave no room for the data LUN");
    return std::nullopt;
  }

  Sector s{};
  put_identity(s, family, o, serial);
  if (has_lun_records(family)) {
    put_lun_records(s, family, o, hidden);
  } else {
    put_single_lun(s, family, o, hidden);
  }
  s[120] = kPartitionLayoutTag;
  if (hidden != 0) store_be64(s, 225, kPartitionStamp);
  return s;
}

}  // namespace ufdk::emu
