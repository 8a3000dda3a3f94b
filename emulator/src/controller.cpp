// Command dispatch: the controller's answer to each command the library
// sends, addressed to one LUN of the device.
#include <algorithm>

#include "byte_fields.h"
#include "drive_state.h"

namespace ufdk::emu {

namespace {

constexpr uint8_t kOpReadFwVersion = 0xCA;
constexpr uint8_t kOpReadUblock = 0xD4;
constexpr uint8_t kOpWriteUblock = 0xD3;
constexpr uint8_t kOpReadMemory = 0xC0;
constexpr uint8_t kOpWriteMemory = 0xC1;
constexpr uint8_t kOpReadAbs = 0xC4;
constexpr uint8_t kOpWriteAbs = 0xC3;
constexpr uint8_t kOpReadHeader = 0xCE;
constexpr uint8_t kOpEraseAbs = 0xC5;
constexpr uint8_t kOpVendor = 0xD8;
constexpr uint8_t kOpRead10 = 0x28;
constexpr uint8_t kOpWrite10 = 0x2A;
constexpr uint8_t kOpReadCapacity = 0x25;
constexpr uint8_t kOpStartStopUnit = 0x1B;
constexpr uint8_t kOpSynchronizeCache = 0x35;

// Values of CDB byte 1 when byte 0 is kOpVendor; vendor() switches on them.
constexpr uint8_t kVendorReadData = 0x07;
constexpr uint8_t kVendorWriteData = 0x08;
constexpr uint8_t kVendorLunStatus = 0x02;
constexpr uint8_t kVendorSwitchArea = 0x04;
constexpr uint8_t kVendorReload = 0x10;
// Expected in CDB byte 2 of a reload; with another value the command succeeds and changes nothing.
constexpr uint8_t kReloadKey = 0x20;
constexpr uint8_t kVendorReplug = 0x0F;
constexpr uint8_t kVendorCdromRefresh = 0x0B;
constexpr uint8_t kVendorWriteProtect = 0x0D;
constexpr uint8_t kVendorCapacity = 0x0A;

// One command's arguments, bundled for the handlers. It owns nothing: the state reference and both
// spans must outlive the call, and `data` is the host's own buffer, so writes to it are the
// answer.
struct Command {
  State& state;
  uint8_t lun;
  std::span<const uint8_t, 10> cdb;
  DataDirection direction;
  std::span<uint8_t> data;
};

// A fixed-size answer: the device sends at most what the host asked for.
CommandResult answer(Command& c, std::span<const uint8_t> bytes) {
  if (c.direction != DataDirection::In) return failed(kErrInvalidParameter);
  // A shorter buffer gets only the leading bytes, and a longer one keeps its old contents past the
  // answer. Neither case is an error.
  std::copy_n(bytes.begin(), std::min(bytes.size(), c.data.size()), c.data.begin());
  return {};
}

// A sector-sized answer, laid out straight in the host's buffer when it holds
// a whole sector (as the library's always do), else cut to the buffer's size.
template <typename Fill>
CommandResult answer_sector(Command& c, Fill fill) {
  if (c.direction != DataDirection::In) return failed(kErrInvalidParameter);
  if (c.data.size() >= std::tuple_size_v<Sector>) {
    const auto out = c.data.first<std::tuple_size_v<Sector>>();
    // Cleared first, so `fill` has to set only the fields it knows and no old buffer contents pass
    // for an answer.
    std::fill(out.begin(), out.end(), uint8_t{0});
    fill(out);
    return {};
  }
  // A 36-byte buffer, for example, gets the first 36 bytes of the sector built here.
  Sector out{};
  fill(out);
  return answer(c, out);
}

// The buffer may be larger than needed. With `bytes` at 0, only the direction is tested.
bool carries(const Command& c, DataDirection direction, size_t bytes) {
  return c.direction == direction && c.data.size() >= bytes;
}

// Null when the device has no such LUN, so callers must test the result. The pointer goes into
// header.luns and dangles once take_loaded_block replaces that vector.
LunState* addressed_lun(Command& c) {
  auto& luns = c.state.header.luns;
  return c.lun < luns.size() ? &luns[c.lun] : nullptr;
}

// --- configuration block and memory ---

CommandResult read_fw_version(Command& c) {
  return answer_sector(
      c, [&](std::span<uint8_t, 512> out) { store_be32(out, 0, c.state.header.fwVersion); });
}

// On a USB 1 connection the block lives in raw flash pages and the page
// commands are not served.
// The sector goes straight into the host's buffer: no copy of its secrets
// is made on the way.
CommandResult read_ublock(Command& c) {
  if (c.state.header.usb1) return failed(kErrInvalidFunction);
  if (c.direction != DataDirection::In) return failed(kErrInvalidParameter);
  if (!c.state.copy_ublock_sector(c.cdb[5], c.data)) return failed(kErrGenFailure);
  return {};
}

CommandResult write_ublock(Command& c) {
  State& s = c.state;
  if (s.header.usb1) return failed(kErrInvalidFunction);
  if (!carries(c, DataDirection::Out, 512)) return failed(kErrInvalidParameter);
  if (s.file->read_only()) return failed(kErrWriteProtect);
  if (s.faults.grant_sector_writes(1) == 0) {
    take_power_cut(s);
    return failed(kErrDeviceNotConnected);
  }
  if (!s.store_ublock_sector(c.cdb[5], c.data.first<512>())) return failed(kErrGenFailure);
  if (c.cdb[5] == kKeySectorIndex) keep_key_sector_marker(s);
  return {};
}

// Reads past 0xFFFF wrap around to address 0; straight into the host's buffer.
CommandResult read_memory(Command& c) {
  // At most 512 bytes are returned, however large the buffer is.
  if (c.direction != DataDirection::In) return failed(kErrInvalidParameter);
  c.state.copy_memory(load_be16(c.cdb, 2),
                      c.data.first(std::min(c.data.size(), std::tuple_size_v<Sector>)));
  return {};
}

CommandResult lun_state_changed(State& s);

// Writes the single byte in CDB byte 4. The plain store comes first, then the two places where a
// write has side effects: the page select and the LUN status bytes. Only a status byte write
// changes LUN state, and so goes on to refresh the LUN memory fields and save the header.
CommandResult write_memory(Command& c) {
  const uint16_t address = load_be16(c.cdb, 2);
  c.state.store_memory_byte(address, c.cdb[4]);
  raw_take_memory_write(c.state, address, c.cdb[4]);
  if (take_status_byte_write(c.state, address, c.cdb[4])) return lun_state_changed(c.state);
  return {};
}

// --- raw flash ---

CommandResult read_abs(Command& c) {
  // The count is a single byte, so one command moves at most 255 sectors.
  const uint32_t count = c.cdb[8];
  if (!carries(c, DataDirection::In, size_t{count} * 512)) return failed(kErrInvalidParameter);
  return raw_read(c.state, load_be32(c.cdb, 2), count, c.data);
}

CommandResult write_abs(Command& c) {
  const uint32_t count = c.cdb[8];
  if (!carries(c, DataDirection::Out, size_t{count} * 512)) return failed(kErrInvalidParameter);
  return raw_write(c.state, load_be32(c.cdb, 2), count, c.data);
}

CommandResult read_header(Command& c) {
  if (c.direction != DataDirection::In) return failed(kErrInvalidParameter);
  return raw_read_header(c.state, load_be32(c.cdb, 2), c.data);
}

CommandResult erase_abs(Command& c) {
  // The block number is in CDB bytes 4 and 5, the unit in byte 6 and the step in byte 1. No data
  // moves, so direction and buffer are not looked at.
  return raw_erase(c.state, load_be16(c.cdb, 4), c.cdb[6], c.cdb[1]);
}

// --- data sectors ---

// A read that meets a bad cell fails whole, as a drive's medium error does.
CommandResult read_flash_sectors(State& s, uint64_t sector, uint32_t count,
                                 std::span<uint8_t> out) {
  if (s.plainFlash) {
    if (!s.file->read_at(s.header.dataOffset + sector * 512, out.first(size_t{count} * 512)))
      return failed(kErrGenFailure);
    return {};
  }
  const auto runs = flash_runs(s.faults, sector, count);
  for (const FlashRun& run : runs)
    if (run.bad) return failed(kErrMediumError);
  for (const FlashRun& run : runs) {
    const auto piece = out.subspan(size_t{run.index} * 512, size_t{run.count} * 512);
    if (!s.file->read_at(s.header.dataOffset + run.cell * 512, piece))
      return failed(kErrGenFailure);
  }
  return {};
}

// The engine stands between the host and a shown private area: the flash
// keeps the stored form, the host sees plain data.
CommandResult engine_transfer(Command& c, uint64_t sector, uint32_t count, bool write) {
  const auto bytes = c.data.first(size_t{count} * 512);
  if (write) {
    // Enciphered in a copy, because the host's buffer is only to be read on a write and must stay
    // plain.
    std::vector<uint8_t> stored(bytes.begin(), bytes.end());
    engine_transform(c.state, stored, true);
    return write_flash_sectors(c.state, sector, count, stored);
  }
  const CommandResult result = read_flash_sectors(c.state, sector, count, bytes);
  // Deciphered in place, and only after a successful read; otherwise the buffer does not hold the
  // stored sectors.
  if (result.ok) engine_transform(c.state, bytes, false);
  return result;
}

// Common path of all data commands. `hostView` selects how the address is mapped, whether a CD-ROM
// LUN refuses writes and whether the cipher engine may take part. Every check comes before the
// first file access, so a refused command moves no data.
CommandResult transfer(Command& c, uint32_t lba, uint32_t count, bool write, bool hostView) {
  const LunState* lun = addressed_lun(c);
  if (!lun) return failed(kErrInvalidParameter);
  if (count == 0) return {};  // moves nothing, whatever the address
  const DataDirection want = write ? DataDirection::Out : DataDirection::In;
  if (!carries(c, want, size_t{count} * 512)) return failed(kErrInvalidParameter);
  // The write-protect flag does not count for a CD-ROM LUN. There the next line decides: host
  // writes are refused, while library writes go on to the address check.
  if (write && lun->writeProtected && !lun->cdrom) return failed(kErrWriteProtect);
  if (write && hostView && lun->cdrom) return failed(kErrWriteProtect);
  const auto sector = hostView ? map_shown_lba(c.state.header, c.lun, lba, count)
                               : map_library_lba(c.state.header, c.lun, lba, count);
  if (!sector) return failed(kErrSectorNotFound);
  // Library commands skip the engine, so they read and write the private area in its stored form.
  if (hostView && engine_applies(c.state, *lun)) return engine_transfer(c, *sector, count, write);
  return write ? write_flash_sectors(c.state, *sector, count, c.data)
               : read_flash_sectors(c.state, *sector, count, c.data);
}

// READ(10)/WRITE(10): on the TV7140AA family these are the library's data
// commands, elsewhere the host's own view of the LUN.
CommandResult standard_transfer(Command& c, bool write) {
  const bool hostView = c.state.header.family != Family::TV7140AA;
  // A 16-bit sector count, against the single byte of the vendor form below.
  return transfer(c, load_be32(c.cdb, 2), load_be16(c.cdb, 7), write, hostView);
}

CommandResult vendor_transfer(Command& c, bool write) {
  // The view is the library's for every family, so the engine is never used here.
  return transfer(c, load_be32(c.cdb, 2), c.cdb[8], write, false);
}

CommandResult read_capacity(Command& c) {
  const LunState* lun = addressed_lun(c);
  if (!lun) return failed(kErrInvalidParameter);
  const uint32_t sectors = shown_sectors(*lun);
  if (sectors == 0) return failed(kErrNotReady);  // no medium to report
  std::array<uint8_t, 8> out{};
  // The answer carries the last block address, not the count: 2048 sectors are reported as 2047.
  // The zero test above also keeps this subtraction from wrapping to 0xFFFFFFFF.
  store_be32(out, 0, sectors - 1);
  store_be32(out, 4, 512);
  return answer(c, out);
}

// --- LUN control ---

CommandResult lun_status(Command& c) {
  const LunState* lun = addressed_lun(c);
  if (!lun) return failed(kErrInvalidParameter);
  return answer_sector(c, [&](std::span<uint8_t, 512> out) {
    out[1] = c.lun;
    out[2] = status_flags(*lun);
    store_be32(out, 8, shown_sectors(*lun));
  });
}

// Last step of every handler that changes a LUN. The memory fields are derived from the LUN state,
// so the change must be made before this call; without the save it would be lost when the image is
// next opened.
CommandResult lun_state_changed(State& s) {
  sync_lun_memory(s);
  return s.save_header() ? CommandResult{} : failed(kErrGenFailure);
}

CommandResult switch_area(Command& c) {
  LunState* lun = addressed_lun(c);
  if (!lun || lun->cdrom) return failed(kErrInvalidFunction);
  // A toggle, not a set: sending the command twice shows the first area again.
  lun->privateShown = !lun->privateShown;
  return lun_state_changed(c.state);
}

CommandResult write_protect(Command& c) {
  LunState* lun = addressed_lun(c);
  if (!lun) return failed(kErrInvalidParameter);
  lun->writeProtected = c.cdb[2] != 0;
  return lun_state_changed(c.state);
}

// Two forms: sizes in the command bytes, or 8 data bytes out (TV7101).
CommandResult set_capacity(Command& c) {
  LunState* lun = addressed_lun(c);
  if (!lun || lun->cdrom) return failed(kErrInvalidFunction);
  // An Out transfer of at least 8 bytes selects the data form; anything else takes the sizes from
  // CDB bytes 2 to 9. In both, the public size comes first and the private size second,
  // big-endian.
  const bool dataForm = carries(c, DataDirection::Out, 8);
  const std::span<const uint8_t> sizes = dataForm ? std::span<const uint8_t>(c.data.first(8))
                                                  : std::span<const uint8_t>(c.cdb.subspan(2, 8));
  lun->publicSectors = load_be32(sizes, 0);
  lun->privateSectors = load_be32(sizes, 4);
  // Added in 64 bits and then clamped: start 0xFFFFFFF0 plus 0x20 public sectors would wrap to
  // 0x10 in 32 bits, but gives 0xFFFFFFFF here.
  const uint64_t privateStart = uint64_t{lun->start} + lun->publicSectors;
  lun->privateStart = static_cast<uint32_t>(std::min<uint64_t>(privateStart, UINT32_MAX));
  return lun_state_changed(c.state);
}

CommandResult reattach(State& s) {
  // The header's count is raised and its atomic copy set in one step, so readers without the lock
  // see the new generation. The header itself is read and written under the lock.
  s.attachGeneration.store(++s.header.attachGeneration, std::memory_order_release);
  return s.save_header() ? CommandResult{} : failed(kErrGenFailure);
}

CommandResult reload(State& s) {
  // Fetched before anything changes, so a block that cannot be read leaves the LUNs, the counters
  // and the generation as they were.
  const auto sector = stored_ublock_sector(s, ublock_unit(s.header.family));
  if (!sector) return failed(kErrGenFailure);
  ++s.header.reloadCount;
  take_loaded_block(s, *sector);
  // Comes last, so that the new generation is published only once the new layout is in place. Its
  // save also covers the reload count.
  return reattach(s);
}

CommandResult vendor(Command& c) {
  switch (c.cdb[1]) {
    case kVendorReadData:
      return vendor_transfer(c, false);
    case kVendorWriteData:
      return vendor_transfer(c, true);
    case kVendorLunStatus:
      return lun_status(c);
    case kVendorSwitchArea:
      return switch_area(c);
    case kVendorReload:
      return c.cdb[2] == kReloadKey ? reload(c.state) : CommandResult{};
    // Replug and CD-ROM refresh only raise the generation; unlike a reload they do not read the
    // configuration block again, so changes to the stored block stay without effect.
    case kVendorReplug:
      return reattach(c.state);
    case kVendorCdromRefresh:
      return reattach(c.state);
    case kVendorWriteProtect:
      return write_protect(c);
    case kVendorCapacity:
      return set_capacity(c);
    default:
      return failed(kErrInvalidFunction);
  }
}

}  // namespace

std::optional<ConfigSector> stored_ublock_sector(const State& state, uint8_t index) {
  if (state.header.usb1) return raw_current_sector(state, index);
  return state.ublock_sector(index);
}

// A reload makes the controller start over: every LUN shows its public area.
void take_loaded_block(State& state, std::span<const uint8_t, 512> sector0) {
  // The old LUNs are passed in because some runtime state is carried over from them. This must
  // come before sync_lun_memory, which writes the memory fields from the new list.
  state.header.luns = parse_layout(state.header.family, sector0, state.header.luns);
  sync_identity_memory(state, sector0);
  sync_lun_memory(state);
  state.save_header();
}

CommandResult dispatch(State& state, uint8_t lun, std::span<const uint8_t, 10> cdb,
                       DataDirection direction, std::span<uint8_t> data) {
  Command c{state, lun, cdb, direction, data};
  switch (cdb[0]) {
    case kOpReadFwVersion:
      return read_fw_version(c);
    case kOpReadUblock:
      return read_ublock(c);
    case kOpWriteUblock:
      return write_ublock(c);
    case kOpReadMemory:
      return read_memory(c);
    case kOpWriteMemory:
      return write_memory(c);
    case kOpReadAbs:
      return read_abs(c);
    case kOpWriteAbs:
      return write_abs(c);
    case kOpReadHeader:
      return read_header(c);
    case kOpEraseAbs:
      return erase_abs(c);
    case kOpVendor:
      return vendor(c);
    case kOpRead10:
      return standard_transfer(c, false);
    case kOpWrite10:
      return standard_transfer(c, true);
    case kOpReadCapacity:
      return read_capacity(c);
    case kOpStartStopUnit:
      return {};
    case kOpSynchronizeCache:
      return synchronize_cache(state);
    default:
      return failed(kErrInvalidFunction);
  }
}

namespace {

CommandResult execute_with_faults(State& state, uint8_t lun, std::span<const uint8_t, 10> cdb,
                                  DataDirection direction, std::span<uint8_t> data) {
  // A due failure returns before dispatch, so the command has no effect on the drive.
  if (const auto error = state.faults.take_failure(cdb)) return failed(*error);
  const CommandResult result = dispatch(state, lun, cdb, direction, data);
  // The overlay goes over the finished answer, so the command's own work is still done. Failed
  // commands and those without data-in are left alone.
  if (result.ok && direction == DataDirection::In) state.faults.apply_answer(cdb, data);
  return result;
}

}  // namespace

CommandResult VirtualDrive::execute(uint8_t lun, std::span<const uint8_t, 10> cdb,
                                    DataDirection direction, std::span<uint8_t> data) {
  std::lock_guard lock(state_->mutex);
  state_->count(cdb);
  if (state_->quiet) return dispatch(*state_, lun, cdb, direction, data);
  const CommandResult result = execute_with_faults(*state_, lun, cdb, direction, data);
  state_->keep_image_faults();
  return result;
}

VirtualDrive::CommandCounts VirtualDrive::command_counts() const {
  std::lock_guard lock(state_->mutex);
  return state_->counts;
}

void VirtualDrive::reset_command_counts() {
  std::lock_guard lock(state_->mutex);
  state_->counts = {};
  state_->counting = true;
}

}  // namespace ufdk::emu
