// A virtual drive: the controller, its firmware and its flash, kept in one
// sparse image file so that its state survives from one process to the next.
// The library reaches it only through SCSI commands (execute); tests and the
// tool also use the inspection and fault-injection calls below.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ufdk::emu {

enum class Family : uint8_t { TV7140AA, TV7140AB, TV7122, TV7126, TV7101 };

std::optional<Family> parse_family(std::string_view name);  // "tv7140aa", ...
std::string_view family_name(Family family);
uint32_t default_fw_version(Family family);

struct CreateOptions {
  Family family = Family::TV7122;
  std::optional<uint32_t> fwVersion;  // default_fw_version(family) when unset
  uint32_t totalSectors = 0;          // whole flash, in 512-byte sectors
  bool cipher = false;                // cipher engine on (memory 0x0064 bit 4)
  bool usb1 = false;                  // configuration block reached through raw flash
  // Raw flash geometry (powers of two): sectors a page, pages a block, and
  // whether the page select counts one exponent lower (memory 0x7000 + 31 bit 5).
  uint32_t rawSectorsPerPage = 4;
  uint32_t rawPagesPerBlock = 64;
  bool rawSelectBit5 = false;
  bool writeProtect = false;
  std::optional<uint32_t> hiddenSectors;  // default chosen by the emulator
  uint32_t cdromSectors = 0;              // families with LUN records only
  uint16_t vid = 0x1234;
  uint16_t pid = 0x5678;
  std::string serial;  // default chosen by the emulator
};

// How a power cut treats the writes the drive had under way. By default the
// writes after the cut are lost in order; a drive with a write cache also
// tears the sector it was writing, or loses writes it held out of order.
struct WriteCache {
  bool torn = false;  // the data sector being written at the cut lands half: first 256 bytes new
  // Data-sector writes since the last SYNCHRONIZE CACHE are held, up to this
  // many (the oldest lands when one more comes); at the cut a subset picked
  // by `seed` is lost. 0: none held.
  uint32_t reorder = 0;
  uint32_t seed = 0;
  bool operator==(const WriteCache&) const = default;
};
inline constexpr uint32_t kMaxHeldWrites = 65536;
inline constexpr uint32_t kMaxSlowWriteMicros = 10'000'000;  // 10 s a write command

// Faults kept in the image header: they outlive the process that set them,
// are taken by the next process that opens the image, and follow its
// commands there (the counts left are written back) until cleared.
struct ImageFaults {
  struct Failure {
    uint8_t opcode = 0;
    uint32_t nth = 0;  // the failing command is the nth from now with this opcode
    bool operator==(const Failure&) const = default;
  };
  std::optional<uint32_t> cutAfterWrites;  // sector writes left before the power cut
  WriteCache cache;                        // with cutAfterWrites; spent once the cut came
  std::optional<Failure> failure;
  // Fake capacity: flash sectors from wrapAt on alias to sector mod wrapAt (a
  // write to wrapAt + k lands on k, a read of it reads k).
  std::optional<uint32_t> wrapAt;
  // Failing cells: reads of these flash sectors fail with a medium error and
  // writes to them are lost. The range is of the cells themselves, after the
  // wrap (the sectors a wrapped address lands on).
  struct SectorRange {
    uint32_t first = 0;
    uint32_t last = 0;  // inclusive
    bool operator==(const SectorRange&) const = default;
  };
  std::optional<SectorRange> badSectors;
  // A slow drive: each data write command takes this many microseconds more
  // (so that a test can interrupt a long call while it runs).
  std::optional<uint32_t> slowWritesMicros;
  bool operator==(const ImageFaults&) const = default;
};

enum class DataDirection : uint8_t { In, Out, None };

struct CommandResult {
  bool ok = true;
  uint32_t error = 0;  // a platform-style error code when !ok
};

// Where things live in the image file (byte offsets), for external tools.
struct ImageLayout {
  uint64_t headerOffset = 0;
  uint64_t ublockOffset = 0;  // configuration sector i at ublockOffset + 512 * i
  uint32_t ublockSectors = 0;
  uint64_t memoryOffset = 0;  // 64 KiB of controller memory
  uint64_t rawFlashOffset = 0;
  uint64_t dataOffset = 0;  // flash sector 0; 1 MiB aligned
  uint64_t fileSize = 0;
};

// One LUN record of the layout the controller has loaded; one drive letter each.
struct LunInfo {
  uint8_t index = 0;
  uint8_t flags = 0;
  uint32_t start = 0;
  uint32_t publicSectors = 0;
  uint32_t privateSectors = 0;
  bool cdrom = false;
  bool privateShown = false;
  bool writeProtected = false;
  bool statusBit6 = false;
};

