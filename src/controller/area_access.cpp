#include "controller/area_access.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "cipher/sector_cipher.h"
#include "common/failure_cause.h"
#include "common/process_state.h"
#include "common/secure_wipe.h"
#include "common/trace.h"
#include "controller/memory_map.h"
#include "controller/status.h"
#include "controller/ublock.h"
#include "transport/commands.h"
#include "transport/families.h"

namespace ufdk::controller {
namespace {

using transport::DeviceHandle;
using Status = AreaAddress::Status;

AreaAddress at(uint32_t lba) {
  return {Status::Ok, lba};
}
AreaAddress refused(Status status) {
  // The zero is a filler, not an address: area_lba_or_trace looks at status before it uses lba.
  return {status, 0};
}

// start + the LUN's record start (+ its public size for the private area).
AreaAddress lun_table_lba(const ConstUBlockSector& sector, uint32_t start, uint8_t lun,
                          bool behindPublic) {
  const auto record = sector.lun_record(lun);
  if (!record) return refused(Status::InvalidLun);
  // With start 10, a record start of 1000 and a public size of 5000, the public sector is 1010 and
  // the private one 6010.
  return at(start + record->start() + (behindPublic ? record->public_size() : 0));
}

// Serves chip AA and the TV7101, where the sector itself works out the private start for the LUN;
// no value means the index is refused, not treated as 0.
AreaAddress private_start_lba(const ConstUBlockSector& sector, uint32_t start, uint8_t lun) {
  const auto privateStart = sector.private_start(lun);
  if (!privateStart) return refused(Status::InvalidLun);
  return at(start + *privateStart);
}

// The operation's lines, in the spelling each has always had.
struct Lines {
  const char* ublockFail;
  const char* invalidFirmware;
  const char* transferFail;
  const char* invalidLun;
  const char* outOfReach = "";
};

// Expects a refused address. Whatever is not InvalidLun is reported as a firmware refusal, so a
// new status would need its own branch here.
void trace_refusal(const AreaAddress& address, const Lines& lines) {
  DbgTrace("%s", address.status == Status::InvalidLun ? lines.invalidLun : lines.invalidFirmware);
}

bool read_main_sector(DeviceHandle& handle, UBlockBuffer& block, const Lines& lines) {
  return ReadMainSector(handle, block, lines.ublockFail);
}

// Chip AA with the private area shown reads it at start; so only then is the
// status query sent.
bool private_shown_for_address(DeviceHandle& handle) {
  return is_chip_aa(FWVersion()) && IsPrivateArea(handle);
}

bool cipher_engine_on(DeviceHandle& handle) {
  return PrivateAreaEnciphered(handle);
}

// The key area of controller memory, wiped when it goes away.
class PrivateKey {
 public:
  // Wipes the whole page, not just the key bytes, on each way out of the function that holds the
  // object, early returns included.
  ~PrivateKey() { secure_wipe(memory_); }
  bool read(DeviceHandle& handle) {
    return transport::ReadMemory(handle, memory_map::kDataKey.page, memory_);
  }
  // To be called only after read() has returned true; until then memory_ does not hold the key
  // page. The offset and size are template arguments, so the length of the key is fixed at compile
  // time.
  PrivateAreaKey key() const {
    return std::span<const uint8_t>(memory_)
        .subspan<memory_map::kDataKey.offset, kPrivateAreaKeySize>();
  }

