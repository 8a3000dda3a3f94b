// The fields of configuration sector 0 and key sector 2, named. Every offset of
// the block lives here; feature code reads and writes fields only through
// these views. The same offsets serve different fields in different families,
// so the family-aware accessors take the identification word at construction.
//
// A view is cheap to copy and does not own its bytes. Over const bytes it has
// only the getters; over mutable bytes it has the setters too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/byte_order.h"
#include "common/secret_bytes.h"
#include "common/sector.h"
#include "transport/families.h"

namespace ufdk::controller {

inline constexpr size_t kUBlockSectorSize = kSectorSize;
// A configuration sector read into memory: sector 0 holds plain-text
// passwords on most families and sector 2 the wrapped keys, so it is wiped
// when it goes away.
using UBlockBuffer = SecretBytes<kUBlockSectorSize>;

inline constexpr uint8_t kLunRecordCount = 3;
inline constexpr uint8_t kPasswordRecordCount = 2;
inline constexpr uint8_t kKeyRecordCount = 3;

// Text fields: ASCII up to the first zero byte (or the whole field).
std::string load_text(std::span<const uint8_t> field);
// Fills the field with `pad` and copies the text over its start (cut to fit).
void store_text(std::span<uint8_t> field, std::string_view text, uint8_t pad = 0);

template <typename Byte>
concept MutableByte = !std::is_const_v<Byte>;

// One LUN record, 13 bytes.
template <typename Byte>
class BasicLunRecord {
 public:
  static constexpr size_t kSize = 13;
  static constexpr uint8_t kCdromBits = 0x05;
  static constexpr uint8_t kWriteProtectBit = 0x80;

  explicit BasicLunRecord(std::span<Byte, kSize> bytes) : bytes_(bytes) {}
  // A mutable view reads as a const one wherever that is asked for.
  operator BasicLunRecord<const uint8_t>() const requires MutableByte<Byte> {
    return BasicLunRecord<const uint8_t>(bytes_);
  }

  uint8_t flags() const { return bytes_[0]; }
  uint32_t start() const { return load_be32(bytes_, 1); }
  uint32_t public_size() const { return load_be32(bytes_, 5); }
  uint32_t private_size() const { return load_be32(bytes_, 9); }

  // The status queries count a record as the CD-ROM when either bit is set...
  bool cdrom_flagged() const { return (flags() & kCdromBits) != 0; }
  // ...the capacities only when both are.
  bool cdrom_record() const { return (flags() & kCdromBits) == kCdromBits; }
  bool write_protected() const { return (flags() & kWriteProtectBit) != 0; }

  void set_flags(uint8_t v) const requires MutableByte<Byte> { bytes_[0] = v; }
  void set_start(uint32_t v) const requires MutableByte<Byte> { store_be32(bytes_, 1, v); }
  void set_public_size(uint32_t v) const requires MutableByte<Byte> { store_be32(bytes_, 5, v); }
  void set_private_size(uint32_t v) const requires MutableByte<Byte> { store_be32(bytes_, 9, v); }
  void set_write_protected(bool on) const requires MutableByte<Byte> {
    bytes_[0] =
        static_cast<uint8_t>(on ? (bytes_[0] | kWriteProtectBit) : (bytes_[0] & ~kWriteProtectBit));
  }

  std::span<Byte, kSize> bytes() const { return bytes_; }

 private:
  std::span<Byte, kSize> bytes_;
};

// One password record, 48 bytes: the password and its hint.
template <typename Byte>
class BasicPasswordRecord {
 public:
  static constexpr size_t kSize = 48;
  explicit BasicPasswordRecord(std::span<Byte, kSize> bytes) : bytes_(bytes) {}
  operator BasicPasswordRecord<const uint8_t>() const requires MutableByte<Byte> {
    return BasicPasswordRecord<const uint8_t>(bytes_);
  }

  std::span<Byte, 16> password() const { return bytes_.template subspan<0, 16>(); }
  std::span<Byte, 32> hint() const { return bytes_.template subspan<16, 32>(); }
  bool is_set() const { return bytes_[0] != 0; }
  std::span<Byte, kSize> bytes() const { return bytes_; }

