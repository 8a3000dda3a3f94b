// What one virtual drive holds while it is open, shared by the files of the
// emulator: the image file, the header state, mirrors of controller memory
// and of the raw page states, and the injected faults.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/secret_bytes.h"
#include "image_file.h"
#include "ufdk_emu/virtual_drive.h"

namespace ufdk::emu {

using Sector = std::array<uint8_t, 512>;
// A configuration sector copied out of the image: plain-text passwords or
// wrapped keys, wiped when the copy goes away.
using ConfigSector = SecretBytes<512>;

// Platform-style error codes the device answers with (Win32 numbering, which
// the pass-through seam passes on as it is).
inline constexpr uint32_t kErrInvalidFunction = 1;
inline constexpr uint32_t kErrWriteProtect = 19;
inline constexpr uint32_t kErrMediumError = 23;  // a sector that cannot be read back
inline constexpr uint32_t kErrNotReady = 21;
inline constexpr uint32_t kErrSectorNotFound = 27;
inline constexpr uint32_t kErrGenFailure = 31;
inline constexpr uint32_t kErrInvalidParameter = 87;
inline constexpr uint32_t kErrDeviceNotConnected = 1167;

inline CommandResult failed(uint32_t error) {
  return CommandResult{false, error};
}

struct Faults {
  struct Failure {
    uint8_t opcode;
    std::optional<uint8_t> subcode;
    uint32_t remaining;
    uint32_t error;
    bool fromImage = false;  // the image's failure: its count is kept there
  };
  struct Answer {
    uint8_t opcode;
    std::optional<uint8_t> subcode;
    uint32_t remaining;
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  std::vector<Failure> failures;
  std::vector<Answer> answers;
  std::optional<uint32_t> sectorWritesLeft;  // set once power is to be cut
  bool cutFromImage = false;                 // the count is the image's, kept there
  WriteCache cache;                          // what the cut does to the writes under way
  // A data-sector write the drive's cache holds: the sector's bytes before it,
  // which come back if the write is lost at the cut.
  struct HeldWrite {
    uint64_t sector;
    Sector before;
  };
  std::deque<HeldWrite> held;  // oldest first
  // The flash's own faults, from the image: they move no count.
  std::optional<uint32_t> wrapAt;
  std::optional<ImageFaults::SectorRange> badSectors;
  std::optional<uint32_t> slowWritesMicros;
  // Whether a transfer may land anywhere but on the cells it names.
  bool shapes_flash() const { return wrapAt.has_value() || badSectors.has_value(); }

  // Whether any fault is armed; with none, commands skip the fault checks.
  bool armed() const {
    return !failures.empty() || !answers.empty() || sectorWritesLeft || cutFromImage;
  }
  // Takes the image's faults in place of those of the image before.
  void take_image_faults(const ImageFaults& faults);
  // The image's faults as they stand now.
  ImageFaults image_faults() const;
  void take_write_cache(const WriteCache& model);

  // The error the command must fail with, when an injected failure is due.
  std::optional<uint32_t> take_failure(std::span<const uint8_t, 10> cdb);
  // Overlays a due hostile answer on the data the command returned.
  void apply_answer(std::span<const uint8_t, 10> cdb, std::span<uint8_t> data);
  // How many of `wanted` sector writes still reach the flash.
  uint32_t grant_sector_writes(uint32_t wanted);
  // Whether the power is cut by now: the writes allowed are spent.
  bool power_gone() const { return sectorWritesLeft == 0u; }
};

struct VirtualDrive::State {
  mutable std::mutex mutex;
  // Asked by every command, so kept on the lock's cache line: counting, and
  // what the faults below leave to do (refresh_fault_flags after any change).
  bool counting = false;
  bool quiet = true;       // faults_quiet()
  bool plainFlash = true;  // !faults.shapes_flash()
  std::filesystem::path path;
  std::string fileIdentity;
  std::unique_ptr<ImageFile> file;
  ImageHeader header;
  // Mirrors, written through. Memory holds the loaded data key and the
  // configuration sectors plain-text passwords: both are wiped when they go.
  SecretBuffer memory;                           // the memory region
  std::vector<uint8_t> pageState;                // the raw page states
  SecretBuffer ublock;                           // the configuration sectors
  std::optional<uint8_t> pageSelect;             // latched at 0x705B
  std::vector<std::vector<bool>> eraseProgress;  // per raw block: steps erased so far
  Faults faults;
  // Counted without the lock: every exported call opens and closes a handle.
  std::atomic<int> openHandles{0};
  // header.attachGeneration for readers without the lock: the host's letter
  // table asks every drive's on each open and must not wait on a busy drive.
  std::atomic<uint64_t> attachGeneration{0};
  bool ejectVeto = false;
  CommandCounts counts;  // under the lock