 private:
  std::array<uint8_t, 512> memory_{};
};

// A TV7126 addresses the area its LUN shows from sector 0, so while a private
// area is shown (or what is shown cannot be told) the hidden area's address
// reaches the private volume instead.
bool hidden_area_in_reach(DeviceHandle& handle) {
  return !is_tv7126(FWVersion()) || ReadPrivateAreaShown(handle) == false;
}

// The area's address on the drive; a refusal gives its line and nothing.
std::optional<uint32_t> area_lba_or_trace(DeviceHandle& handle, Area area,
                                          const ConstUBlockSector& sector, uint32_t start,
                                          uint8_t lun, const Lines& lines) {
  if (area == Area::Hidden && !hidden_area_in_reach(handle)) {
    note_failure(Result::kWrongAreaShown);
    DbgTrace("%s", lines.outOfReach);
    return std::nullopt;
  }
  const bool privateShown = area == Area::Private && private_shown_for_address(handle);
  const AreaAddress address = area_lba(area, sector, start, lun, privateShown);
  if (address.status == Status::Ok) return address.lba;
  trace_refusal(address, lines);
  return std::nullopt;
}

// Works from a main sector already in hand, so read_area and read_hidden_data share it. A refused
// address returns before any data command is sent.
bool read_area_at(DeviceHandle& handle, Area area, const ConstUBlockSector& sector,
                  std::span<uint8_t> buffer, uint32_t start, uint32_t count, uint8_t lun,
                  const Lines& lines) {
  const auto lba = area_lba_or_trace(handle, area, sector, start, lun, lines);
  if (!lba) return false;
  if (!transport::USBReadData(handle, buffer, *lba, count)) {
    DbgTrace("%s", lines.transferFail);
    return false;
  }
  return true;
}

bool read_area(DeviceHandle& handle, Area area, std::span<uint8_t> buffer, uint32_t start,
               uint32_t count, uint8_t lun, const Lines& lines) {
  UBlockBuffer block{};
  // The block is read before the family is known to be supported, so a read on an unlisted
  // controller still costs this command and is then refused by area_lba.
  if (!read_main_sector(handle, block, lines)) return false;
  return read_area_at(handle, area, ConstUBlockSector(block, FWVersion()), buffer, start, count,
                      lun, lines);
}

// Unlike read_area, this leaves fetching the main sector to the caller: USBWriteHiddenData can do
// without it on some families, and USBWritePrivateData needs the sector on its cipher path too.
bool write_area(DeviceHandle& handle, Area area, const ConstUBlockSector& sector,
                std::span<const uint8_t> buffer, uint32_t start, uint32_t count, uint8_t lun,
                const Lines& lines) {
  const auto lba = area_lba_or_trace(handle, area, sector, start, lun, lines);
  if (!lba) return false;
  if (!transport::USBWriteData(handle, buffer, *lba, count)) {
    DbgTrace("%s", lines.transferFail);
    return false;
  }
  return true;
}

constexpr Lines kReadHidden{
    "_UFD_ReadHiddenData: ReadUBlock fail\n", "_UFD_ReadHiddenData: Invalid Firmware\n",
    "_UFD_ReadHiddenData: Read Data fail\n", "",
    "_UFD_ReadHiddenData: hidden area out of reach while the private area is shown\n"};
constexpr Lines kWriteHidden{
    "USBWriteHiddenData: ReadUBlock fail\n", "USBWriteHiddenData: Invalid Firmware\n",
    "USBWriteHiddenData: Write data fail\n", "",
    "USBWriteHiddenData: hidden area out of reach while the private area is shown\n"};
constexpr Lines kReadPublic{
    "USBReadPublicData: ReadUBlock fail\n", "USBReadPublicData: Invalid firmware\n",
    "USBReadPublicData: Read data fail\n", "USBReadPublicData: Invalid LUN index\n"};
constexpr Lines kWritePublic{
    "USBWritePublicData: ReadUBlock fail\n", "USBWritePublicData: Invalid firmware\n",
    "USBWritePublicData: Write data fail\n", "USBWritePublicData: Invalid LUN index\n"};
constexpr Lines kReadPrivate{
    "USBReadPrivateData: ReadUBlock fail\n", "USBReadPrivateData: Invalid firmware\n",
    "USBReadPrivateData: Read data fail\n", "USBReadPrivateData: Invalid LUN index\n"};
constexpr Lines kWritePrivate{
    "USBWritePrivateData: ReadUBlock fail\n", "USBWritePrivateData: Invalid firmware\n",
    "USBWritePrivateData: Write data fail\n", "USBWritePrivateData: Invalid LUN index\n"};

size_t byte_count(uint32_t sectors) {
  // Widened before multiplying: in a 64-bit build 8388608 sectors of 512 bytes give 4294967296,
  // which a 32-bit product would turn into 0.
  return size_t{sectors} * transport::kSectorSize;
}

// One transfer request's worth at a time: the work buffer stays small and
// warm, and the requests sent are those of one USBWriteData of the whole.
constexpr uint32_t kCipherPieceSectors = transport::kMaxSectorsPerRequest;
constexpr size_t kSectorBytes = transport::kSectorSize;

// Gives up at the first 64 bytes that are not zero, so data costs little.
bool zero_sector(std::span<const uint8_t> sector) {
  for (size_t group = 0; group < kSectorBytes; group += 64) {
    uint64_t any = 0;
    for (size_t at = group; at < group + 64; at += 8) {
      uint64_t word;
      std::memcpy(&word, sector.data() + at, 8);
      any |= word;
    }
    if (any != 0) return false;
  }
  return true;
}

// Sectors from `at` on that are all zero (or all not), up to `end`.
size_t run_end(std::span<const uint8_t> plain, size_t at, size_t end, bool zero) {
  while (at < end && zero_sector(plain.subspan(at, kSectorBytes)) == zero) at += kSectorBytes;
  return at;
}

// The cipher takes every 16-byte block on its own under one key, so every
// zero plain sector has one stored form: it is enciphered once per call, and
// the zero runs a format writes (its FATs, its gaps) are copied, not
// enciphered. The stored bytes are those of enciphering every sector.
class EncipheredPieces {
 public:
  EncipheredPieces(const PrivateSectorCipher& cipher, bool knownZero)
      : cipher_(cipher), knownZero_(knownZero) {}