 private:
  std::span<Byte, kSize> bytes_;
};

// Configuration sector 0.
template <typename Byte>
class BasicUBlockSector {
 public:
  using LunRecord = BasicLunRecord<Byte>;
  using PasswordRecord = BasicPasswordRecord<Byte>;

  BasicUBlockSector(std::span<Byte, kUBlockSectorSize> bytes, uint32_t fwVersion)
      : bytes_(bytes), fw_(fwVersion) {}
  operator BasicUBlockSector<const uint8_t>() const requires MutableByte<Byte> {
    return BasicUBlockSector<const uint8_t>(bytes_, fw_);
  }

  std::span<Byte, kUBlockSectorSize> bytes() const { return bytes_; }
  uint32_t fw_version() const { return fw_; }

  // --- identity (the USB IDs are little-endian) ---
  uint16_t vendor_id() const { return load_le16(bytes_, 2); }
  uint16_t product_id() const { return load_le16(bytes_, 4); }
  void set_vendor_id(uint16_t v) const requires MutableByte<Byte> { store_le16(bytes_, 2, v); }
  void set_product_id(uint16_t v) const requires MutableByte<Byte> { store_le16(bytes_, 4, v); }
  std::span<Byte, 8> vendor_string() const { return field<6, 8>(); }
  // TV7122, TV7126, TV7101; padded with '0'.
  std::span<Byte, 4> revision_string() const { return field<14, 4>(); }
  // TV7140AB.
  std::span<Byte, 16> product_string_b() const { return field<14, 16>(); }
  // TV7140AA, TV7122, TV7126, TV7101.
  std::span<Byte, 25> serial_number() const { return field<18, 25>(); }
  // TV7140AB.
  std::span<Byte, 25> serial_number_b() const { return field<34, 25>(); }
  // TV7122, TV7126, TV7101 (on the TV7101 it shares bytes with the short password and hint).
  std::span<Byte, 16> product_string() const { return field<43, 16>(); }
  // TV7140AA.
  std::span<Byte, 16> product_string_a() const { return field<77, 16>(); }
  static constexpr uint8_t kRevisionPad = '0';

  // The family's serial-number field; nullopt for a controller of no family.
  std::optional<std::span<Byte, 25>> family_serial_number() const {
    const auto family = family_of(fw_);
    if (!family) return std::nullopt;
    if (*family == ChipFamily::TV7140AB) return serial_number_b();
    return serial_number();
  }
  // The family's USB product-string field; nullopt for a controller of no family.
  std::optional<std::span<Byte, 16>> family_product_string() const {
    const auto family = family_of(fw_);
    if (!family) return std::nullopt;
    if (*family == ChipFamily::TV7140AA) return product_string_a();
    if (*family == ChipFamily::TV7140AB) return product_string_b();
    return product_string();
  }

  // --- short password (TV7140AA, TV7101) ---
  std::span<Byte, 8> short_password() const { return field<43, 8>(); }
  std::span<Byte, 8> short_hint() const { return field<51, 8>(); }
  bool short_password_set() const { return bytes_[43] != 0; }

  // --- LUN layout ---
  // TV7140AB, TV7122, TV7126.
  uint8_t lun_count() const { return bytes_[59]; }
  void set_lun_count(uint8_t v) const requires MutableByte<Byte> { bytes_[59] = v; }
  // TV7140AA, TV7101: the flags of the single data LUN (same byte as lun_count).
  uint8_t lun_zero_flags() const { return bytes_[59]; }
  void set_lun_zero_flags(uint8_t v) const requires MutableByte<Byte> { bytes_[59] = v; }

