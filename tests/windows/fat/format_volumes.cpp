// Formats data LUNs of virtual drives through the library as a Windows
// application would (by re-dividing the drive, and with the format export
// after that), for the host's fsck.fat to judge afterwards:
//   ufdk_windows_format_volumes DIR
// prints one line per image: its file name, the byte offset of the formatted
// area in the image and the FAT entry width the volume must have.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "ufdk/ufdk.h"
#include "ufdk_emu/virtual_drive.h"

namespace {

struct Volume {
  const char* name;
  ufdk::emu::Family family;
  uint32_t totalSectors;
  uint32_t hiddenSectors;
  bool formatExport;  // UFDK_FormatDisk after the division
  int fatBits;
};

// Below 16 MB the fixed-geometry FAT16 writers, from there the aligned
// formatter: FAT16, and FAT32 from 512 MB.
constexpr Volume kVolumes[] = {
    {"tv7122-12m", ufdk::emu::Family::TV7122, 24576, 2048, false, 16},
    {"tv7140ab-64m", ufdk::emu::Family::TV7140AB, 131072, 4096, false, 16},
    {"tv7126-600m", ufdk::emu::Family::TV7126, 1228800, 8192, false, 32},
    {"tv7140aa-96m", ufdk::emu::Family::TV7140AA, 196608, 4096, false, 16},
    {"tv7101-48m-format", ufdk::emu::Family::TV7101, 98304, 2048, true, 16},
    {"tv7122-640m-format", ufdk::emu::Family::TV7122, 1310720, 4096, true, 32},
};

bool format_one(const std::filesystem::path& dir, const Volume& v) {
  const auto image = dir / (std::string(v.name) + ".img");
  std::filesystem::remove(image);
  ufdk::emu::CreateOptions options;
  options.family = v.family;
  options.totalSectors = v.totalSectors;
  std::string error;
  if (!ufdk::emu::VirtualDrive::create(image, options, &error)) {
    std::fprintf(stderr, "%s: %s\n", v.name, error.c_str());
    return false;
  }
  if (UFDK_AttachDrive('E', image.string().c_str()) != 1) return false;
  const int divided = UFDK_SettingPartitionSize(0, 0, v.hiddenSectors, 'E');
  const int formatted = divided == 1 && v.formatExport ? UFDK_FormatDisk('E', 0) : divided;
  UFDK_DetachDrive('E');
  if (formatted != 1) {
    std::fprintf(stderr, "%s: %s failed\n", v.name,
                 divided != 1 ? "UFDK_SettingPartitionSize" : "UFDK_FormatDisk");
    return false;
  }
  const auto drive = ufdk::emu::VirtualDrive::open(image, &error);
  if (!drive || drive->luns().empty()) return false;
  const uint64_t offset = drive->layout().dataOffset + uint64_t{drive->luns()[0].start} * 512;
  std::printf("%s.img %llu %d\n", v.name, static_cast<unsigned long long>(offset), v.fatBits);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  int failed = 0;
  for (const auto& v : kVolumes) failed += format_one(dir, v) ? 0 : 1;
  std::fflush(stdout);
  return failed == 0 ? 0 : 1;
}