  // The stored form of one piece of whole sectors: the work buffer (which so
  // never holds plain data), or the piece of stored zero sectors when the
  // plain piece is all zero.
  std::optional<std::span<const uint8_t>> encipher(std::span<const uint8_t> plain) {
    if (knownZero_ || run_end(plain, 0, plain.size(), true) == plain.size()) {
      if (!fill_zero_piece()) return std::nullopt;
      return std::span<const uint8_t>(zeroPiece_).first(plain.size());
    }
    if (work_.size() < plain.size()) work_.resize(plain.size());
    for (size_t at = 0; at < plain.size();) {
      const bool zero = zero_sector(plain.subspan(at, kSectorBytes));
      const size_t end = run_end(plain, at, plain.size(), zero);
      const auto out = std::span(work_).subspan(at, end - at);
      if (!zero) {
        if (!cipher_.apply(plain.subspan(at, end - at), out)) return std::nullopt;
      } else {
        if (!fill_zero_piece()) return std::nullopt;
        std::copy_n(zeroPiece_.begin(), out.size(), out.begin());
      }
      at = end;
    }
    return std::span<const uint8_t>(work_).first(plain.size());
  }

 private:
  bool fill_zero_piece() {
    if (!zeroPiece_.empty()) return true;
    zeroPiece_.assign(byte_count(kCipherPieceSectors), 0);
    const auto first = std::span(zeroPiece_).first(kSectorBytes);
    if (!cipher_.apply(first)) return false;
    for (size_t at = kSectorBytes; at < zeroPiece_.size(); at += kSectorBytes)
      std::copy_n(first.begin(), kSectorBytes, zeroPiece_.begin() + static_cast<ptrdiff_t>(at));
    return true;
  }

