// Volume labels read and written on FAT volumes made by mkfs.fat, and checked
// with fatlabel, mtools and fsck.fat.
#include "platform/fat_volume_label.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/byte_order.h"

namespace ufdk {
namespace {

namespace fs = std::filesystem;

// Runs the FAT label reader and writer on image files and compares the result with what
// independent tools see. FatLabel makes a fresh volume with mkfs.fat, FileSectors presents the
// image as a sector device to the code under test, and run() calls the tools on the same file.
// Both sides work on one file, so writes must have left the stream's buffer before a tool looks.
// FileSectors also counts writes, which lets tests prove that a refused label touched nothing.
class FileSectors final : public platform::SectorDevice {
 public:
  // Opening for both reading and writing does not create a file, so the image must exist first.
  explicit FileSectors(const fs::path& path)
      : file_(path, std::ios::in | std::ios::out | std::ios::binary) {}
  bool read_sector(uint32_t sector, std::span<uint8_t, 512> out) override {
    // Widened before multiplying: from sector 8388608 on, the byte offset no longer fits in 32
    // bits.
    file_.seekg(std::streamoff{sector} * 512);
    file_.read(reinterpret_cast<char*>(out.data()), 512);
    const bool ok = file_.gcount() == 512;
    // A short read sets the stream's end and fail bits, which would make later calls fail as well;
    // clearing them confines the failure to this sector.
    file_.clear();
    return ok;
  }
  bool write_sector(uint32_t sector, std::span<const uint8_t, 512> data) override {
    file_.seekp(std::streamoff{sector} * 512);
    file_.write(reinterpret_cast<const char*>(data.data()), 512);
    // Pushes the sector out to the file, where the external tools and other streams can see it.
    file_.flush();
    ++writes;
    return bool(file_);
  }
  int writes = 0;

 private:
  std::fstream file_;
};

// Returns the command's output, with a marker added when the exit status is not zero, so comparing
// the text also checks for success. A pipe that cannot be opened yields an empty string.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    std::array<char, 256> chunk{};
    while (fgets(chunk.data(), chunk.size(), pipe)) out += chunk.data();
    if (::pclose(pipe) != 0) out += "[exit non-zero]";
  }
  return out;
}

class FatLabel : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ufdk-label-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    image_ = dir_ / "volume.img";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A volume filling the image, or starting at sector 63 behind an MBR.
  void make_volume(const std::string& fatBits, const std::string& label, uint32_t megabytes,
                   bool partitioned = false) {
    fs::remove(image_);
    // resize_file needs an existing file. Removing the old image first means that the new one
    // reads as zeros throughout, with nothing left from an earlier volume.
    std::ofstream(image_).close();
    fs::resize_file(image_, uint64_t{megabytes} << 20);
    std::string command = "mkfs.fat -F " + fatBits + (label.empty() ? "" : " -n " + label);
    if (partitioned) command += " --offset 63";
    // The tool's own output is discarded and its exit status printed, so success reads as "0\n". A
    // failed assertion here leaves only this helper, not the test that called it.
    ASSERT_EQ(run(command + " " + image_.string() + " >/dev/null; echo $?"), "0\n");
    if (partitioned) {
      FileSectors sectors(image_);
      std::array<uint8_t, 512> mbr{};
      // First entry of the partition table: type at +4 (0x0C for FAT32, 0x06 for FAT16), start at
      // +8 and length at +12.
      mbr[446 + 4] = fatBits == "32" ? 0x0C : 0x06;
      store_le32(mbr, 446 + 8, 63);
      // One MiB is 2048 sectors, hence the shift by 11: 40 MiB gives 81920 - 63 = 81857.
      store_le32(mbr, 446 + 12, (megabytes << 11) - 63);
      mbr[510] = 0x55;
      mbr[511] = 0xAA;
      ASSERT_TRUE(sectors.write_sector(0, mbr));
    }
  }
  // mtools' view of the label, without its padding.
  std::string mtools_label(bool partitioned) {
    // mtools takes the partition's start in bytes after "@@": 63 * 512 = 32256.
    std::string out =
        run("mlabel -s -i " + image_.string() + (partitioned ? "@@32256" : "") + " ::");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  fs::path dir_, image_;
};

