// Held against tools nobody here wrote: an ISO 9660 image made by xorriso
// goes into the CD-ROM area and xorriso lists the same files from what the
// CD-ROM LUN reads back; every new data volume passes fsck.fat and carries
// its label.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "areas/drive_checks.h"
#include "common/byte_order.h"
#include "support/virtual_drive_fixture.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace ufdk {
namespace {

struct ToolRun {
  int status = -1;
  std::string output;
};

ToolRun run(const std::string& command) {
  ToolRun r;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 4096> chunk{};
  size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    r.output.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool have(const std::string& tool) {
  return run("command -v " + tool + " || test -x /usr/sbin/" + tool).status == 0;
}

std::string quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

// The files xorriso finds in an image, one path a line, sorted.
std::string iso_listing(const std::filesystem::path& image) {
  const ToolRun r = run("xorriso -indev " + quoted(image) + " -find / -type f 2>/dev/null | sort");
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

// The CD-ROM LUN's bytes as the host reads them, READ(10) through its letter.
bool read_cdrom_lun(char letter, uint32_t sectors, const std::filesystem::path& to) {
  auto handle = transport::OpenVolume(letter);
  std::ofstream out(to, std::ios::binary);
  std::vector<uint8_t> data(64 * 512);
  for (uint32_t lba = 0; lba < sectors; lba += 64) {
    const auto count = static_cast<uint16_t>(std::min<uint32_t>(64, sectors - lba));
    platform::Cdb cdb{};
    cdb[0] = 0x28;
    store_be32(cdb, 2, lba);
    store_be16(cdb, 7, count);
    const std::span<uint8_t> chunk(data.data(), size_t{count} * 512);
    if (!handle.send(platform::PassThroughRequest::from_device(cdb, chunk, 5)).ok) return false;
    out.write(reinterpret_cast<const char*>(chunk.data()),
              static_cast<std::streamsize>(chunk.size()));
  }
  return static_cast<bool>(out);
}

class ExternalTools : public testing::VirtualDriveTest {
 protected:
  // fsck.fat over the partition of the volume whose master boot record sits
  // at `area`; the label fatlabel reads from it.
  std::string checked_label(const emu::VirtualDrive& drive, uint32_t area) {
    const auto mbr = drive.read_flash(area, 1);
    const uint32_t start = load_le32(mbr, 446 + 8);
    const uint32_t sectors = load_le32(mbr, 446 + 12);
    const auto file = temp_.file("volume-" + std::to_string(area) + ".img");
    {
      std::ofstream out(file, std::ios::binary);
      for (uint32_t at = 0; at < sectors; at += 2048) {
        const auto part =
            drive.read_flash(area + start + at, std::min<uint32_t>(2048, sectors - at));
        out.write(reinterpret_cast<const char*>(part.data()),
                  static_cast<std::streamsize>(part.size()));
      }
    }
    const ToolRun fsck = run("fsck.fat -n " + quoted(file));
    EXPECT_EQ(fsck.status, 0) << "area " << area << ":\n" << fsck.output;
    std::string label = run("fatlabel " + quoted(file)).output;
    while (!label.empty() && (label.back() == '\n' || label.back() == ' ')) label.pop_back();
    return label;
  }
};

TEST_F(ExternalTools, AnIsoImageListsTheSameFilesFromTheCdromLun) {
  if (!have("xorriso")) GTEST_SKIP() << "xorriso is not installed";
  const auto tree = temp_.file("tree");
  std::filesystem::create_directories(tree / "docs");
  write_text(tree / "readme.txt", "the CD-ROM area\n");
  write_text(tree / "docs" / "notes.txt", std::string(70000, 'n'));
  const auto image = temp_.file("made.iso");
  const ToolRun made =
      run("xorriso -as mkisofs -quiet -V UFDKTEST -o " + quoted(image) + " " + quoted(tree));
  ASSERT_EQ(made.status, 0) << made.output;

  auto o = options_for(emu::Family::TV7122, 65536);
  o.cdromSectors = 8192;
  auto drive = attach('E', o);
  ASSERT_TRUE(drive);
  ASSERT_EQ(UFDK_WriteToCDROM(image.c_str(), 0, 'E'), 1);
  ASSERT_EQ(UFDK_RefreshCDROM('E'), 1);
  const auto back = temp_.file("back.iso");
  ASSERT_TRUE(read_cdrom_lun('E', 8192, back));
  const std::string listing = iso_listing(back);
  EXPECT_EQ(listing, iso_listing(image));
  EXPECT_NE(listing.find("/docs/notes.txt"), std::string::npos) << listing;
}

TEST_F(ExternalTools, NewDataVolumesPassFsckAndCarryTheirLabels) {
  if (!have("fsck.fat") || !have("fatlabel")) GTEST_SKIP() << "dosfstools is not installed";
  auto o = options_for(emu::Family::TV7122, 2048 + 120000);
  o.hiddenSectors = 2048;
  auto drive = attach('E', o);
  ASSERT_TRUE(drive);
  UFDK_RemovablePartition first{}, second{};
  first.TotalSectors = 70000;
  first.PrivateSectors = 20000;  // below 16 MB: the fixed-geometry writers
  std::strcpy(first.PasswordText, "pw");
  std::strcpy(first.VolumeLabel, "ALPHA");
  second.TotalSectors = 50000;
  std::strcpy(second.VolumeLabel, "BETA");
  ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'E'), 1);
  EXPECT_EQ(checked_label(*drive, 2048), "ALPHA");
  EXPECT_EQ(checked_label(*drive, 2048 + 50000), "ALPHA");
  EXPECT_EQ(checked_label(*drive, 2048 + 70000), "BETA");

  // Partition sizing labels its one volume with the label last set.
  ASSERT_EQ(UFDK_SettingPartitionSize(0, 0, 4096, 'E'), 1);
  EXPECT_EQ(checked_label(*drive, 4096), "ALPHA");
}

}  // namespace
}  // namespace ufdk