  // Whether the family keeps LUN records (LunTable at 60, LunTableB at 64).
  bool has_lun_table() const { return lun_table_offset().has_value(); }
  // Record i of the family's table; nullopt when the family has none or i > 2.
  std::optional<LunRecord> lun_record(uint8_t i) const {
    const auto base = lun_table_offset();
    if (!base || i >= kLunRecordCount) return std::nullopt;
    return LunRecord(
        bytes_.subspan(*base + size_t{i} * LunRecord::kSize).template first<LunRecord::kSize>());
  }
  // The record of data LUN n as the capacities count: record 0 is skipped when
  // it is the CD-ROM record (both CD-ROM bits set).
  std::optional<LunRecord> data_lun_record(uint8_t n) const {
    const auto first = lun_record(0);
    if (!first) return std::nullopt;
    const unsigned index = unsigned{n} + (first->cdrom_record() ? 1u : 0u);
    if (index >= kLunRecordCount) return std::nullopt;
    return lun_record(static_cast<uint8_t>(index));
  }

  // TV7140AA, TV7101.
  uint32_t public_size() const { return load_be32(bytes_, 60); }
  void set_public_size(uint32_t v) const requires MutableByte<Byte> { store_be32(bytes_, 60, v); }
  // PrivateStart of LUN i, 13 bytes further on per LUN; nullopt for i > 2.
  std::optional<uint32_t> private_start(uint8_t lun) const {
    if (lun >= kLunRecordCount) return std::nullopt;
    return load_be32(bytes_, 69 + size_t{lun} * 13);
  }
  void set_private_start(uint32_t v) const requires MutableByte<Byte> { store_be32(bytes_, 69, v); }
  uint32_t private_size() const { return load_be32(bytes_, 73); }
  void set_private_size(uint32_t v) const requires MutableByte<Byte> { store_be32(bytes_, 73, v); }

  // --- passwords ---
  // Wrong attempts still allowed for LUN i (0 = no limit); nullopt for i > 2.
  std::optional<uint8_t> password_tries_left(uint8_t lun) const {
    if (lun >= kLunRecordCount) return std::nullopt;
    return bytes_[115 + size_t{lun}];
  }
  bool set_password_tries_left(uint8_t lun, uint8_t v) const requires MutableByte<Byte> {
    if (lun >= kLunRecordCount) return false;
    bytes_[115 + size_t{lun}] = v;
    return true;
  }
  // Password record r (0 or 1), by its place in the block.
  std::optional<PasswordRecord> password_record(uint8_t r) const {
    if (r >= kPasswordRecordCount) return std::nullopt;
    return PasswordRecord(bytes_.subspan(129 + size_t{r} * PasswordRecord::kSize)
                              .template first<PasswordRecord::kSize>());
  }
  // Which record holds LUN i's password: the TV7140AB uses record i; the
  // TV7122 and TV7126 shift by where the CD-ROM record sits. nullopt when the
  // family keeps no records or the LUN would fall past the two there are.
  std::optional<uint8_t> password_record_index(uint8_t lun) const {
    const auto family = family_of(fw_);
    if (lun >= kLunRecordCount || !family) return std::nullopt;
    if (*family == ChipFamily::TV7140AB) return checked_password_index(lun);
    if (*family != ChipFamily::TV7122 && *family != ChipFamily::TV7126) return std::nullopt;
    if (lun_record(0)->cdrom_flagged()) return checked_password_index(lun == 0 ? 0 : lun - 1);
    if (lun_record(lun)->cdrom_flagged()) return 0;
    return checked_password_index(lun);
  }
  std::optional<PasswordRecord> password_record_for_lun(uint8_t lun) const {
    const auto r = password_record_index(lun);
    if (!r) return std::nullopt;
    return password_record(*r);
  }

  // --- settings kept for all families ---
  uint8_t partition_layout_tag() const { return bytes_[120]; }
  void set_partition_layout_tag(uint8_t v) const requires MutableByte<Byte> { bytes_[120] = v; }
  static constexpr uint8_t kPartitionLayoutTag = 11;
  // TV7140AA, TV7101.
  uint8_t write_protect_byte() const { return bytes_[121]; }
  void set_write_protect_byte(uint8_t v) const requires MutableByte<Byte> { bytes_[121] = v; }
  uint64_t partition_stamp() const { return load_be64(bytes_, 225); }
  void set_partition_stamp(uint64_t v) const requires MutableByte<Byte> {
    store_be64(bytes_, 225, v);
  }
  // The bytes partition sizing clears: 233 and 256..263.
  void clear_partition_reserved() const requires MutableByte<Byte> {
    bytes_[233] = 0;
    for (size_t i = 256; i < 264; ++i) bytes_[i] = 0;
  }