  void count(std::span<const uint8_t, 10> cdb) {
    if (!counting) return;
    ++counts.total;
    ++counts.byOpcode[cdb[0]];
    if (cdb[0] == 0xD8) ++counts.vendorBySubcode[cdb[1]];
    if (cdb[0] == 0xD4) ++counts.ublockReadsByIndex[cdb[5]];
  }
  bool save_header();
  // No fault armed and none kept in the header for a command to move.
  bool faults_quiet() const {
    return !faults.armed() && !header.faults.cutAfterWrites && !header.faults.failure;
  }
  void refresh_fault_flags() {
    quiet = faults_quiet();
    plainFlash = !faults.shapes_flash();
  }
  // Writes the image's faults back when a command moved their counts.
  void keep_image_faults();
  void store_memory(uint16_t address, std::span<const uint8_t> bytes);
  void store_memory_byte(uint16_t address, uint8_t value);
  void store_memory_be16(uint16_t address, uint16_t value);
  void store_memory_be32(uint16_t address, uint32_t value);
  uint8_t memory_byte(uint16_t address) const { return memory[address]; }
  // Memory from `address` on, wrapping past 0xFFFF to address 0.
  void copy_memory(uint16_t address, std::span<uint8_t> out) const;
  // Configuration sector `index` of the image's region (not the USB 1 pages).
  bool store_ublock_sector(uint8_t index, std::span<const uint8_t, 512> sector);
  std::optional<ConfigSector> ublock_sector(uint8_t index) const;
  // The same sector straight into `out` (at most its first 512 bytes), with no
  // copy of it left behind; false when it cannot be read.
  bool copy_ublock_sector(uint8_t index, std::span<uint8_t> out) const;
};
using State = VirtualDrive::State;

// --- family_layout.cpp: what differs between the controller families ---
uint8_t ublock_unit(Family family);
bool has_lun_records(Family family);
size_t serial_offset(Family family);
// The LUNs a configuration block declares; runtime state the block does not
// hold (TV7101 write protection) is carried over from `previous`.
std::vector<LunState> parse_layout(Family family, std::span<const uint8_t, 512> sector0,
                                   const std::vector<LunState>& previous);
// Memory fields that come from the loaded block: total size, USB IDs, serial
// number, cipher and USB 1 bits, allocation unit, raw flash geometry.
void sync_identity_memory(State& state, std::span<const uint8_t, 512> sector0);
// Memory fields that follow the LUN state: flags, shown and not-shown sizes,
// write-protect and private-shown bytes.
void sync_lun_memory(State& state);
uint8_t status_flags(const LunState& lun);
// A host write of a LUN record's status byte in memory: takes its bit 6 into
// the LUN state; false when the address is no status byte.
bool take_status_byte_write(State& state, uint16_t address, uint8_t value);
uint32_t shown_sectors(const LunState& lun);
// Flash sector of a library data command (vendor read/write, and READ/WRITE(10)
// on the TV7140AA family), or nothing when out of range.
std::optional<uint64_t> map_library_lba(const ImageHeader& header, uint8_t lun, uint32_t lba,
                                        uint32_t count);
// Flash sector of a host READ/WRITE(10): relative to the area the LUN shows.
std::optional<uint64_t> map_shown_lba(const ImageHeader& header, uint8_t lun, uint32_t lba,
                                      uint32_t count);

// --- faults.cpp: where a data transfer lands on the flash ---
// One piece of a transfer of `count` sectors from flash sector `sector`: the
// transfer's sectors [index, index + count) reach the cells from `cell` on, or
// no cell when they are bad ones.
struct FlashRun {
  uint32_t index;
  uint64_t cell;
  uint32_t count;
  bool bad;
};
// The runs of one transfer: one when no fault model splits it, so they are
// kept in place and a transfer costs no allocation.
class FlashRuns {
 public:
  void push_back(const FlashRun& run) {
    if (count_ < inPlace_.size()) {
      inPlace_[count_++] = run;
      return;
    }
    if (more_.empty()) more_.assign(inPlace_.begin(), inPlace_.end());
    more_.push_back(run);
    ++count_;
  }
  const FlashRun* begin() const { return more_.empty() ? inPlace_.data() : more_.data(); }
  const FlashRun* end() const { return begin() + count_; }

