#include "protection/password.h"

#include <algorithm>
#include <optional>

#include "common/failure_cause.h"
#include "common/process_state.h"
#include "common/result_codes.h"
#include "common/trace.h"
#include "controller/status.h"
#include "controller/ublock.h"
#include "controller/ublock_layout.h"
#include "protection/data_key.h"
#include "protection/key_wrap.h"
#include "protection/secret_bytes.h"
#include "transport/families.h"

namespace ufdk::protection {
namespace {

using controller::ConstKeySector;
using controller::KeySector;
using controller::kKeySectorIndex;
using controller::kMainSectorIndex;
using controller::kUBlockSectorSize;
using controller::UBlockSector;
using transport::DeviceHandle;

// Sector 0 holds plain-text passwords on most families, sector 2 wrapped keys.
using SecretBlock = SecretBytes<kUBlockSectorSize>;

constexpr size_t kShortPasswordLength = 8;
constexpr size_t kShortHintLength = 8;

bool read_block(DeviceHandle& handle, SecretBlock& block, uint8_t index) {
  return controller::ReadUBlock(handle, block.span(), index);
}
bool write_block(DeviceHandle& handle, const SecretBlock& block, uint8_t index) {
  return controller::WriteUBlock(handle, block.span(), index);
}

// The password and hint fields of a LUN where the family keeps them as text:
// the short pair of the single-password families, or the LUN's record.
struct TextFields {
  std::span<uint8_t> password;
  std::span<uint8_t> hint;
};

// The short pair belongs to the whole drive, so lunIndex plays no part there. Empty when the
// family is not one of the five or the LUN has no record. The spans refer to the sector's own
// buffer: writing through them edits the block that is then written back.
std::optional<TextFields> text_fields(const UBlockSector& sector, uint8_t lunIndex) {
  const uint32_t fw = sector.fw_version();
  if (is_tv7140aa(fw) || is_tv7101(fw))
    return TextFields{sector.short_password(), sector.short_hint()};
  if (!is_tv7140ab(fw) && !is_tv7122(fw) && !is_tv7126(fw)) return std::nullopt;
  const auto record = sector.password_record_for_lun(lunIndex);
  if (!record) return std::nullopt;
  return TextFields{record->password(), record->hint()};
}

// The stored text (up to its first zero byte) against a password no longer
// than the field, compared in constant time over the whole field.
bool stored_text_matches(std::span<const uint8_t> field, std::string_view password) {
  SecretBytes<kLongestPassword> stored;
  SecretBytes<kLongestPassword> given;
  uint8_t alive = 0xFF;  // cleared from the first zero byte on, without a branch
  for (size_t i = 0; i < field.size(); ++i) {
    // A non-zero byte gives 0 - 1, all ones, and keeps the mask; a zero byte gives 0 and clears it
    // for good. A field of 'a', 'b', 0, 'x' is thus taken as 'a', 'b', 0, 0, and leftovers behind
    // the terminator do not count.
    alive = static_cast<uint8_t>(alive & (0u - static_cast<unsigned>(field[i] != 0)));
    stored[i] = static_cast<uint8_t>(field[i] & alive);
  }
  // The copy has no bound of its own: callers must already have refused a password above
  // kLongestPassword. The bytes behind the password must be zero for the comparison to work.
  std::copy(password.begin(), password.end(), given.data());
  // Comparing the full field width makes the padding count, so "ab" does not match a stored "abc".
  return constant_time_equal(stored.span().first(field.size()), given.span().first(field.size()));
}

// The cipher-engine check: the password must open the LUN's key record; the
// unwrapped data key then goes to controller memory.
bool check_key_record(DeviceHandle& handle, const UBlockSector& sector, std::string_view password,
                      uint8_t lunIndex) {
  const SerialDigest digest = serial_digest(sector.serial_number());
  SecretBlock keys;
  if (!read_block(handle, keys, kKeySectorIndex)) return false;
  const auto record = ConstKeySector(keys.span()).key_record(lunIndex);
  if (!record) return false;
  PasswordKey key;
  form_password_key(password, key);
  // The check block is tested before anything is unwrapped, because unwrapping makes no check and
  // a wrong password would put a useless key into controller memory.
  if (!password_opens_record(*record, key, digest)) return false;
  DataKeyHalves halves;
  unwrap_data_key(*record, key, halves);
  load_data_key(handle, halves);
  return true;
}

// The length test has to come first: the comparison looks at no more than the field's bytes, so a
// password longer than the field could match on its beginning alone.
bool check_short_password(const UBlockSector& sector, std::string_view password) {
  if (password.size() > kShortPasswordLength) {
    DbgTrace("CheckPassword: >8\n");
    return false;
  }
  return stored_text_matches(sector.short_password(), password);
}

// True means refuse: 16 characters pass, 17 do not. This also keeps the copy in
// stored_text_matches within its buffer.
bool longer_than_record(std::string_view password) {
  if (password.size() <= kLongestPassword) return false;
  DbgTrace("CheckPassword: >16\n");
  return true;
}

// A LUN without a record refuses every password, the empty one included.
bool check_record_password(const UBlockSector& sector, std::string_view password,
                           uint8_t lunIndex) {
  const auto record = sector.password_record_for_lun(lunIndex);
  return record && stored_text_matches(record->password(), password);
}

// Rewraps the LUN's data key from the old password's key to the new one's and
// stores the hint beside it (TV7122 with the cipher engine).
bool rewrap_key_record(DeviceHandle& handle, const UBlockSector& sector,
                       std::string_view oldPassword, std::string_view newPassword,
                       std::string_view hint, uint8_t lunIndex) {
  const SerialDigest digest = serial_digest(sector.serial_number());
  SecretBlock keys;
  if (!read_block(handle, keys, kKeySectorIndex)) {
    DbgTrace("ChangePassword: ReadUBlock fail\n");
    return false;
  }
  const auto record = KeySector(keys.span()).key_record(lunIndex);
  if (!record) return false;
  PasswordKey oldKey;
  PasswordKey newKey;
  form_password_key(oldPassword, oldKey);
  form_password_key(newPassword, newKey);
  DataKeyHalves halves;
  // The old password must have been checked by the caller. A wrong one would unwrap to wrong
  // halves, which would then be stored with a valid check block under the new key, and the real
  // data key would be lost.
  unwrap_data_key(*record, oldKey, halves);
  // Only the wrapping changes, not the data key, so the private area's contents need no new
  // encipherment.
  wrap_data_key(*record, newKey, halves, digest);
  controller::store_text(record->key_hint(), hint);
  // Nothing reaches the drive before this write. It stores the whole sector, with the other LUNs'
  // records as they were read.
  if (!write_block(handle, keys, kKeySectorIndex)) {
    DbgTrace("ChangePassword: WriteUBlock fail\n");
    return false;
  }
  return true;
}

// A TV7126 with the engine bit checks against its key record: once its
// password is cleared, the record must open with the empty password and
// nothing else. Its private area is plain, so the halves carry no data key.
bool reset_key_record(DeviceHandle& handle, const UBlockSector& sector, uint8_t lunIndex) {
  SecretBlock keys;
  if (!read_block(handle, keys, kKeySectorIndex)) return false;
  const auto record = KeySector(keys.span()).key_record(lunIndex);
  if (!record) return false;
  PasswordKey emptyKey;
  form_password_key("", emptyKey);
  const DataKeyHalves halves;
  wrap_data_key(*record, emptyKey, halves, serial_digest(sector.serial_number()));
  std::fill(record->key_hint().begin(), record->key_hint().end(), uint8_t{0});
  return write_block(handle, keys, kKeySectorIndex);
}

}  // namespace

std::optional<size_t> LongestPassword(uint32_t fw) {
  if (is_tv7140aa(fw) || is_tv7101(fw)) return kShortPasswordLength;
  if (is_tv7140ab(fw) || is_tv7122(fw) || is_tv7126(fw)) return kLongestPassword;
  return std::nullopt;
}

std::optional<size_t> LongestHint(uint32_t fw) {
  if (is_tv7140aa(fw) || is_tv7101(fw)) return kShortHintLength;
  if (is_tv7140ab(fw) || is_tv7122(fw) || is_tv7126(fw)) return kLongestHint;
  return std::nullopt;
}

bool CheckPassword(DeviceHandle& handle, std::string_view password, uint8_t lunIndex) {
  SecretBlock block;
  // Needed even where the key record decides, since the serial number behind the digest comes from
  // this sector.
  if (!read_block(handle, block, kMainSectorIndex)) {
    DbgTrace("CheckPassword: ReadUBlock fail\n");
    return false;
  }
  const uint32_t fw = FWVersion();
  const UBlockSector sector(block.span(), fw);
  if (is_tv7140aa(fw)) return check_short_password(sector, password);
  if (is_tv7140ab(fw)) {
    return !longer_than_record(password) && check_record_password(sector, password, lunIndex);
  }
  if (is_tv7122(fw) || is_tv7126(fw)) {
    if (longer_than_record(password)) return false;
    if (controller::IsAESEnable(handle))
      return check_key_record(handle, sector, password, lunIndex);
    const bool right = check_record_password(sector, password, lunIndex);
    DbgTrace(right ? "CheckPassword: Password is correct\n"
                   : "CheckPassword: Password is incorrect\n");
    return right;
  }
  if (is_tv7101(fw)) return check_short_password(sector, password);
  return false;
}

bool ChangePassword(DeviceHandle& handle, std::string_view oldPassword,
                    std::string_view newPassword, std::string_view hint, uint8_t lunIndex) {
  SecretBlock block;
  if (!read_block(handle, block, kMainSectorIndex)) {
    DbgTrace("ChangePassword: ReadUBlock fail\n");
    return false;
  }
  const uint32_t fw = FWVersion();
  const UBlockSector sector(block.span(), fw);
  // Cut, it would be stored as a password nobody can type.
  const auto longest = LongestPassword(fw);
  if (!longest) return false;
  if (newPassword.size() > *longest) {
    note_failure(Result::kPasswordTooLong);
    DbgTrace("ChangePassword: password longer than %u characters\n",
             static_cast<unsigned>(*longest));
    return false;
  }
  if (is_tv7122(fw) && controller::IsAESEnable(handle)) {
    return rewrap_key_record(handle, sector, oldPassword, newPassword, hint, lunIndex);
  }
  // A TV7126 checks against its key records when the engine is on, while its
  // hint and the password-set test read the record: keep both in step.
  if (is_tv7126(fw) && controller::IsAESEnable(handle) &&
      !rewrap_key_record(handle, sector, oldPassword, newPassword, hint, lunIndex)) {
    return false;
  }
  const auto fields = text_fields(sector, lunIndex);
  if (!fields) return false;
  // store_text cuts each text to its field and zero-pads it.
  controller::store_text(fields->password, newPassword);
  controller::store_text(fields->hint, hint);
  if (!write_block(handle, block, kMainSectorIndex)) {
    DbgTrace("ChangePassword: WriteUBlock fail\n");
    return false;
  }
  return true;
}

bool PasswordSetForLun(DeviceHandle& handle, uint8_t lunIndex) {
  if (!controller::IsPasswordSet(handle, lunIndex)) return false;
  if (!controller::PrivateAreaEnciphered(handle)) return true;
  SecretBlock block;
  SecretBlock keys;
  if (!read_block(handle, block, kMainSectorIndex) || !read_block(handle, keys, kKeySectorIndex))
    return true;  // unreadable: a check will refuse and count
  const auto record = ConstKeySector(keys.span()).key_record(lunIndex);
  if (!record) return false;
  PasswordKey emptyKey;
  form_password_key("", emptyKey);
  const UBlockSector sector(block.span(), FWVersion());
  return !password_opens_record(*record, emptyKey, serial_digest(sector.serial_number()));
}

bool ClearPassword(DeviceHandle& handle, uint8_t lunIndex) {
  SecretBlock block;
  if (!read_block(handle, block, kMainSectorIndex)) {
    DbgTrace("ClearPassword: ReadUBlock fail\n");
    return false;
  }
  const uint32_t fw = FWVersion();
  const UBlockSector sector(block.span(), fw);
  const auto fields = text_fields(sector, lunIndex);
  if (!fields) return false;
  if (is_tv7126(fw) && controller::IsAESEnable(handle) &&
      !reset_key_record(handle, sector, lunIndex)) {
    DbgTrace("ClearPassword: WriteUBlock fail\n");
    return false;
  }
  std::fill(fields->password.begin(), fields->password.end(), uint8_t{0});
  std::fill(fields->hint.begin(), fields->hint.end(), uint8_t{0});
  if (!write_block(handle, block, kMainSectorIndex)) {
    DbgTrace("ClearPassword: WriteUBlock fail\n");
    return false;
  }
  return true;
}

uint32_t ReadHint(DeviceHandle& handle, std::span<uint8_t, kHintBufferSize> hint,
                  uint8_t lunIndex) {
  SecretBlock block;
  if (!read_block(handle, block, kMainSectorIndex)) return kUBlockRead;
  const uint32_t fw = FWVersion();
  const UBlockSector sector(block.span(), fw);
  std::span<const uint8_t> source;
  // Declared outside the branch because source may point into it until the copy below.
  SecretBlock keys;
  // A TV7126 takes its hint from the text record even with the engine on, which is why
  // ChangePassword writes both places.
  if (is_tv7122(fw) && controller::IsAESEnable(handle)) {
    if (!read_block(handle, keys, kKeySectorIndex)) return kUBlockRead;
    const auto record = ConstKeySector(keys.span()).key_record(lunIndex);
    if (!record) return kUnknownChip;
    source = record->key_hint();
  } else if (const auto fields = text_fields(sector, lunIndex)) {
    source = fields->hint;
  } else {
    return kUnknownChip;
  }
  std::copy(source.begin(), source.end(), hint.begin());
  // The whole field is copied, padding included. A 32-byte field puts the terminator at index 32,
  // the last of the buffer's 33 bytes.
  hint[source.size()] = 0;
  return kOk;
}

bool ReadStoredPassword(DeviceHandle& handle, uint8_t lunIndex, StoredPassword& out) {
  SecretBlock block;
  if (!read_block(handle, block, kMainSectorIndex)) return false;
  const uint32_t fw = FWVersion();
  if (is_tv7122(fw) && controller::IsAESEnable(handle)) return false;
  const auto fields = text_fields(UBlockSector(block.span(), fw), lunIndex);
  if (!fields) return false;
  const auto text_length = [](std::span<const uint8_t> field, size_t room) {
    const auto end = std::find(field.begin(), field.end(), uint8_t{0});
    return std::min(static_cast<size_t>(end - field.begin()), room);
  };
  out.passwordLength = text_length(fields->password, out.password.size());
  std::copy_n(fields->password.begin(), out.passwordLength, out.password.data());
  out.hintLength = text_length(fields->hint, out.hint.size());
  std::copy_n(fields->hint.begin(), out.hintLength, out.hint.begin());
  return true;
}

namespace {

// Sector 2 read, edited and written back whole: `edit` gets the key sector
// and the serial's digest every wrap needs; false, with nothing written,
// when a read fails or the edit refuses.
template <typename Edit>
bool edit_key_sector(DeviceHandle& handle, Edit edit) {
  SecretBlock block;
  if (!read_block(handle, block, kMainSectorIndex)) return false;
  const SerialDigest digest =
      serial_digest(UBlockSector(block.span(), FWVersion()).serial_number());
  SecretBlock keys;
  if (!read_block(handle, keys, kKeySectorIndex)) return false;
  const KeySector sector(keys.span());
  if (!edit(sector, digest)) return false;
  return write_block(handle, keys, kKeySectorIndex);
}

// The record holds a key nobody knows, under the empty password, with no hint.
void leave_unprotected(const controller::KeyRecord& record, const DataKeyHalves& fresh,
                       const SerialDigest& digest) {
  PasswordKey empty;
  form_password_key("", empty);
  wrap_data_key(record, empty, fresh, digest);
  controller::store_text(record.key_hint(), "");
}

}  // namespace

bool WriteNewKeyRecords(DeviceHandle& handle, std::span<const NewKeyRecord> parts) {
  return edit_key_sector(handle, [&](const KeySector& sector, const SerialDigest& digest) {
    for (const NewKeyRecord& part : parts) {
      const auto record = sector.key_record(part.lunIndex);
      if (!record || part.key == nullptr) return false;
      PasswordKey key;
      form_password_key(part.password, key);
      wrap_data_key(*record, key, *part.key, digest);
      controller::store_text(record->key_hint(), part.hint);
    }
    return true;
  });
}

bool MoveKeyRecord(DeviceHandle& handle, uint8_t from, uint8_t to) {
  // The record left behind must not keep the moved key under the old
  // password, or that password would unwrap it after the owner changes it.
  DataKeyHalves fresh;
  if (!make_data_key(fresh)) return false;
  return edit_key_sector(handle, [&](const KeySector& sector, const SerialDigest& digest) {
    const auto source = sector.key_record(from);
    const auto target = sector.key_record(to);
    if (!source || !target) return false;
    std::ranges::copy(source->bytes(), target->bytes().begin());
    leave_unprotected(*source, fresh, digest);
    return true;
  });
}

bool ForgetDataKey(DeviceHandle& handle, uint8_t lunIndex) {
  // A new key nobody knows, under the empty password: the enciphered area
  // becomes unreadable, and the old password opens nothing.
  DataKeyHalves fresh;
  if (!make_data_key(fresh)) return false;
  const bool forgotten =
      edit_key_sector(handle, [&](const KeySector& sector, const SerialDigest& digest) {
        const auto record = sector.key_record(lunIndex);
        if (!record) return false;
        leave_unprotected(*record, fresh, digest);
        return true;
      });
  if (forgotten) clear_data_key(handle);
  return forgotten;
}

}  // namespace ufdk::protection
