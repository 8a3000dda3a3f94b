// Volumes of both formatters over the table of area sizes, held against
// fsck.fat and mtools: a clean check, the FAT type the volume declares, the
// label it was given, and a file that goes in and comes back out equal.
#include "fat_tools.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "emulated_area.h"
#include "format/aligned_format.h"
#include "format/fixed_layout.h"
#include "format/fixed_writers.h"
#include "image_area.h"
#include "support/virtual_drive_fixture.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace ufdk::format {
namespace {

using testing::FatTools;

// Area lengths in 512-byte sectors, from 4096 (2 MiB) to 67108864 (32 GiB). The pairs 32767/32768
// and 65535/65536 straddle a power of two, and 1000000 and 1048576 fall on either side of the `t <
// 1048576` test that picks FAT16 or FAT32 further down.
constexpr std::array<uint32_t, 13> kAreaSizes = {4096,    20480,   32767,   32768,   65535,
                                                 65536,   262144,  1000000, 1048576, 2097152,
                                                 7831552, 8388608, 67108864};

// Picks the value out of a `name="value"` pair: the two extra characters skipped are the equals
// sign and the opening quote. Blanks inside the quotes are kept, so callers must compare with the
// padded text. A missing field gives an empty string.
std::string minfo_field(const std::string& output, const std::string& name) {
  const auto at = output.find(name + "=\"");
  if (at == std::string::npos) return {};
  const auto from = at + name.size() + 2;
  return output.substr(from, output.find('"', from) - from);
}

// The number is compared with fat_bits and also spliced into the text "FAT16", so each enumerator
// of FatType has to equal its entry width in bits.
int bits_of(FatType type) {
  return static_cast<int>(type);
}

// Everything the tools say about the partitioned volume whose master boot
// record lies at byte `areaOffset` of the image.
void expect_accepted(const FatTools& tools, const std::filesystem::path& image, uint64_t areaOffset,
                     FatType type, const std::string& label, const testing::TempDir& scratch) {
  std::array<uint8_t, 512> mbr{};
  std::ifstream(image, std::ios::binary)
      .seekg(static_cast<std::streamoff>(areaOffset))
      .read(reinterpret_cast<char*>(mbr.data()), mbr.size());
  // The first partition entry holds its start at byte 454 and its length at 458, the start counted
  // from the master boot record. With areaOffset 0 and a start of 63 the volume begins at byte
  // 32256. The widening comes before the multiplication because a 32-bit product would wrap from
  // sector 8388608 on.
  const uint64_t start = areaOffset + uint64_t{load_le32(mbr, 454)} * 512;
  const uint32_t sectors = load_le32(mbr, 458);
  const auto check = tools.fsck(image, start, sectors);
  EXPECT_TRUE(FatTools::clean(check)) << check.output;
  EXPECT_EQ(FatTools::fat_bits(tools.fsck(image, start, sectors, true)), bits_of(type));

  const auto info = tools.minfo(image, start);
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_EQ(minfo_field(info.output, "disk type"), "FAT" + std::to_string(bits_of(type)) + "   ");
  const auto dir = tools.mdir(image, start);
  EXPECT_EQ(dir.status, 0) << dir.output;
  const std::string said =
      label.empty() ? " Volume in drive : has no label" : " Volume in drive : is " + label;
  EXPECT_NE(dir.output.find(said), std::string::npos) << dir.output;

  const auto in = scratch.file("in.bin");
  const auto out = scratch.file("out.bin");
  std::string pattern;
  // The letters advance by 7, which shares no factor with 26, so all 26 occur before the run
  // repeats: A, H, O, V, C and so on. Since 512 is not a multiple of 26, neighbouring sectors
  // differ, and 9000 bytes end 296 bytes into the 18th sector. Swapped neighbours and a wrong
  // length both show.
  for (int i = 0; i < 9000; ++i) pattern.push_back(static_cast<char>('A' + (i * 7) % 26));
  // The temporary stream closes at the end of this statement, which puts the data on disk before
  // copy_in reads the file.
  std::ofstream(in, std::ios::binary) << pattern;
  EXPECT_EQ(tools.copy_in(image, start, in, "PATTERN.TXT").status, 0);
  const auto back = tools.copy_out(image, start, "PATTERN.TXT", out);
  EXPECT_EQ(back.status, 0) << back.output;
  std::ifstream read(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(read), {}), pattern);
  // copy_in has changed the FAT and the root directory since the first check, so the volume is
  // checked again in that state.
  const auto after = tools.fsck(image, start, sectors);
  EXPECT_TRUE(FatTools::clean(after)) << after.output;
}

class FatToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = FatTools::find();
    // A skip in SetUp keeps the test body from running, which is what lets expect_accepted
    // dereference tools_ without a check.
    if (!tools_) GTEST_SKIP() << "fsck.fat and mtools are not installed";
  }
  // The member hides the free function of the same name, hence the qualified call. Offset 0 fits
  // because the image starts with sector 0 of the area, where the master boot record goes.
  void expect_accepted(testing::ImageArea& area, FatType type, const std::string& label) {
    format::expect_accepted(*tools_, area.path(), 0, type, label, temp_);
  }

  testing::TempDir temp_;
  std::optional<FatTools> tools_;
};

class AlignedVolume : public FatToolsTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(AlignedVolume, AcceptedByTheTools) {
  const uint32_t t = GetParam();
  testing::ImageArea area(temp_.file("area.img"), t);
  ASSERT_TRUE(area.ok());
  // The planner serves as the oracle twice: a size it turns down must make the format return 33,
  // and otherwise its layout names the FAT type the tools should find.
  const auto layout = plan_aligned_layout(t, kDefaultAllocationUnit);
  const uint32_t result = _UFD_DoFormat(area, "ALIGNED", 2, 0, t, kDefaultAllocationUnit);
  if (!layout) {
    EXPECT_EQ(result, 33u);
    return;
  }
  ASSERT_EQ(result, 0u);
  expect_accepted(area, layout->type, "ALIGNED");
}

std::string size_name(const ::testing::TestParamInfo<uint32_t>& p) {
  return "T" + std::to_string(p.param);
}

INSTANTIATE_TEST_SUITE_P(AreaSizes, AlignedVolume, ::testing::ValuesIn(kAreaSizes), size_name);

// The format exports run both passes over one area; the second decides.
class TwoPassVolume : public FatToolsTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(TwoPassVolume, AcceptedByTheTools) {
  const uint32_t t = GetParam();
  testing::ImageArea area(temp_.file("area.img"), t);
  ASSERT_TRUE(area.ok());
  // The result is not checked: this pass may refuse a size, as AlignedVolume allows with 33, while
  // SetupVolume must succeed for each size in the table. Where it did write, its sectors lie
  // beneath the second volume, and the tools must accept that too.
  _UFD_DoFormat(area, "TWO PASSES", 2, 0, t, kDefaultAllocationUnit);
  const bool fat16 = t < 1048576;
  ASSERT_EQ(SetupVolume(area, fat16 ? 1 : 0, "TWO PASSES", t, 0, 0x58B16C3Du), 0u);
  const auto layout = fixed_layout_for_area(fat16, t);
  ASSERT_TRUE(layout);
  // The type comes from the layout, not from fat16, because the FAT16 branch yields FAT12 for
  // small areas such as 4096 sectors.
  expect_accepted(area, layout->type, "TWO PASSES");
}

INSTANTIATE_TEST_SUITE_P(AreaSizes, TwoPassVolume, ::testing::ValuesIn(kAreaSizes), size_name);

// Layouts away from the usual unit: a small and a large one, the first hit
// passed over for a short FAT, and the unaligned layout with its extra FAT sector.
struct UnitCase {
  uint32_t t;
  uint32_t unit;
};

class AlignedUnits : public FatToolsTest, public ::testing::WithParamInterface<UnitCase> {};

TEST_P(AlignedUnits, AcceptedByTheTools) {
  const auto [t, unit] = GetParam();
  testing::ImageArea area(temp_.file("area.img"), t);
  ASSERT_EQ(_UFD_DoFormat(area, "", 2, 0, t, unit), 0u);
  expect_accepted(area, plan_aligned_layout(t, unit)->type, "");
}