 private:
  template <size_t Offset, size_t Width>
  std::span<Byte, Width> field() const {
    static_assert(Offset + Width <= kUBlockSectorSize);
    return bytes_.template subspan<Offset, Width>();
  }
  std::optional<size_t> lun_table_offset() const {
    const auto family = family_of(fw_);
    if (family == ChipFamily::TV7140AB) return size_t{64};
    if (family == ChipFamily::TV7122 || family == ChipFamily::TV7126) return size_t{60};
    return std::nullopt;
  }
  static std::optional<uint8_t> checked_password_index(unsigned r) {
    if (r >= kPasswordRecordCount) return std::nullopt;
    return static_cast<uint8_t>(r);
  }

  std::span<Byte, kUBlockSectorSize> bytes_;
  uint32_t fw_;
};

using UBlockSector = BasicUBlockSector<uint8_t>;
using ConstUBlockSector = BasicUBlockSector<const uint8_t>;
using LunRecord = BasicLunRecord<uint8_t>;
using ConstLunRecord = BasicLunRecord<const uint8_t>;
using PasswordRecord = BasicPasswordRecord<uint8_t>;
using ConstPasswordRecord = BasicPasswordRecord<const uint8_t>;

// One key record of sector 2, 80 bytes.
template <typename Byte>
class BasicKeyRecord {
 public:
  static constexpr size_t kSize = 80;
  explicit BasicKeyRecord(std::span<Byte, kSize> bytes) : bytes_(bytes) {}
  operator BasicKeyRecord<const uint8_t>() const requires MutableByte<Byte> {
    return BasicKeyRecord<const uint8_t>(bytes_);
  }

  std::span<Byte, 16> wrapped_key_a() const { return bytes_.template subspan<0, 16>(); }
  std::span<Byte, 16> wrapped_key_b() const { return bytes_.template subspan<16, 16>(); }
  std::span<Byte, 32> key_hint() const { return bytes_.template subspan<32, 32>(); }
  std::span<Byte, 16> password_check() const { return bytes_.template subspan<64, 16>(); }
  std::span<Byte, kSize> bytes() const { return bytes_; }

 private:
  std::span<Byte, kSize> bytes_;
};

// Configuration sector 2, the key sector (TV7122 with the cipher engine).
template <typename Byte>
class BasicKeySector {
 public:
  using KeyRecord = BasicKeyRecord<Byte>;
  static constexpr std::array<uint8_t, 2> kMarker = {0x05, 0xFA};

  explicit BasicKeySector(std::span<Byte, kUBlockSectorSize> bytes) : bytes_(bytes) {}
  operator BasicKeySector<const uint8_t>() const requires MutableByte<Byte> {
    return BasicKeySector<const uint8_t>(bytes_);
  }

  // The marker stands while a password is set.
  bool marked() const { return bytes_[0] == kMarker[0] && bytes_[1] == kMarker[1]; }
  void set_marked(bool on) const requires MutableByte<Byte> {
    bytes_[0] = on ? kMarker[0] : 0;
    bytes_[1] = on ? kMarker[1] : 0;
  }
  // Key record of LUN i; nullopt for i > 2.
  std::optional<KeyRecord> key_record(uint8_t lun) const {
    if (lun >= kKeyRecordCount) return std::nullopt;
    return KeyRecord(
        bytes_.subspan(3 + size_t{lun} * KeyRecord::kSize).template first<KeyRecord::kSize>());
  }
  std::span<Byte, kUBlockSectorSize> bytes() const { return bytes_; }

 private:
  std::span<Byte, kUBlockSectorSize> bytes_;
};

using KeySector = BasicKeySector<uint8_t>;
using ConstKeySector = BasicKeySector<const uint8_t>;
using KeyRecord = BasicKeyRecord<uint8_t>;
using ConstKeyRecord = BasicKeyRecord<const uint8_t>;

}  // namespace ufdk::controller