class VirtualDrive {
 public:
  // Makes a new image (refused when the file exists) holding a factory drive.
  static std::shared_ptr<VirtualDrive> create(const std::filesystem::path& image,
                                              const CreateOptions& options, std::string* error);
  // Opens an image; within one process every open of one image yields the
  // same object while it lives, so all users see one controller.
  static std::shared_ptr<VirtualDrive> open(const std::filesystem::path& image, std::string* error);
  ~VirtualDrive();

  // One SCSI command addressed to one LUN of the device. For In the device
  // writes up to data.size() bytes; for Out it reads them. Thread-safe.
  CommandResult execute(uint8_t lun, std::span<const uint8_t, 10> cdb, DataDirection direction,
                        std::span<uint8_t> data);

  // --- what the host sees ---
  std::vector<LunInfo> luns() const;  // the loaded layout, in record order
  // Grows by one on every reload, replug or CD-ROM refresh: the device went
  // away and came back, and its LUNs re-attach at their letters.
  uint64_t attach_generation() const;

  // --- inspection ---
  const std::filesystem::path& image_path() const;
  // Why the image is open for reading only (the system's reason); nullopt
  // when it can be written. Writes to its flash and configuration fail as
  // write-protected; controller memory and state last for this process.
  std::optional<std::string> read_only() const;
  // What names the image file itself whatever path reached it (its device and
  // inode, or volume and file index): every hard link gives the same text.
  const std::string& file_identity() const;
  Family family() const;
  uint32_t fw_version() const;
  uint32_t total_sectors() const;
  ImageLayout layout() const;
  std::vector<uint8_t> read_memory(uint16_t address, size_t length) const;
  // Stored copy of a configuration sector (index 0 = the main sector, as the
  // library names it); on a USB 1 drive, from the current raw flash page.
  std::vector<uint8_t> read_ublock_sector(uint8_t index) const;
  std::vector<uint8_t> read_flash(uint32_t sector, uint32_t count) const;
  // The bytes that stand for the device's own storage while the image is
  // open: the mirrors of controller memory and of the configuration sectors.
  // A password or a loaded key belongs there as on a real drive; a search for
  // copies of a secret elsewhere in the process leaves these out.
  std::vector<std::span<const uint8_t>> device_storage() const;
  void write_flash(uint32_t sector, std::span<const uint8_t> data);

  // --- command counts ---
  // Commands executed (failed ones included) since the counts were last
  // reset, by CDB byte 0, the vendor commands (0xD8) by their byte 1, and
  // configuration sector reads (0xD4) by index. Nothing is counted before
  // the first reset: the counts stay out of every other command's way.
  struct CommandCounts {
    uint64_t total = 0;
    std::array<uint64_t, 256> byOpcode{};
    std::array<uint64_t, 256> vendorBySubcode{};
    std::array<uint64_t, 256> ublockReadsByIndex{};
  };
  CommandCounts command_counts() const;
  void reset_command_counts();

  // --- fault injection ---
  // Fails the nth (1-based, counted from this call) command whose CDB byte 0
  // is `opcode` (and byte 1 is `subcode` when given); the command sends nothing.
  void fail_nth_command(uint8_t opcode, uint32_t nth, std::optional<uint8_t> subcode = {},
                        uint32_t error = 31);
  // After n more sector writes (data or raw flash), writes fail ("power cut"),
  // and so does SYNCHRONIZE CACHE; `cache` says what the cut does to the
  // writes under way.
  void cut_power_after_sector_writes(uint32_t n, const WriteCache& cache = {});
  // Hostile data: the nth matching command (counted as above) does its work,
  // then `bytes` overwrite its data-in from `offset` on.
  void answer_nth_command_with(uint8_t opcode, uint32_t nth, std::vector<uint8_t> bytes,
                               size_t offset = 0, std::optional<uint8_t> subcode = {});
  // Removes every fault, those of the image included.
  void clear_faults();
  // Raises bit 6 of a LUN's status byte, as the controller may; the host
  // clears it by writing the status byte back without it.
  void raise_status_bit6(uint8_t lunIndex);
  // Replaces the image's faults; they are in effect at once.
  bool set_image_faults(const ImageFaults& faults);
  ImageFaults image_faults() const;
  // Whether the device refuses to be ejected (a host-side removal veto).
  void set_eject_veto(bool veto);
  bool eject_veto() const;
  // Handles the host has open on the device.
  void handle_opened();
  void handle_closed();
  int open_handles() const;

  struct State;

 private:
  explicit VirtualDrive(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ufdk::emu