 private:
  std::array<FlashRun, 4> inPlace_{};
  std::vector<FlashRun> more_;
  size_t count_ = 0;
};
FlashRuns flash_runs(const Faults& faults, uint64_t sector, uint32_t count);

// --- write_cache.cpp: data-sector writes through the drive's cache ---
CommandResult write_flash_sectors(State& state, uint64_t sector, uint32_t count,
                                  std::span<const uint8_t> in);
// SYNCHRONIZE CACHE: every held write lands; a reordering cache whose cut
// has come fails it.
CommandResult synchronize_cache(State& state);
// The power goes: the held writes the seed picks are lost, and the cache
// model is spent (the drive stays cut until the faults are cleared).
void take_power_cut(State& state);

// --- key_area.cpp: the cipher engine's key sector and host-side cipher ---
inline constexpr uint8_t kKeySectorIndex = 2;
// Configuration sector 2 of a cipher-engine drive (TV7122, TV7126) as it
// leaves the factory: each record's data key wrapped under the empty
// password. nullopt for a drive without the engine.
std::optional<Sector> build_factory_key_sector(Family family, const CreateOptions& options,
                                               const Sector& sector0);
// After the host wrote the key sector: the marker 0x05 0xFA stands while any
// record is wrapped under a password other than the empty one.
void keep_key_sector_marker(State& state);
// Whether the engine ciphers the host's own transfers of this LUN now: the
// private area is shown and the password check loaded the data key.
bool engine_applies(const State& state, const LunState& lun);
// In place, with the data key in memory: stored form <-> plain.
void engine_transform(const State& state, std::span<uint8_t> sectors, bool encipher);

// --- factory.cpp ---
std::optional<Sector> build_factory_block(Family family, const CreateOptions& options,
                                          std::string* error);

// --- raw_flash.cpp: the configuration block's flash pages (USB 1 path) ---
inline constexpr uint16_t kConfigBlock = 1;     // u0 at creation
inline constexpr uint16_t kAlternateBlock = 2;  // its spare
CommandResult raw_read(State& state, uint32_t sector, uint32_t count, std::span<uint8_t> out);
CommandResult raw_write(State& state, uint32_t sector, uint32_t count, std::span<const uint8_t> in);
CommandResult raw_read_header(State& state, uint32_t page, std::span<uint8_t> out);
CommandResult raw_erase(State& state, uint16_t block, uint8_t unit, uint8_t step);
bool raw_program_page(State& state, uint32_t page, std::span<const uint8_t> image);
// The page select: written to 0x705F, then latched by the same value at 0x705B.
inline constexpr uint16_t kPageSelectFirstAt = 0x705F;
inline constexpr uint16_t kPageSelectLatchAt = 0x705B;
void raw_take_memory_write(State& state, uint16_t address, uint8_t value);
// Sector `index mod 4` of the last written page of block u0 (memory 0x01C4).
std::optional<ConfigSector> raw_current_sector(const State& state, uint8_t index);

// --- controller.cpp ---
CommandResult dispatch(State& state, uint8_t lun, std::span<const uint8_t, 10> cdb,
                       DataDirection direction, std::span<uint8_t> data);
// The stored configuration sector, wherever the drive keeps it.
std::optional<ConfigSector> stored_ublock_sector(const State& state, uint8_t index);
// Takes a configuration block as the loaded one: LUNs, memory, header.
void take_loaded_block(State& state, std::span<const uint8_t, 512> sector0);

}  // namespace ufdk::emu