INSTANTIATE_TEST_SUITE_P(Units, AlignedUnits,
                         ::testing::Values(UnitCase{262144, 1024}, UnitCase{2097152, 65536},
                                           UnitCase{1803253, 8192},
                                           UnitCase{95 + 1020 + 1026 * 1022, 255 * 65535}));

TEST_F(FatToolsTest, EmptyLabelOnBothWriters) {
  for (const uint8_t fat16 : {uint8_t{1}, uint8_t{0}}) {
    const uint32_t t = fat16 ? 65536 : 1048576;
    // Both rounds use the same file name; area goes out of scope at the end of each round, before
    // the next one opens area.img again.
    testing::ImageArea area(temp_.file("area.img"), t);
    ASSERT_EQ(SetupVolume(area, fat16, "", t, 0, 0x58B16C3Du), 0u);
    expect_accepted(area, fat16 ? FatType::Fat16 : FatType::Fat32, "");
  }
}

// The exports over virtual drives: every family, public and private area,
// the table of sizes; the volume keeps the label the drive showed.
struct ExportCase {
  emu::Family family;
  bool privateArea;
  uint32_t sectors;
};

class ExportedVolume : public testing::VirtualDriveTest,
                       public ::testing::WithParamInterface<ExportCase> {
 protected:
  void SetUp() override {
    tools_ = FatTools::find();
    if (!tools_) GTEST_SKIP() << "fsck.fat and mtools are not installed";
  }
  std::optional<FatTools> tools_;
};

// Public size for the private cases. That area still has to hold a volume, because the label the
// private volume receives is read from the one on show.
constexpr uint32_t kLabelledPublicSectors = 32768;

TEST_P(ExportedVolume, AcceptedByTheTools) {
  const auto [family, privateArea, t] = GetParam();
  const uint32_t publicSectors = privateArea ? kLabelledPublicSectors : t;
  auto o = options_for(family, testing::kHiddenSectors + publicSectors + (privateArea ? t : 0));
  o.hiddenSectors = testing::kHiddenSectors;
  auto drive = attach('E', o);
  ASSERT_TRUE(drive);
  if (privateArea) {
    ASSERT_TRUE(testing::give_private_area('E', t));
  }
  ASSERT_TRUE(testing::put_labelled_volume('E', "KEPT LABEL"));
  ASSERT_EQ(UFDK_FormatDisk('E', privateArea ? 1 : 0), 1);

  // dataOffset is in bytes and the area start in flash sectors, hence the factor of 512 on the
  // second alone.
  const uint64_t offset =
      drive->layout().dataOffset + uint64_t{testing::area_flash_start(*drive, privateArea)} * 512;
  const auto layout = fixed_layout_for_area(t < 1048576, t);
  ASSERT_TRUE(layout);
  expect_accepted(*tools_, drive->image_path(), offset, layout->type, "KEPT LABEL", temp_);
}

std::vector<ExportCase> export_cases() {
  std::vector<ExportCase> cases;
  for (const emu::Family family : testing::kAllFamilies)
    for (const bool privateArea : {false, true})
      for (const uint32_t t : kAreaSizes) cases.push_back({family, privateArea, t});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Drives, ExportedVolume, ::testing::ValuesIn(export_cases()),
                         [](const ::testing::TestParamInfo<ExportCase>& p) {
                           return std::string(emu::family_name(p.param.family)) +
                                  (p.param.privateArea ? "_private_" : "_public_") +
                                  std::to_string(p.param.sectors);
                         });

// A drive with a CD-ROM shows it at the first letter (LUN record 0) and the
// data LUN (record 1) at the next: formatting the data letter formats that
// LUN's area and leaves the CD-ROM and everything else as it was.
struct CdromDriveCase {
  emu::Family family;
  bool privateArea;
};

class DataLunBehindCdrom : public testing::VirtualDriveTest,
                           public ::testing::WithParamInterface<CdromDriveCase> {
 protected:
  void SetUp() override {
    tools_ = FatTools::find();
    if (!tools_) GTEST_SKIP() << "fsck.fat and mtools are not installed";
  }
  std::optional<FatTools> tools_;
};