  const PrivateSectorCipher& cipher_;
  bool knownZero_;
  std::vector<uint8_t> work_;
  std::vector<uint8_t> zeroPiece_;
};

bool write_enciphered(DeviceHandle& handle, const PrivateSectorCipher& cipher,
                      std::span<const uint8_t> plain, uint32_t lba, bool knownZero) {
  const size_t piece = byte_count(kCipherPieceSectors);
  EncipheredPieces pieces(cipher, knownZero);
  for (size_t at = 0; at < plain.size(); at += piece) {
    const size_t n = std::min(piece, plain.size() - at);
    const auto stored = pieces.encipher(plain.subspan(at, n));
    if (!stored) return false;
    const auto sectors = static_cast<uint32_t>(n / kSectorBytes);
    const auto pieceLba = static_cast<uint32_t>(lba + at / kSectorBytes);
    if (!transport::USBWriteData(handle, *stored, pieceLba, sectors)) {
      DbgTrace("%s", kWritePrivate.transferFail);
      return false;
    }
  }
  return true;
}

}  // namespace

// The family comes from the sector object, not from FWVersion(), so the result depends on the
// arguments alone. The lun argument has no effect on the hidden area.
AreaAddress area_lba(Area area, const ConstUBlockSector& sector, uint32_t start, uint8_t lun,
                     bool privateShown) {
  const uint32_t fw = sector.fw_version();
  if (is_chip_aa(fw)) {
    switch (area) {
      case Area::Hidden:
        // The hidden area follows the public and private ones: with sizes 8000 and 2000, hidden
        // sector 5 is LBA 10005.
        return at(start + sector.public_size() + sector.private_size());
      case Area::Public:
        return at(start);
      case Area::Private:
        // While the private area is shown, the drive's own numbering begins with it, so start is
        // used as it is and the LUN index is not looked at.
        return privateShown ? at(start) : private_start_lba(sector, start, lun);
    }
  }
  if (is_chip_ab(fw) || is_tv7122(fw)) {
    // Nothing is taken from the block here, which is what lets USBWriteHiddenData pass a zeroed
    // one for these families.
    if (area == Area::Hidden) return at(start);
    return lun_table_lba(sector, start, lun, area == Area::Private);
  }
  if (is_tv7126(fw)) {
    // The TV7126 places its private area at start, like the hidden area.
    if (area == Area::Public) return lun_table_lba(sector, start, lun, false);
    return at(start);
  }
  // Same layout as chip AA, except that privateShown makes no difference.
  if (is_tv7101(fw)) {
    switch (area) {
      case Area::Hidden:
        return at(start + sector.public_size() + sector.private_size());
      case Area::Public:
        return at(start);
      case Area::Private:
        return private_start_lba(sector, start, lun);
    }
  }
  return refused(Status::InvalidFirmware);
}

bool _UFD_ReadHiddenData(DeviceHandle& handle, std::span<uint8_t> buffer, uint32_t startSector,
                         uint32_t count) {
  // The 0 only fills the LUN parameter, which hidden addresses ignore.
  return read_area(handle, Area::Hidden, buffer, startSector, count, 0, kReadHidden);
}

bool USBWriteHiddenData(DeviceHandle& handle, std::span<const uint8_t> buffer, uint32_t startSector,
                        uint32_t count) {
  const uint32_t fw = FWVersion();
  // Checked before any command, so an unlisted controller gets the firmware line rather than a
  // block-read failure. The list has to match the families area_lba handles.
  if (!is_chip_aa(fw) && !is_chip_ab(fw) && !is_tv7122(fw) && !is_tv7126(fw) && !is_tv7101(fw)) {
    DbgTrace("%s", kWriteHidden.invalidFirmware);
    return false;
  }
  // Only the families that place the hidden area behind the LUN need the block.
  UBlockBuffer block{};
  // The test must name each family whose hidden address uses the block's sizes; with one left out,
  // its sizes would come from the zeroed block and the write would land at start.
  if ((is_chip_aa(fw) || is_tv7101(fw)) && !read_main_sector(handle, block, kWriteHidden))
    return false;
  return write_area(handle, Area::Hidden, ConstUBlockSector(block, fw), buffer, startSector, count,
                    0, kWriteHidden);
}

// Does not compare the request with the size of the hidden area; ReadHiddenAreaSectors does that
// before it calls.
bool read_hidden_data(DeviceHandle& handle, const ConstUBlockSector& sector,
                      std::span<uint8_t> buffer, uint32_t startSector, uint32_t count) {
  return read_area_at(handle, Area::Hidden, sector, buffer, startSector, count, 0, kReadHidden);
}

// WriteHiddenAreaSectors checks the range and lifts write protection before it calls this.
bool write_hidden_data(DeviceHandle& handle, const ConstUBlockSector& sector,
                       std::span<const uint8_t> buffer, uint32_t startSector, uint32_t count) {
  return write_area(handle, Area::Hidden, sector, buffer, startSector, count, 0, kWriteHidden);
}

bool USBReadPublicData(DeviceHandle& handle, std::span<uint8_t> buffer, uint32_t startSector,
                       uint32_t count, uint8_t lunIndex) {
  return read_area(handle, Area::Public, buffer, startSector, count, lunIndex, kReadPublic);
}

bool USBWritePublicData(DeviceHandle& handle, std::span<const uint8_t> buffer, uint32_t startSector,
                        uint32_t count, uint8_t lunIndex) {
  UBlockBuffer block{};
  if (!read_main_sector(handle, block, kWritePublic)) return false;
  return write_area(handle, Area::Public, ConstUBlockSector(block, FWVersion()), buffer,
                    startSector, count, lunIndex, kWritePublic);
}

bool USBReadPrivateData(DeviceHandle& handle, std::span<uint8_t> buffer, uint32_t startSector,
                        uint32_t count, uint8_t lunIndex) {
  if (!read_area(handle, Area::Private, buffer, startSector, count, lunIndex, kReadPrivate))
    return false;
  // With the engine off, the sectors just read are already what the caller wants, and no key is
  // fetched.
  if (!cipher_engine_on(handle)) return true;
  PrivateKey key;
  if (!key.read(handle)) {
    // The buffer keeps the stored form.
    DbgTrace("USBReadPrivateData: ReadMemory fail\n");
    return false;
  }
  // Deciphers in place and just the sectors asked for; bytes of the buffer past count sectors are
  // left alone.
  return decipher_private_sectors(buffer.first(byte_count(count)), key.key());
}

namespace {

bool write_private(DeviceHandle& handle, std::span<const uint8_t> buffer, uint32_t startSector,
                   uint32_t count, uint8_t lunIndex, bool knownZero) {
  UBlockBuffer block{};
  if (!read_main_sector(handle, block, kWritePrivate)) return false;
  const ConstUBlockSector sector(block, FWVersion());
  if (!cipher_engine_on(handle))
    return write_area(handle, Area::Private, sector, buffer, startSector, count, lunIndex,
                      kWritePrivate);

  // The stored form is built in a work buffer, so the caller's plain data
  // stays as it was whatever happens to the write.
  if (buffer.size() < byte_count(count)) {
    DbgTrace("%s", kWritePrivate.transferFail);
    return false;
  }
  PrivateKey key;
  if (!key.read(handle)) {
    DbgTrace("USBWritePrivateData: ReadMemory fail\n");
    return false;
  }
  const auto lba =
      area_lba_or_trace(handle, Area::Private, sector, startSector, lunIndex, kWritePrivate);
  if (!lba) return false;
  return write_enciphered(handle,
                          PrivateSectorCipher(key.key(), PrivateSectorCipher::Direction::Encipher),
                          buffer.first(byte_count(count)), *lba, knownZero);
}

}  // namespace

bool USBWritePrivateData(DeviceHandle& handle, std::span<const uint8_t> buffer,
                         uint32_t startSector, uint32_t count, uint8_t lunIndex) {
  return write_private(handle, buffer, startSector, count, lunIndex, false);
}

bool USBWritePrivateZeros(DeviceHandle& handle, std::span<const uint8_t> zeros,
                          uint32_t startSector, uint32_t count, uint8_t lunIndex) {
  return write_private(handle, zeros, startSector, count, lunIndex, true);
}

}  // namespace ufdk::controller