TEST_F(FatLabel, ReadsTheLabelOfEveryFatType) {
  struct Case {
    const char* bits;
    uint32_t megabytes;
    bool partitioned;
  } cases[] = {
      {"12", 4, false}, {"16", 32, false}, {"32", 40, false}, {"16", 32, true}, {"32", 40, true}};
  for (const Case& c : cases) {
    make_volume(c.bits, "STICK", c.megabytes, c.partitioned);
    // Opened anew for each case, because make_volume deletes the image and creates another file
    // under the same name.
    FileSectors sectors(image_);
    EXPECT_EQ(platform::read_fat_volume_label(sectors), "STICK") << c.bits << c.partitioned;
  }
}

TEST_F(FatLabel, WrittenLabelIsWhatTheToolsReadAndTheVolumeStaysClean) {
  for (const char* bits : {"12", "16", "32"}) {
    make_volume(bits, "OLD", bits == std::string("12") ? 4 : 40);
    {
      // The inner scope closes the stream before the tools open the image.
      FileSectors sectors(image_);
      ASSERT_TRUE(platform::write_fat_volume_label(sectors, "LockedSpace")) << bits;
      EXPECT_EQ(platform::read_fat_volume_label(sectors), "LockedSpace") << bits;
    }
    EXPECT_EQ(run("fatlabel " + image_.string()), "LockedSpace\n") << bits;
    EXPECT_EQ(mtools_label(false), " Volume label is LockedSpace") << bits;
    EXPECT_EQ(run("fsck.fat -n " + image_.string() + " >/dev/null; echo $?"), "0\n") << bits;
  }
}

TEST_F(FatLabel, WritesThroughThePartitionAndKeepsTheBackupBootRecordInStep) {
  make_volume("32", "OLD", 40, true);
  FileSectors sectors(image_);
  ASSERT_TRUE(platform::write_fat_volume_label(sectors, "PUBLIC"));
  EXPECT_EQ(mtools_label(true), " Volume label is PUBLIC");
  std::array<uint8_t, 512> boot{}, backup{};
  ASSERT_TRUE(sectors.read_sector(63, boot));
  // The FAT32 boot sector holds the number of its backup at offset 50, counted from the start of
  // the volume, so the partition's 63 is added.
  ASSERT_TRUE(sectors.read_sector(63 + load_le16(boot, 50), backup));
  // The boot sector's label field is 11 bytes padded with spaces: "PUBLIC" takes 6 and 5 blanks
  // follow.
  EXPECT_EQ(std::string(boot.begin() + 71, boot.begin() + 82), "PUBLIC     ");
  EXPECT_EQ(boot, backup);
}

TEST_F(FatLabel, VolumeWithoutLabelGainsOneAndLosesItAgain) {
  make_volume("16", "", 32);
  FileSectors sectors(image_);
  // An empty string means a valid volume without a label, which differs from the empty result that
  // a non-FAT image gives.
  EXPECT_EQ(platform::read_fat_volume_label(sectors), "");
  ASSERT_TRUE(platform::write_fat_volume_label(sectors, "NEW"));
  EXPECT_EQ(platform::read_fat_volume_label(sectors), "NEW");
  EXPECT_EQ(run("fatlabel " + image_.string()), "NEW\n");
  ASSERT_TRUE(platform::write_fat_volume_label(sectors, ""));
  EXPECT_EQ(platform::read_fat_volume_label(sectors), "");
  EXPECT_EQ(run("fsck.fat -n " + image_.string() + " >/dev/null; echo $?"), "0\n");
}

TEST_F(FatLabel, LongLabelIsCutToElevenBytes) {
  make_volume("16", "OLD", 32);
  FileSectors sectors(image_);
  // Sixteen characters go in and the first eleven are kept; the call still succeeds.
  ASSERT_TRUE(platform::write_fat_volume_label(sectors, "ABCDEFGHIJKLMNOP"));
  EXPECT_EQ(platform::read_fat_volume_label(sectors), "ABCDEFGHIJK");
}

TEST_F(FatLabel, RefusesWhatIsNoFatVolumeOrNoLabel) {
  std::ofstream(image_) << std::string(1 << 20, '\0');
  FileSectors blank(image_);
  EXPECT_FALSE(platform::read_fat_volume_label(blank));
  EXPECT_FALSE(platform::write_fat_volume_label(blank, "X"));
  EXPECT_EQ(blank.writes, 0);

  make_volume("16", "OLD", 32);
  FileSectors sectors(image_);
  EXPECT_FALSE(platform::write_fat_volume_label(sectors, "BAD\nNAME"));
  // The label is rejected before the first sector is written, so the volume cannot end up half
  // changed.
  EXPECT_EQ(sectors.writes, 0);
  EXPECT_EQ(platform::read_fat_volume_label(sectors), "OLD");
}

}  // namespace
}  // namespace ufdk