constexpr uint32_t kCdromSectors = 8192;
// The public and private lengths differ, so a mix-up of the two areas shows. Both come out as
// FAT16: 40000 - 63 = 39937 sectors at 2 per cluster make just under 20000 clusters, between the
// limits of 4085 and 65524, and 80000 sectors make just under 40000.
constexpr uint32_t kDataPublicSectors = 80000;
constexpr uint32_t kDataPrivateSectors = 40000;

TEST_P(DataLunBehindCdrom, FormatsTheDataLunTheLetterShows) {
  const auto [family, privateArea] = GetParam();
  auto o = options_for(
      family, testing::kHiddenSectors + kDataPublicSectors + kDataPrivateSectors + kCdromSectors);
  o.hiddenSectors = testing::kHiddenSectors;
  o.cdromSectors = kCdromSectors;
  auto drive = attach('E', o);  // E: the CD-ROM, F: the data LUN
  ASSERT_TRUE(drive);
  ASSERT_TRUE(testing::give_private_area('F', kDataPrivateSectors));
  {
    // The block ends the handle's life before UFDK_FormatDisk opens the letter. This volume of
    // 20480 sectors is there for its label.
    auto handle = transport::OpenUsb('F');
    ASSERT_TRUE(handle);
    ASSERT_EQ(SetupVolume(handle, 1, 1, "KEPT LABEL", 20480, 0, 0), 0u);
  }
  const auto luns = drive->luns();
  ASSERT_EQ(luns.size(), 2u);
  ASSERT_TRUE(luns[0].cdrom);
  ASSERT_EQ(luns[1].publicSectors, kDataPublicSectors);
  ASSERT_EQ(luns[1].privateSectors, kDataPrivateSectors);
  std::vector<uint8_t> disc(size_t{kCdromSectors} * 512);
  // The term i * 31 repeats every 256 bytes; adding the sector number i / 512 makes neighbouring
  // sectors differ, sector 0 starting with 0 and sector 1 with 1.
  for (size_t i = 0; i < disc.size(); ++i) disc[i] = static_cast<uint8_t>(i * 31 + i / 512);
  drive->write_flash(luns[0].start, disc);

  // The private area follows the public one directly, so in the private case it runs from start +
  // 80000 for 40000 sectors.
  const uint32_t areaStart = luns[1].start + (privateArea ? kDataPublicSectors : 0);
  const uint32_t areaSectors = privateArea ? kDataPrivateSectors : kDataPublicSectors;
  const uint32_t areaEnd = areaStart + areaSectors;
  // Snapshots of the flash on both sides of the area, taken after the disc and the label are
  // written. In the public case `after` includes the private area; in the private case `before`
  // includes the labelled public volume.
  const auto before = drive->read_flash(0, areaStart);
  const auto after = drive->read_flash(areaEnd, drive->total_sectors() - areaEnd);

  ASSERT_EQ(UFDK_FormatDisk('F', privateArea ? 1 : 0), 1);
  EXPECT_TRUE(drive->read_flash(luns[0].start, kCdromSectors) == disc) << "CD-ROM area changed";
  EXPECT_TRUE(drive->read_flash(0, areaStart) == before) << "flash before the area changed";
  EXPECT_TRUE(drive->read_flash(areaEnd, drive->total_sectors() - areaEnd) == after)
      << "flash after the area changed";
  const uint64_t offset = drive->layout().dataOffset + uint64_t{areaStart} * 512;
  expect_accepted(*tools_, drive->image_path(), offset, FatType::Fat16, "KEPT LABEL", temp_);
}

INSTANTIATE_TEST_SUITE_P(Drives, DataLunBehindCdrom,
                         ::testing::Values(CdromDriveCase{emu::Family::TV7140AB, false},
                                           CdromDriveCase{emu::Family::TV7140AB, true},
                                           CdromDriveCase{emu::Family::TV7122, false},
                                           CdromDriveCase{emu::Family::TV7122, true},
                                           CdromDriveCase{emu::Family::TV7126, false},
                                           CdromDriveCase{emu::Family::TV7126, true}),
                         [](const ::testing::TestParamInfo<CdromDriveCase>& p) {
                           return std::string(emu::family_name(p.param.family)) +
                                  (p.param.privateArea ? "_private" : "_public");
                         });

}  // namespace
}  // namespace ufdk::format
