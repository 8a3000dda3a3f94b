// The cipher engine's side of the drive: the key sector (configuration
// sector 2) it leaves the factory with, the password-set marker it keeps
// there, and the engine that deciphers the host's own reads of a shown
// private area (and enciphers its writes) with the data key the password
// check loaded into memory.
#include <algorithm>
#include <random>

#include "drive_state.h"
#include "engine_cipher.h"

namespace ufdk::emu {

namespace {

constexpr size_t kSerialLength = 25;
constexpr size_t kKeyRecordsAt = 3;
constexpr size_t kKeyRecordSize = 80;
constexpr size_t kKeyRecords = 3;
constexpr size_t kWrappedAAt = 0;
constexpr size_t kWrappedBAt = 16;
constexpr size_t kCheckAt = 64;
constexpr uint8_t kMarker[2] = {0x05, 0xFA};

// The data key in memory, and the byte that tells the engine it is loaded.
constexpr uint16_t kDataKeyAt = 0x8010;
constexpr size_t kDataKeySize = 32;
constexpr uint16_t kKeyLoadedAt = 0x01DB;
constexpr uint8_t kKeyLoaded = 0x10;

bool has_key_records(Family family) {
  return family == Family::TV7122 || family == Family::TV7126;
}

std::span<uint8_t, 16> block_at(std::span<uint8_t> bytes, size_t at) {
  return bytes.subspan(at).first<16>();
}

// The MD5 digest of the serial text, enciphered under the empty password's
// key (16 zero bytes): what an unchanged record's check block holds.
std::array<uint8_t, 16> empty_password_check(Family family, std::span<const uint8_t> sector0) {
  const auto serial = sector0.subspan(serial_offset(family), kSerialLength);
  const auto end = std::find(serial.begin(), serial.end(), uint8_t{0});
  auto check = engine_md5(serial.first(static_cast<size_t>(end - serial.begin())));
  const std::array<uint8_t, 16> emptyKey{};
  EngineAes(emptyKey).encipher(check);
  return check;
}

std::span<uint8_t> key_record(std::span<uint8_t, 512> sector, size_t i) {
  return std::span<uint8_t>(sector).subspan(kKeyRecordsAt + kKeyRecordSize * i, kKeyRecordSize);
}

void pair_swap(std::span<uint8_t> bytes) {
  for (size_t k = 0; k + 1 < bytes.size(); k += 2) std::swap(bytes[k], bytes[k + 1]);
}

}  // namespace

std::optional<Sector> build_factory_key_sector(Family family, const CreateOptions& options,
                                               const Sector& sector0) {
  if (!options.cipher || !has_key_records(family)) return std::nullopt;
  Sector sector{};
  const auto check = empty_password_check(family, sector0);
  const std::array<uint8_t, 16> emptyKey{};
  const EngineAes wrap(emptyKey);
  std::random_device entropy;
  for (size_t i = 0; i < kKeyRecords; ++i) {
    const auto record = key_record(sector, i);
    for (size_t b = 0; b < 32; ++b) record[kWrappedAAt + b] = static_cast<uint8_t>(entropy());
    wrap.encipher(block_at(record, kWrappedAAt));
    wrap.encipher(block_at(record, kWrappedBAt));
    std::copy(check.begin(), check.end(), record.begin() + kCheckAt);
  }
  return sector;
}

void keep_key_sector_marker(State& state) {
  if (!state.header.cipher || !has_key_records(state.header.family)) return;
  const auto sector0 = stored_ublock_sector(state, ublock_unit(state.header.family));
  auto keys = stored_ublock_sector(state, kKeySectorIndex);
  if (!sector0 || !keys) return;
  const auto check = empty_password_check(state.header.family, *sector0);
  bool passwordGiven = false;
  for (size_t i = 0; i < kKeyRecords; ++i) {
    const auto record = key_record(*keys, i);
    passwordGiven |= !std::equal(check.begin(), check.end(), record.begin() + kCheckAt);
  }
  (*keys)[0] = passwordGiven ? kMarker[0] : 0;
  (*keys)[1] = passwordGiven ? kMarker[1] : 0;
  state.store_ublock_sector(kKeySectorIndex, *keys);
}

bool engine_applies(const State& state, const LunState& lun) {
  return state.header.cipher && state.header.family == Family::TV7122 && lun.privateShown &&
         !lun.cdrom && state.memory_byte(kKeyLoadedAt) == kKeyLoaded;
}

void engine_transform(const State& state, std::span<uint8_t> sectors, bool encipher) {
  const std::span<const uint8_t> key(state.memory.data() + kDataKeyAt, kDataKeySize);
  const EngineAes aes(key);
  for (size_t at = 0; at + 16 <= sectors.size(); at += 16) {
    const auto block = block_at(sectors, at);
    pair_swap(block);
    if (encipher)
      aes.encipher(block);
    else
      aes.decipher(block);
    pair_swap(block);
  }
}

}  // namespace ufdk::emu
