// Creating and opening virtual drives, and the calls through which tests and
// the tool look inside one.
#include "ufdk_emu/virtual_drive.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <system_error>

#include "byte_fields.h"
#include "drive_state.h"

namespace ufdk::emu {

namespace {

// Two big-endian 16-bit block numbers start here in controller memory: the configuration block,
// then the alternate at +2. raw_current_sector reads the first from the same address to find its
// block.
constexpr uint16_t kBlockNumbersAt = 0x01C4;

// One object per image in a process, so that every user of the image sees
// the same controller state.
std::mutex& registry_mutex() {
  // A function-local static is built on first use, thread-safely, so the order of static
  // initialisation across source files does not matter.
  static std::mutex m;
  return m;
}
std::map<std::string, std::weak_ptr<VirtualDrive>>& registry() {
  // Weak pointers let a drive die with its last user; an expired entry means that the next open
  // must load the image again.
  static std::map<std::string, std::weak_ptr<VirtualDrive>> r;
  return r;
}
// The file itself, so that two hard links to one image meet one controller;
// the path where the file cannot tell who it is.
std::string registry_key(const std::filesystem::path& path, const ImageFile& file) {
  if (std::string identity = file.identity(); !identity.empty()) return identity;
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(path, ec);
  // When the path cannot be made canonical it is used as given, so two spellings of it would then
  // count as two images.
  return "path:" + (ec ? path : canonical).string();
}

bool set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// Writes the factory sectors where the connection type keeps them: in the ublock region, or on USB
// 1 in one raw flash page. That page is assembled in full first and programmed in one go.
bool store_factory_block(State& s, const Sector& block, const std::optional<Sector>& keys) {
  const uint8_t unit = ublock_unit(s.header.family);
  if (!s.header.usb1) {
    return s.store_ublock_sector(unit, block) &&
           (!keys || s.store_ublock_sector(kKeySectorIndex, *keys));
  }
  // Page 0 of block u0, sector index mod 4 (the create checked that the page
  // holds it); the key sector (2) of the page stays empty unless the drive has
  // the cipher engine.
  std::vector<uint8_t> page(size_t{s.header.rawSectorsPerPage} * 512, 0);
  std::copy(block.begin(), block.end(), page.begin() + (unit % 4) * 512);
  // Key sector 2 lands at 2 * 512, bytes 1024 to 1535 of the page.
  if (keys) std::copy(keys->begin(), keys->end(), page.begin() + (kKeySectorIndex % 4) * 512);
  // This marks the whole page as programmed, so sectors left unfilled read back as zeros, not as
  // the 0xFF of erased flash.
  return raw_program_page(s, uint32_t{kConfigBlock} * s.header.rawPagesPerBlock, page);
}

// A geometry the image cannot lay down, or a USB 1 page too small for the
// configuration sectors the drive keeps in it (sector index mod 4).
std::optional<std::string> raw_flash_problem(const CreateOptions& o) {
  // The geometry is checked even without USB 1, because page states and raw sectors are sized from
  // it for either kind of drive.
  if (auto problem = raw_geometry_problem(o.rawSectorsPerPage, o.rawPagesPerBlock)) return problem;
  if (!o.usb1) return std::nullopt;
  // The page must reach the highest sector index in use, plus one. With the cipher engine the key
  // sector (2) alone calls for at least 3 sectors.
  const uint32_t needed =
      std::max<uint32_t>(ublock_unit(o.family) % 4, o.cipher ? kKeySectorIndex % 4 : 0) + 1;
  if (o.rawSectorsPerPage < needed)
    return "a page of " + std::to_string(o.rawSectorsPerPage) +
           " sectors cannot hold this drive's configuration sectors";
  return std::nullopt;
}

// Sizes the new file and the in-memory mirrors from the header, whose geometry and offsets must
// already be set. The mirrors must exist before the block numbers are stored, since store_memory
// copies into them.
bool lay_down_regions(State& s) {
  if (!s.file->set_size(s.header.file_size())) return false;
  s.memory.assign(kMemorySize, 0);
  s.pageState.assign(s.header.raw_pages(), kPageErased);
  s.ublock.assign(size_t{s.header.ublockSectors} * 512, 0);
  if (!s.file->write_at(s.header.pageStateOffset, s.pageState)) return false;
  s.store_memory_be16(kBlockNumbersAt, kConfigBlock);
  s.store_memory_be16(kBlockNumbersAt + 2, kAlternateBlock);
  return true;
}

// Fills the mirrors from an existing image. Their sizes come from the decoded header, so open
// checks the file length against that header before calling this.
bool load_mirrors(State& s) {
  s.memory.assign(kMemorySize, 0);
  s.pageState.assign(s.header.raw_pages(), kPageErased);
  s.ublock.assign(size_t{s.header.ublockSectors} * 512, 0);
  return s.file->read_at(s.header.memoryOffset, s.memory) &&
         s.file->read_at(s.header.pageStateOffset, s.pageState) &&
         s.file->read_at(s.header.ublockOffset, s.ublock);
}

}  // namespace

// Matches the whole name without regard to case, so "TV7122" and "tv7122" give the same family; an
// empty or unknown name gives nullopt.
std::optional<Family> parse_family(std::string_view name) {
  static constexpr std::pair<std::string_view, Family> kNames[] = {
      {"tv7140aa", Family::TV7140AA}, {"tv7140ab", Family::TV7140AB}, {"tv7122", Family::TV7122},
      {"tv7126", Family::TV7126},     {"tv7101", Family::TV7101},
  };
  std::string lower(name);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7F can become.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  for (const auto& [text, family] : kNames) {
    if (lower == text) return family;
  }
  return std::nullopt;
}

// The inverse of parse_family, so a name changed here must change in its table too. The fallback
// "unknown" is not a name parse_family accepts.
std::string_view family_name(Family family) {
  switch (family) {
    case Family::TV7140AA:
      return "tv7140aa";
    case Family::TV7140AB:
      return "tv7140ab";
    case Family::TV7122:
      return "tv7122";
    case Family::TV7126:
      return "tv7126";
    case Family::TV7101:
      return "tv7101";
  }
  return "unknown";
}

// Used by create when the options give no firmware version; a value outside the enum yields 0.
uint32_t default_fw_version(Family family) {
  switch (family) {
    case Family::TV7140AA:
      return 0x16030801;
    case Family::TV7140AB:
      return 0x16031109;
    case Family::TV7122:
      return 0x28060300;
    case Family::TV7126:
      return 0x28070200;
    case Family::TV7101:
      return 0x05020000;
  }
  return 0;
}

// --- State ---

bool State::save_header() {
  // A read-only image keeps the controller's state for this process only.
  if (file->read_only()) return true;
  // The header is encoded as a whole and written at offset 0, so one call saves all header fields
  // changed since the last.
  std::array<uint8_t, kHeaderBytes> bytes;
  encode_header(header, bytes);
  return file->write_at(0, bytes);
}

void State::store_memory(uint16_t address, std::span<const uint8_t> bytes) {
  // Fields never cross the end of memory; a write that would is cut there.
  const size_t n = std::min(bytes.size(), size_t{kMemorySize} - address);
  std::copy_n(bytes.begin(), n, memory.begin() + address);
  // On a read-only image only the mirror changes, and copy_memory reads the mirror, so the new
  // bytes are still seen until the State goes away.
  if (!file->read_only()) file->write_at(header.memoryOffset + address, bytes.first(n));
}

// Unlike store_memory, a read that passes the end of memory wraps to address 0. Eight bytes asked
// for 3 bytes before the end are the last 3 followed by the first 5.
void State::copy_memory(uint16_t address, std::span<uint8_t> out) const {
  size_t from = address;
  for (size_t at = 0; at < out.size();) {
    const size_t n = std::min(out.size() - at, memory.size() - from);
    std::copy_n(memory.begin() + static_cast<ptrdiff_t>(from), n,
                out.begin() + static_cast<ptrdiff_t>(at));
    at += n;
    from = 0;
  }
}

// Sectors past the region are not mirrored: they reach into whatever follows
// it in the file, as they always have.
bool State::store_ublock_sector(uint8_t index, std::span<const uint8_t, 512> sector) {
  const size_t at = size_t{index} * 512;
  // The file goes first, so a failed write leaves the mirror as it was.
  if (!file->write_at(header.ublockOffset + at, sector)) return false;
  // A sector is mirrored whole or not at all. With a region of 4 sectors, index 3 ends at 2048 and
  // is mirrored; index 4 goes to the file only.
  if (at + 512 <= ublock.size()) {
    std::copy(sector.begin(), sector.end(), ublock.begin() + static_cast<ptrdiff_t>(at));
  }
  return true;
}

std::optional<ConfigSector> State::ublock_sector(uint8_t index) const {
  // Built in place, so the sector is read straight into the returned object without an
  // intermediate copy.
  std::optional<ConfigSector> sector(std::in_place);
  if (!copy_ublock_sector(index, sector->span())) return std::nullopt;
  return sector;
}

bool State::copy_ublock_sector(uint8_t index, std::span<uint8_t> out) const {
  const size_t at = size_t{index} * 512;
  // A shorter `out` gets the start of the sector; in a longer one the bytes after 512 are left
  // untouched.
  const size_t n = std::min<size_t>(out.size(), 512);
  if (at + 512 <= ublock.size()) {
    std::copy_n(ublock.begin() + static_cast<ptrdiff_t>(at), n, out.begin());
    return true;
  }
  // Past the mirror: through a wiped copy, so a failed read leaves `out` alone.
  ConfigSector sector;
  if (!file->read_at(header.ublockOffset + at, sector.span())) return false;
  std::copy_n(sector.begin(), n, out.begin());
  return true;
}

void State::store_memory_byte(uint16_t address, uint8_t value) {
  store_memory(address, std::span<const uint8_t>(&value, 1));
}

// Most significant byte first: 0x1234 puts 0x12 at `address` and 0x34 after it. Going through
// store_memory gives it the same cut at the end of memory and the same read-only handling.
void State::store_memory_be16(uint16_t address, uint16_t value) {
  std::array<uint8_t, 2> b;
  store_be16(b, 0, value);
  store_memory(address, b);
}

void State::store_memory_be32(uint16_t address, uint32_t value) {
  std::array<uint8_t, 4> b;
  store_be32(b, 0, value);
  store_memory(address, b);
}

// --- VirtualDrive ---

VirtualDrive::VirtualDrive(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined where drive_state.h makes State a complete type, which destroying a unique_ptr to it
// requires.
VirtualDrive::~VirtualDrive() = default;

std::shared_ptr<VirtualDrive> VirtualDrive::create(const std::filesystem::path& image,
                                                   const CreateOptions& options,
                                                   std::string* error) {
  if (const auto problem = raw_flash_problem(options)) {
    set_error(error, *problem);
    return nullptr;
  }
  // The geometry check and the factory block come before the file is created, so rejected options
  // leave no file behind.
  const auto block = build_factory_block(options.family, options, error);
  if (!block) return nullptr;
  auto file = ImageFile::create_new(image, error);
  if (!file) return nullptr;

  auto state = std::make_unique<State>();
  state->path = image;
  // The key needs the created file, whose identity it asks for, and must be taken before the file
  // is moved into the state.
  state->fileIdentity = registry_key(image, *file);
  state->file = std::move(file);
  ImageHeader& h = state->header;
  h.family = options.family;
  h.fwVersion = options.fwVersion.value_or(default_fw_version(options.family));
  h.totalSectors = options.totalSectors;
  h.cipher = options.cipher;
  h.usb1 = options.usb1;
  h.rawSectorsPerPage = options.rawSectorsPerPage;
  h.rawPagesPerBlock = options.rawPagesPerBlock;
  h.rawSelectBit5 = options.rawSelectBit5;
  // Depends on the raw geometry fields assigned above, so it has to follow them.
  h.dataOffset = data_offset_after_raw_flash(h.raw_sectors());

  const auto keys = build_factory_key_sector(options.family, options, *block);
  // The regions come first: storing the block updates page states and mirrors that
  // lay_down_regions has just sized.
  bool ok = lay_down_regions(*state) && store_factory_block(*state, *block, keys);
  if (ok) {
    take_loaded_block(*state, *block);
    for (LunState& lun : h.luns) {
      if (!lun.cdrom) lun.writeProtected = options.writeProtect;
    }
    sync_lun_memory(*state);
    // Saved after the loop so that the write-protect flags of the LUNs reach the image with the
    // rest of the header.
    ok = state->save_header();
  }
  if (!ok) {
    // The state owns the image file, so it is released before the removal; some platforms refuse
    // to delete an open file.
    state.reset();
    std::error_code ec;
    std::filesystem::remove(image, ec);
    set_error(error, "cannot write image: " + image.string());
    return nullptr;
  }
  std::shared_ptr<VirtualDrive> drive(new VirtualDrive(std::move(state)));
  std::lock_guard lock(registry_mutex());
  // Assignment also replaces an expired entry left under the same identity, such as that of a
  // deleted image.
  registry()[drive->state_->fileIdentity] = drive;
  return drive;
}

std::shared_ptr<VirtualDrive> VirtualDrive::open(const std::filesystem::path& image,
                                                 std::string* error) {
  // Held for the whole open, so two threads opening one image cannot both build a State for it;
  // the second finds the first one's drive.
  std::lock_guard lock(registry_mutex());
  auto file = ImageFile::open_existing(image, error);
  if (!file) return nullptr;
  const std::string key = registry_key(image, *file);
  if (const auto it = registry().find(key); it != registry().end()) {
    // A live drive is returned before the header is read, so its current state is shared and not
    // reloaded from the file.
    if (auto live = it->second.lock()) return live;
  }
  std::array<uint8_t, kHeaderBytes> bytes{};
  if (!file->read_at(0, bytes)) {
    set_error(error, "cannot read image header: " + image.string());
    return nullptr;
  }
  auto header = decode_header(bytes, error);
  if (!header) return nullptr;
  // Reads past a shortened file come back as zeros and writes grow it again:
  // an image cut short would take files and lose them. Images are sparse, so
  // the length is what counts, not the blocks allocated.
  const auto size = file->size();
  // The length must match exactly, so a file longer than its geometry needs is refused as well.
  if (!size || *size != header->file_size()) {
    set_error(error, "not a whole virtual drive image: " + image.string() + " is " +
                         (size ? std::to_string(*size) : std::string("of unknown size")) +
                         " bytes long where its header's geometry needs " +
                         std::to_string(header->file_size()));
    return nullptr;
  }

  auto state = std::make_unique<State>();
  state->path = image;
  state->fileIdentity = key;
  state->file = std::move(file);
  state->header = std::move(*header);
  state->attachGeneration = state->header.attachGeneration;
  if (!load_mirrors(*state)) {
    set_error(error, "cannot read image: " + image.string());
    return nullptr;
  }
  state->faults.take_image_faults(state->header.faults);
  state->refresh_fault_flags();
  std::shared_ptr<VirtualDrive> drive(new VirtualDrive(std::move(state)));
  // Drops entries whose drives are gone, which keeps the map from growing with each image a
  // process has used.
  std::erase_if(registry(), [](const auto& entry) { return entry.second.expired(); });
  registry()[key] = drive;
  return drive;
}

std::vector<LunInfo> VirtualDrive::luns() const {
  std::lock_guard lock(state_->mutex);
  std::vector<LunInfo> out;
  const auto& luns = state_->header.luns;
  for (size_t i = 0; i < luns.size(); ++i) {
    const LunState& l = luns[i];
    out.push_back(LunInfo{static_cast<uint8_t>(i), l.flags, l.start, l.publicSectors,
                          l.privateSectors, l.cdrom, l.privateShown, l.writeProtected,
                          l.statusBit6});
  }
  return out;
}

uint64_t VirtualDrive::attach_generation() const {
  // Read atomically without the state mutex, so a caller polling it does not wait for whoever
  // holds that lock.
  return state_->attachGeneration.load(std::memory_order_acquire);
}

std::optional<std::string> VirtualDrive::read_only() const {
  return state_->file->read_only();
}

const std::filesystem::path& VirtualDrive::image_path() const {
  return state_->path;
}

const std::string& VirtualDrive::file_identity() const {
  return state_->fileIdentity;
}

Family VirtualDrive::family() const {
  std::lock_guard lock(state_->mutex);
  return state_->header.family;
}

uint32_t VirtualDrive::fw_version() const {
  std::lock_guard lock(state_->mutex);
  return state_->header.fwVersion;
}

uint32_t VirtualDrive::total_sectors() const {
  std::lock_guard lock(state_->mutex);
  return state_->header.totalSectors;
}

ImageLayout VirtualDrive::layout() const {
  std::lock_guard lock(state_->mutex);
  const ImageHeader& h = state_->header;
  return ImageLayout{0,
                     h.ublockOffset,
                     h.ublockSectors,
                     h.memoryOffset,
                     h.rawFlashOffset,
                     h.dataOffset,
                     h.file_size()};
}

std::vector<uint8_t> VirtualDrive::read_memory(uint16_t address, size_t length) const {
  std::lock_guard lock(state_->mutex);
  std::vector<uint8_t> out(length);
  state_->copy_memory(address, out);
  return out;
}

std::vector<uint8_t> VirtualDrive::read_ublock_sector(uint8_t index) const {
  std::lock_guard lock(state_->mutex);
  // Index 0 stands for the family's main configuration sector; other indexes are taken literally.
  // A sector that cannot be read gives an empty vector.
  const uint8_t resolved = index == 0 ? ublock_unit(state_->header.family) : index;
  const auto sector = stored_ublock_sector(*state_, resolved);
  if (!sector) return {};
  return std::vector<uint8_t>(sector->begin(), sector->end());
}

// The spans point into the live mirrors and the lock ends on return, so callers must keep the
// drive alive and not read them while another thread changes it.
std::vector<std::span<const uint8_t>> VirtualDrive::device_storage() const {
  std::lock_guard lock(state_->mutex);
  return {state_->memory.span(), state_->ublock.span()};
}

std::vector<uint8_t> VirtualDrive::read_flash(uint32_t sector, uint32_t count) const {
  std::lock_guard lock(state_->mutex);
  // Added in 64 bits: sector 0xFFFFFFFF with count 1 would wrap to 0 in 32 bits and pass the
  // check.
  if (uint64_t{sector} + count > state_->header.totalSectors) return {};
  std::vector<uint8_t> out(size_t{count} * 512);
  if (!state_->file->read_at(state_->header.dataOffset + uint64_t{sector} * 512, out)) return {};
  return out;
}

// Writes straight to the image's data area, past the write faults, bad cells and power cuts that
// write_flash_sectors applies. Data that would run past the last sector is dropped whole.
void VirtualDrive::write_flash(uint32_t sector, std::span<const uint8_t> data) {
  std::lock_guard lock(state_->mutex);
  const uint64_t at = uint64_t{sector} * 512;
  if (at + data.size() > uint64_t{state_->header.totalSectors} * 512) return;
  state_->file->write_at(state_->header.dataOffset + at, data);
}

void VirtualDrive::handle_opened() {
  state_->openHandles.fetch_add(1, std::memory_order_relaxed);
}

// Never below zero, even for a close without an open.
void VirtualDrive::handle_closed() {
  int open = state_->openHandles.load(std::memory_order_relaxed);
  // A failed exchange reloads `open`, so the test for zero runs again. If two closes race on a
  // count of 1, one stores 0 and the other sees 0 and stops.
  while (open > 0 &&
         !state_->openHandles.compare_exchange_weak(open, open - 1, std::memory_order_relaxed)) {
  }
}

int VirtualDrive::open_handles() const {
  return state_->openHandles.load(std::memory_order_relaxed);
}

void VirtualDrive::raise_status_bit6(uint8_t lunIndex) {
  std::lock_guard lock(state_->mutex);
  if (lunIndex >= state_->header.luns.size()) return;
  state_->header.luns[lunIndex].statusBit6 = true;
  // Controller memory is brought in line with the changed flag before the header is saved.
  sync_lun_memory(*state_);
  state_->save_header();
}

void VirtualDrive::set_eject_veto(bool veto) {
  std::lock_guard lock(state_->mutex);
  // Kept in the State and not in the header, so save_header does not carry it to the image.
  state_->ejectVeto = veto;
}

bool VirtualDrive::eject_veto() const {
  std::lock_guard lock(state_->mutex);
  return state_->ejectVeto;
}

}  // namespace ufdk::emu
