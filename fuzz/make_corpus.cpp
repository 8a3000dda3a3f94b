// Writes the seed corpora: real answers of a virtual drive of every family.
// For the device target each export group is run against a fresh drive while
// every answer is written down; the structure targets get the drive's
// configuration sectors, its store sectors and its formatted volume.
//   make_corpus OUTPUT_FOLDER
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "answer_host.h"
#include "answer_stream.h"
#include "common/byte_order.h"
#include "common/process_state.h"
#include "controller/ublock.h"
#include "controller/ublock_layout.h"
#include "export_groups.h"
#include "platform/emulated/emulated_host.h"
#include "transport/commands.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"
#include "ufdk_emu/virtual_drive.h"

namespace {

using namespace ufdk;
namespace fs = std::filesystem;

constexpr uint32_t kDriveSectors = 40000;
constexpr uint32_t kHiddenSectors = 2048;

class RecordingSource final : public fuzzing::AnswerSource {
 public:
  bool open(char letter) override {
    const bool ok = platform::EmulatedHost::instance().open_volume(letter, {}) != nullptr;
    writer_.put_status(ok);
    return ok;
  }

  platform::PassThroughStatus command(char letter,
                                      const platform::PassThroughRequest& request) override {
    auto volume = platform::EmulatedHost::instance().open_volume(letter, {});
    platform::PassThroughStatus status{false, 21};
    if (volume) status = volume->send(request);
    if (request.direction() == platform::Direction::FromDevice)
      writer_.put_data(status.ok, request.dataIn);
    else
      writer_.put_status(status.ok);
    return status;
  }

  std::optional<uint32_t> host_value(char letter, uint8_t query) override {
    auto& host = platform::EmulatedHost::instance();
    std::optional<uint32_t> value;
    if (query == fuzzing::kQueryDriveType) value = static_cast<uint32_t>(host.drive_type(letter));
    if (query == fuzzing::kQueryDeviceNumber) value = host.storage_device_number(letter);
    if (query == fuzzing::kQueryEject && host.eject_device(letter)) value = 0;
    std::array<uint8_t, 4> bytes{};
    store_le32(bytes, 0, value.value_or(0));
    writer_.put_data(value.has_value(), bytes);
    return value;
  }

  const std::vector<uint8_t>& bytes() const { return writer_.bytes(); }

 private:
  fuzzing::AnswerWriter writer_;
};

void write_seed(const fs::path& file, const std::vector<uint8_t>& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

bool has_lun_records(emu::Family family) {
  return family != emu::Family::TV7140AA && family != emu::Family::TV7101;
}

// The CD-ROM takes the drive's first letter, so only the groups about it get one.
bool wants_cdrom(emu::Family family, fuzzing::ExportGroup group) {
  return has_lun_records(family) &&
         (group == fuzzing::ExportGroup::Cdrom || group == fuzzing::ExportGroup::ScanAndLetters);
}

std::shared_ptr<emu::VirtualDrive> fresh_drive(const fs::path& image, emu::Family family,
                                               bool cdrom, bool usb1, bool cipher = false) {
  fs::remove(image);
  emu::CreateOptions options;
  options.family = family;
  options.totalSectors = kDriveSectors;
  options.hiddenSectors = kHiddenSectors;
  options.usb1 = usb1;
  options.cipher = cipher;
  if (cdrom) options.cdromSectors = 256;
  std::string error;
  auto drive = emu::VirtualDrive::create(image, options, &error);
  if (!drive) std::fprintf(stderr, "cannot create %s: %s\n", image.c_str(), error.c_str());
  return drive;
}

// What the groups find on a drive in use: a formatted volume, a password and
// a store holding one file.
void prepare(const fuzzing::Workspace& workspace) {
  const char L = fuzzing::kDriveLetter;
  UFDK_FormatDisk(L, 0);
  UFDK_ChangePassword("", "secret", "a hint", L);
  UFDK_InitHidden(0, L);
  UFDK_WriteDataToHidden(workspace.source_file().c_str(), "kept", 1, L, nullptr);
}

std::vector<uint8_t> device_seed(fuzzing::ExportGroup group, const fuzzing::Workspace& workspace) {
  RecordingSource source;
  {
    fuzzing::AnswerHost host(source);
    fuzzing::HostOverride routed(host);
    fuzzing::run_export_group(group, workspace);
  }
  std::vector<uint8_t> seed{static_cast<uint8_t>(group)};
  seed.insert(seed.end(), source.bytes().begin(), source.bytes().end());
  return seed;
}

// Option bit 0 and four pages of copies for a drive behind raw flash.
std::vector<uint8_t> ublock_seed(emu::VirtualDrive& drive, uint8_t familyIndex, bool usb1) {
  std::vector<uint8_t> seed{familyIndex, static_cast<uint8_t>(usb1 ? 1 | (4 << 2) : 0)};
  for (const uint8_t index : {uint8_t{0}, uint8_t{2}}) {
    auto sector = drive.read_ublock_sector(index);
    sector.resize(512, 0);
    seed.insert(seed.end(), sector.begin(), sector.end());
  }
  seed.resize(seed.size() + 8 + 4, 0);
  store_le32(seed, seed.size() - 4, drive.luns().empty() ? 0 : drive.luns()[0].publicSectors);
  // The memory the size and status readers look at.
  for (const uint16_t address : std::array<uint16_t, 10>{0x0064, 0x00A0, 0x00D0, 0x0100, 0x0150,
                                                         0x0190, 0x01C4, 0x4000, 0x7000, 0x8000}) {
    const auto memory = drive.read_memory(address, 30);
    seed.push_back(static_cast<uint8_t>(address >> 8));
    seed.push_back(static_cast<uint8_t>(address & 0xFF));
    seed.insert(seed.end(), memory.begin(), memory.end());
  }
  return seed;
}

// The hidden area's size and its first sectors, up to the end of the directory in use.
std::vector<uint8_t> store_seed() {
  const char L = fuzzing::kDriveLetter;
  const uint32_t size = UFDK_GetHiddenAreaSize(L);
  std::vector<uint8_t> sectors(8 * 512);
  UFDK_ReadHiddenAreaSectors(sectors.data(), 0, 8, L);
  while (!sectors.empty() && sectors.back() == 0xFF) sectors.pop_back();
  std::vector<uint8_t> seed(4);
  store_le32(seed, 0, size);
  seed.insert(seed.end(), sectors.begin(), sectors.end());
  return seed;
}

// The public area's first sectors, up to the root directory, as the label code reads them.
std::vector<uint8_t> fat_seed(emu::VirtualDrive& drive) {
  const auto luns = drive.luns();
  for (const auto& lun : luns) {
    if (lun.cdrom) continue;
    auto bytes = drive.read_flash(lun.start, 128);
    while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
    std::vector<uint8_t> seed(4);
    store_le32(seed, 0, lun.publicSectors);
    seed.insert(seed.end(), bytes.begin(), bytes.end());
    return seed;
  }
  return {};
}

// Hostile drives the fuzzer once found faults with, kept as seeds so that
// every run replays them: a virtual drive whose block or memory was changed
// through the library after it was made.
struct Regression {
  const char* name;
  emu::Family family;
  bool cipher;
  bool usb1;
  fuzzing::ExportGroup group;
  std::function<void(const controller::UBlockSector&)> blockEdit;  // may be empty
  std::optional<std::pair<uint16_t, uint8_t>> memoryByte;          // written after the block
};

bool apply_edit(const Regression& r) {
  auto handle = transport::OpenUsb(fuzzing::kDriveLetter);
  if (!handle) return false;
  controller::UBlockBuffer block{};
  if (!controller::ReadUBlock(handle, block, controller::kMainSectorIndex)) return false;
  if (r.blockEdit) {
    r.blockEdit(controller::UBlockSector(block, FWVersion()));
    if (!controller::WriteUBlock(handle, block, controller::kMainSectorIndex)) return false;
  }
  return !r.memoryByte || transport::WriteMemory(handle, r.memoryByte->first, r.memoryByte->second);
}

const std::vector<Regression>& regressions() {
  static const std::vector<Regression> list = {
      // A private area of 2 181 038 080 sectors on a 40 000-sector flash.
      {"format-private-area-beyond-the-flash",
       emu::Family::TV7122,
       true,
       false,
       fuzzing::ExportGroup::Format,
       [](const controller::UBlockSector& s) {
         s.data_lun_record(0)->set_private_size(2181038080u);
       },
       {}},
      // Public and private sizes past the flash: the hidden size would wrap.
      {"hidden-size-wrapped",
       emu::Family::TV7140AA,
       false,
       false,
       fuzzing::ExportGroup::HiddenSectors,
       [](const controller::UBlockSector& s) { s.set_private_size(0xFFFFF000u); },
       {}},
      // 2^26 pages to a raw-flash block: a scan that meets no erased page.
      {"page-scan-of-a-huge-block",
       emu::Family::TV7122,
       false,
       true,
       fuzzing::ExportGroup::Identity,
       {},
       std::pair<uint16_t, uint8_t>{0x7000 + 24, 26}},
  };
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus OUTPUT_FOLDER\n");
    return 2;
  }
  const fs::path out = argv[1];
  const fuzzing::Workspace workspace;
  const fs::path image = workspace.folder() / "drive.img";
  const emu::Family families[] = {emu::Family::TV7140AA, emu::Family::TV7140AB, emu::Family::TV7122,
                                  emu::Family::TV7126, emu::Family::TV7101};
  uint8_t familyIndex = 0;
  for (const auto family : families) {
    for (const bool usb1 : {false, true}) {
      // A raw-flash drive of one family is enough: the scan code is shared.
      if (usb1 && family != emu::Family::TV7122) continue;
      const std::string name = std::string(emu::family_name(family)) + (usb1 ? "-usb1" : "");
      for (uint8_t g = 0; g < fuzzing::kExportGroupCount; ++g) {
        const auto group = static_cast<fuzzing::ExportGroup>(g);
        if (!fresh_drive(image, family, wants_cdrom(family, group), usb1)) return 1;
        if (UFDK_AttachDrive(fuzzing::kDriveLetter, image.c_str()) != 1) return 1;
        prepare(workspace);
        if (group == fuzzing::ExportGroup::Store) {
          write_seed(out / "store_fuzz" / name, store_seed());
          std::string error;
          auto drive = emu::VirtualDrive::open(image, &error);
          write_seed(out / "ublock_fuzz" / name, ublock_seed(*drive, familyIndex, usb1));
          write_seed(out / "fat_label_fuzz" / name, fat_seed(*drive));
        }
        const auto seed = device_seed(group, workspace);
        write_seed(out / "device_fuzz" / (name + "-" + std::string(fuzzing::group_name(group))),
                   seed);
        UFDK_DetachDrive(fuzzing::kDriveLetter);
      }
    }
    ++familyIndex;
  }
  // A regression seed stays as it was first recorded: by the code that had the fault.
  for (const Regression& r : regressions()) {
    const fs::path seed = out / "device_fuzz" / (std::string("regression-") + r.name);
    if (fs::exists(seed)) continue;
    if (!fresh_drive(image, r.family, false, r.usb1, r.cipher)) return 1;
    if (UFDK_AttachDrive(fuzzing::kDriveLetter, image.c_str()) != 1) return 1;
    prepare(workspace);
    if (!apply_edit(r)) std::fprintf(stderr, "%s: the drive could not be changed\n", r.name);
    write_seed(seed, device_seed(r.group, workspace));
    UFDK_DetachDrive(fuzzing::kDriveLetter);
  }
  return 0;
}
