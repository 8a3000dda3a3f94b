// Partition sizing against virtual drives of every family: the block it lays
// down, what is formatted, what is refused with the block unchanged, and the
// layout the drive serves after the reload.
#include "areas/partition_sizing.h"

#include <gtest/gtest.h>

#include <numeric>

#include "areas/drive_checks.h"
#include "common/process_state.h"
#include "controller/ublock.h"
#include "support/trace_capture.h"
#include "support/virtual_drive_fixture.h"
#include "transport/commands.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace ufdk::areas {
namespace {

using testing::StoredBlock;
using testing::volume_at;

// At 512 bytes a sector this is 32 MB, twice the 0x8000 sectors at which the aligned formatter
// takes over, so a layout that hands nearly the whole flash to one area lands above that
// threshold.
constexpr uint32_t kTotal = 65536;

// Decides where a test looks for the layout: these families keep one record per LUN, the other two
// keep a single LUN's sizes in fields of the sector itself. A family sorted wrongly here would be
// read through the wrong accessors.
bool has_records(emu::Family f) {
  return f != emu::Family::TV7140AA && f != emu::Family::TV7101;
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, so the family names
// have to keep to these.
std::string name_of(const ::testing::TestParamInfo<emu::Family>& p) {
  return std::string(emu::family_name(p.param));
}

const auto kEveryFamily =
    ::testing::Values(emu::Family::TV7140AA, emu::Family::TV7140AB, emu::Family::TV7122,
                      emu::Family::TV7126, emu::Family::TV7101);
const auto kRecordFamilies =
    ::testing::Values(emu::Family::TV7140AB, emu::Family::TV7122, emu::Family::TV7126);

// The drive is attached at E with the family under test. The suites derived from this class reuse
// drive(), but the tests registered under Sizing do not run again for them, because GoogleTest
// registers parameterised tests by suite name.
class Sizing : public testing::VirtualDriveTest, public ::testing::WithParamInterface<emu::Family> {
 protected:
  std::shared_ptr<emu::VirtualDrive> drive(uint32_t total = kTotal, uint32_t cdrom = 0) {
    auto o = options_for(GetParam(), total);
    o.cdromSectors = cdrom;
    return attach('E', o);
  }
};

TEST_P(Sizing, NothingAsideGivesOneDataLunOfTheWholeTotal) {
  auto d = drive();
  ASSERT_TRUE(d);
  // Taken before the call, so that the larger value further down proves the export reloaded the
  // drive and did more than store the block.
  const uint64_t generation = d->attach_generation();
  ASSERT_EQ(UFDK_SettingPartitionSize(0, 0, 0, 'E'), 1);

  const StoredBlock stored(*d);
  const auto s = stored.sector();
  EXPECT_EQ(s.partition_stamp(), 0u);
  EXPECT_EQ(s.partition_layout_tag(), 11);
  if (has_records(GetParam())) {
    EXPECT_EQ(s.lun_count(), 1);
    EXPECT_EQ(stored.record(0).flags(), 0);
    EXPECT_EQ(stored.record(0).start(), 0u);
    EXPECT_EQ(stored.record(0).public_size(), kTotal);
    EXPECT_EQ(stored.record(0).private_size(), 0u);
  } else {
    EXPECT_EQ(s.lun_zero_flags(), 0);
    EXPECT_EQ(s.public_size(), kTotal);
  }
  // Reloaded: one LUN of the whole flash, still at E, formatted and labelled.
  EXPECT_GT(d->attach_generation(), generation);
  ASSERT_EQ(d->luns().size(), 1u);
  EXPECT_EQ(d->luns()[0].publicSectors, kTotal);
  EXPECT_EQ(UFDK_GetHiddenAreaSize('E'), 0u);
  const auto volume = volume_at(*d, 0);
  EXPECT_TRUE(volume.present);
  EXPECT_EQ(volume.label, "NONAME");
  // The export has to close what it opened on its way out. A handle left over would show as a
  // count above 0.
  EXPECT_EQ(d->open_handles(), 0);
}

TEST_P(Sizing, AHiddenAreaInFrontAndSpareSectorsLeftOut) {
  auto d = drive();
  ASSERT_TRUE(d);
  // The arguments are the CD-ROM, spare and hidden sizes in sectors. The data LUN gets what is
  // left: 65536 - 4096 - 100 = 61340.
  ASSERT_EQ(UFDK_SettingPartitionSize(0, 100, 4096, 'E'), 1);
  const StoredBlock stored(*d);
  const auto bytes = std::span(stored.block).subspan(225, 8);
  EXPECT_EQ(std::vector(bytes.begin(), bytes.end()),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0xBC, 0x61, 0x4E}));
  const uint32_t data = kTotal - 4096 - 100;
  if (has_records(GetParam())) {
    EXPECT_EQ(stored.record(0).start(), 4096u);
    EXPECT_EQ(stored.record(0).public_size(), data);
    EXPECT_TRUE(volume_at(*d, 4096).present);
  } else {
    // The hidden area is what the total leaves, spare sectors included.
    EXPECT_EQ(stored.sector().public_size(), data);
  }
  // The CD-ROM size starts at 1, so the 0 expected below can only come from the export having
  // written it.
  uint32_t publicSize = 0, cdromSize = 1, hiddenSize = 0;
  ASSERT_EQ(UFDK_GetPartitionSize(&publicSize, &cdromSize, &hiddenSize, 'E'), 1);
  EXPECT_EQ(publicSize, data);
  EXPECT_EQ(cdromSize, 0u);
  // With records the hidden size is where the first data LUN starts, 4096. Without them it is the
  // total less the LUN, 65536 - 61340 = 4196, which takes in the 100 spare sectors.
  EXPECT_EQ(hiddenSize, has_records(GetParam()) ? 4096u : 4196u);
}

TEST_P(Sizing, APasswordSetPutsTheWholeRestPrivateAndStaysWithIt) {
  auto d = drive();
  ASSERT_TRUE(d);
  // The hidden area (2048 sectors from the factory) keeps its content.
  std::vector<uint8_t> pattern(4 * 512);
  // The unsigned byte counter wraps from 255 to 0, so the 2048 bytes repeat every 256.
  std::iota(pattern.begin(), pattern.end(), uint8_t{3});
  ASSERT_EQ(UFDK_WriteHiddenAreaSectors(pattern.data(), 0, 4, 'E'), 1);
  // The sizing call takes no private size. An existing password is what turns the rest from public
  // to private, so it has to be set before the sizing.
  ASSERT_EQ(UFDK_ChangePassword("", "secret", "hint", 'E'), 1);
  ASSERT_EQ(UFDK_CheckPasswdExist('E'), 1);

  // Asks for the same 2048 hidden sectors the drive already has, so the area neither moves nor
  // shrinks and the pattern must still be there at the end.
  ASSERT_EQ(UFDK_SettingPartitionSize(0, 0, 2048, 'E'), 1);
  const StoredBlock stored(*d);
  const uint32_t rest = kTotal - 2048;
  uint32_t privateStart = 0;
  if (has_records(GetParam())) {
    EXPECT_EQ(stored.record(0).public_size(), 0u);
    EXPECT_EQ(stored.record(0).private_size(), rest);
    // The password belongs to LUN 0, the only data LUN here, so the second record has to stay
    // unset.
    EXPECT_TRUE(stored.sector().password_record(0)->is_set());
    EXPECT_FALSE(stored.sector().password_record(1)->is_set());
    privateStart = stored.record(0).start();
  } else {
    EXPECT_EQ(stored.sector().public_size(), 0u);
    EXPECT_EQ(stored.sector().private_size(), rest);
    EXPECT_TRUE(stored.sector().short_password_set());
    privateStart = *stored.sector().private_start(0);
  }
  // The owner's password and hint, with a new allowance.
  EXPECT_EQ(UFDK_CheckPasswdExist('E'), 1);
  EXPECT_EQ(stored.sector().password_tries_left(0), 5);
  char hint[33] = {};
  ASSERT_EQ(UFDK_GetHints(hint, 32, 'E'), 1);
  EXPECT_STREQ(hint, "hint");
  // The empty password has to fail first. Otherwise the login that follows would not show that the
  // area is still protected.
  EXPECT_EQ(UFDK_LoginPrivateArea('E', ""), 0);
  EXPECT_EQ(UFDK_LoginPrivateArea('E', "secret"), 1);
  EXPECT_EQ(UFDK_LogoutPrivateArea('E'), 1);
  // The private area of 16 MB or more got the aligned formatter.
  const auto volume = volume_at(*d, privateStart);
  EXPECT_TRUE(volume.present);
  // The area has 65536 - 2048 = 63488 sectors, above 0x8000. Sector 63 is where the fixed-geometry
  // writers would have put the partition.
  EXPECT_NE(volume.partitionStart, 63u);
  std::vector<uint8_t> back(pattern.size());
  ASSERT_EQ(UFDK_ReadHiddenAreaSectors(back.data(), 0, 4, 'E'), 1);
  EXPECT_EQ(back, pattern);
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, Sizing, kEveryFamily, name_of);

// Runs for the record families only, since the others refuse any CD-ROM size.
class CdromSizing : public Sizing {};

TEST_P(CdromSizing, TheCdromRecordLiesBehindTheDataLun) {
  constexpr uint32_t kBig = 262144;
  auto d = drive(kBig);
  ASSERT_TRUE(d);
  // The data LUN gets 262144 - 2048 - 65536 = 194560 sectors from 2048 on, so the CD-ROM begins at
  // 196608 and ends exactly at the end of the flash.
  ASSERT_EQ(UFDK_SettingPartitionSize(65536, 0, 2048, 'E'), 1);
  const StoredBlock stored(*d);
  const uint32_t data = kBig - 2048 - 65536;
  EXPECT_EQ(stored.sector().lun_count(), 2);
  // Record 0 describes the CD-ROM although its sectors lie last. The two expected values differ in
  // the 0x80 bit alone, which TV7126 carries in addition.
  EXPECT_EQ(stored.record(0).flags(), GetParam() == emu::Family::TV7126 ? 0x85 : 0x05);
  EXPECT_EQ(stored.record(0).start(), 2048u + data);
  EXPECT_EQ(stored.record(0).public_size(), 65536u);
  EXPECT_EQ(stored.record(0).private_size(), 0u);
  EXPECT_EQ(stored.record(1).flags(), 0);
  EXPECT_EQ(stored.record(1).start(), 2048u);
  EXPECT_EQ(stored.record(1).public_size(), data);
  EXPECT_TRUE(volume_at(*d, 2048).present);  // formatted as LUN 1

  // After the reload the CD-ROM shows at E and the data LUN at F.
  const auto luns = d->luns();
  ASSERT_EQ(luns.size(), 2u);
  EXPECT_TRUE(luns[0].cdrom);
  EXPECT_EQ(luns[1].publicSectors, data);
  EXPECT_EQ(UFDK_RefreshCDROM('F'), 0);
  uint32_t size = 0;
  // The drive is asked through the data LUN's letter, so the answer has to come from the drive's
  // layout and not from the LUN behind the letter.
  ASSERT_EQ(UFDK_GetCDROMPartitionSize(&size, 'F'), 1);
  EXPECT_EQ(size, 65536u);
  uint32_t publicSize = 0, cdromSize = 0, hiddenSize = 0;
  ASSERT_EQ(UFDK_GetPartitionSize(&publicSize, &cdromSize, &hiddenSize, 'F'), 1);
  EXPECT_EQ(publicSize, data);
  EXPECT_EQ(hiddenSize, 2048u);
}

TEST_P(CdromSizing, ARestOfExactlyZeroFormatsNothing) {
  auto d = drive();
  ASSERT_TRUE(d);
  // The first sector behind the hidden area, where formatting a data LUN would write its partition
  // table. It is kept to show that nothing was written there.
  const auto before = d->read_flash(1024, 1);
  // The CD-ROM size is 65536 - 1024 - 24 = 64488. With 24 spare and 1024 hidden sectors the sum is
  // the total exactly, so the layout is accepted with a data size of 0 and declares the CD-ROM
  // alone.
  ASSERT_EQ(UFDK_SettingPartitionSize(kTotal - 1024 - 24, 24, 1024, 'E'), 1);
  const StoredBlock stored(*d);
  EXPECT_EQ(stored.sector().lun_count(), 1);
  EXPECT_TRUE(stored.record(0).cdrom_record());
  EXPECT_EQ(stored.record(1).public_size() + stored.record(1).private_size(), 0u);
  EXPECT_EQ(d->read_flash(1024, 1), before);
}

INSTANTIATE_TEST_SUITE_P(RecordFamilies, CdromSizing, kRecordFamilies, name_of);

class NoCdromFamilies : public Sizing {};

TEST_P(NoCdromFamilies, ACdromIsRefusedWithTheBlockUnchanged) {
  auto d = drive();
  ASSERT_TRUE(d);
  const auto before = d->read_ublock_sector(0);
  const uint64_t generation = d->attach_generation();
  // One sector is already too much: the refusal depends on a CD-ROM being asked for, not on
  // whether it would fit.
  EXPECT_EQ(UFDK_SettingPartitionSize(1, 0, 0, 'E'), 0);
  EXPECT_EQ(d->read_ublock_sector(0), before);
  // An equal generation means no reload either, so the host never sees the drive go away for a
  // refused call.
  EXPECT_EQ(d->attach_generation(), generation);
  EXPECT_EQ(d->open_handles(), 0);
}

// The private start stays; the private size goes to 0, so that no old private
// area outlives the passwords the layout clears.
TEST_P(NoCdromFamilies, NoPrivateAreaKeepsItsStartAndEndsTheOldPrivateArea) {
  auto d = drive();
  ASSERT_TRUE(d);
  {
    // The inner scope ends this handle's life before the export opens the drive for itself.
    auto handle = transport::OpenUsb('E');
    controller::UBlockBuffer block{};
    ASSERT_TRUE(controller::ReadUBlock(handle, block, 0));
    // Plants 0x41 to 0x48 in bytes 69 to 76: four bytes of private start, then four of private
    // size. None of them is 0, so both a cleared start and an uncleared size would show.
    std::iota(block.begin() + 69, block.begin() + 77, uint8_t{0x41});
    ASSERT_TRUE(controller::WriteUBlock(handle, block, 0));
  }
  // Read after the planting, so the comparison below is against the planted start and not the
  // factory one.
  const auto before = d->read_ublock_sector(0);
  ASSERT_EQ(UFDK_SettingPartitionSize(0, 0, 1000, 'E'), 1);
  const auto after = d->read_ublock_sector(0);
  EXPECT_TRUE(std::equal(before.begin() + 69, before.begin() + 73, after.begin() + 69));
  EXPECT_TRUE(
      std::all_of(after.begin() + 73, after.begin() + 77, [](uint8_t b) { return b == 0; }));
}

INSTANTIATE_TEST_SUITE_P(SingleLunFamilies, NoCdromFamilies,
                         ::testing::Values(emu::Family::TV7140AA, emu::Family::TV7101), name_of);

// These tests call LayoutPartitions directly on an open handle, without the export around it. They
// see its error codes, and they reload the drive themselves where they need the new layout served.
class Tv7122Layout : public testing::VirtualDriveTest {
 protected:
  // Each call also replaces the member handle, so the handle belongs to the drive attached last.
  std::shared_ptr<emu::VirtualDrive> drive(char letter = 'E') {
    auto d = attach(letter, options_for(emu::Family::TV7122, kTotal));
    handle = transport::OpenUsb(letter);
    return d;
  }
  transport::DeviceHandle handle;
};

TEST_F(Tv7122Layout, TheFormatThresholdIs0x8000Sectors) {
  // One sector either side of the threshold: 0x7FFF sectors are just under 16 MB, 0x8000 exactly
  // 16 MB. Each size gets a drive of its own under its own letter.
  for (const auto& [letter, area] : {std::pair{'E', 0x7FFFu}, std::pair{'G', 0x8000u}}) {
    auto d = drive(letter);
    ASSERT_TRUE(d);
    // The hidden entry takes up the difference, so the data area ends at the last sector and
    // starts at 32769 for the first size and 32768 for the second.
    const std::vector<PartitionEntry> entries = {{kHiddenEntry, kTotal - area, 0, kPartitionStamp},
                                                 {kDataEntry, area, 0, 0}};
    ASSERT_EQ(LayoutPartitions(handle, entries), 0u);
    const auto volume = volume_at(*d, kTotal - area);
    EXPECT_TRUE(volume.present);
    // The fixed-geometry writers put the partition at 63, the aligned formatter elsewhere.
    EXPECT_EQ(volume.partitionStart == 63, area == 0x7FFF) << area;
  }
}

TEST_F(Tv7122Layout, AHiddenAreaAloneDeclaresNoLun) {
  auto d = drive();
  ASSERT_TRUE(d);
  // The hidden size is kept as the start of the first record, so record 0 has to be filled in even
  // though no LUN is counted.
  const std::vector<PartitionEntry> entries = {{kHiddenEntry, kTotal, 0, kPartitionStamp}};
  ASSERT_EQ(LayoutPartitions(handle, entries), 0u);
  const StoredBlock stored(*d);
  EXPECT_EQ(stored.sector().lun_count(), 0);
  EXPECT_EQ(stored.record(0).start(), kTotal);  // the hidden size stays readable
  EXPECT_EQ(stored.record(0).public_size(), 0u);
}

TEST_F(Tv7122Layout, TwoDataLunsOneAfterTheOtherWithTheirLabels) {
  auto d = drive();
  ASSERT_TRUE(d);
  // The labels are process-wide state that the formatter reads. They are put back to NONAME after
  // the layout because other tests expect that default.
  Lun0Label() = {'F', 'I', 'R', 'S', 'T'};
  Lun1Label() = {'S', 'E', 'C', 'O', 'N', 'D'};
  // The second LUN starts at 30000 + 5000 = 35000. The entry of unknown kind between the two adds
  // nothing, or the start would be 35002.
  const std::vector<PartitionEntry> entries = {{kDataEntry, 30000, 5000, 0},
                                               {9, 1, 1, 0},  // ignored
                                               {kFlaggedDataEntry, 20000, 0, 0}};
  ASSERT_EQ(LayoutPartitions(handle, entries), 0u);
  Lun0Label() = {'N', 'O', 'N', 'A', 'M', 'E'};
  Lun1Label() = {'N', 'O', 'N', 'A', 'M', 'E'};
  const StoredBlock stored(*d);
  EXPECT_EQ(stored.sector().lun_count(), 2);
  EXPECT_EQ(stored.record(1).flags(), 0x80);
  EXPECT_EQ(stored.record(1).start(), 35000u);
  EXPECT_EQ(stored.record(1).public_size(), 20000u);
  EXPECT_EQ(stored.record(2).start(), 0u);  // records not filled stay 0
  EXPECT_EQ(volume_at(*d, 0).label, "FIRST");
  EXPECT_EQ(volume_at(*d, 30000).partitionStart, 63u);  // the private area, below 16 MB
  EXPECT_EQ(volume_at(*d, 35000).label, "SECOND");

  // The stored block takes effect only once the drive reloads it, and the letter F for the second
  // LUN depends on that.
  ASSERT_TRUE(transport::ReloadUBlock(handle));
  ASSERT_EQ(d->luns().size(), 2u);
  EXPECT_EQ(UFDK_GetPartitionSize(nullptr, nullptr, nullptr, 'F'), 0);
  uint32_t publicSize = 0, cdromSize = 0, hiddenSize = 0;
  EXPECT_EQ(UFDK_GetPartitionSize(&publicSize, &cdromSize, &hiddenSize, 'F'), 1);
  EXPECT_EQ(publicSize, 20000u);
}

TEST_F(Tv7122Layout, FailuresAfterTheChecks) {
  auto d = drive();
  ASSERT_TRUE(d);
  const std::vector<PartitionEntry> one = {{kDataEntry, kTotal, 0, 0}};
  const auto before = d->read_ublock_sector(0);
  // The return code tells which step failed. After either of the first two failures the stored
  // block must still be the old one.
  d->fail_nth_command(0xD4, 1);
  EXPECT_EQ(LayoutPartitions(handle, one), 10u);
  d->fail_nth_command(0xD3, 1);
  EXPECT_EQ(LayoutPartitions(handle, one), 24u);
  EXPECT_EQ(d->read_ublock_sector(0), before);
  // The block is stored, then the format's write fails: its code comes back.
  d->cut_power_after_sector_writes(1);
  // One sector write gets through and stores the block, so the new layout stays in place although
  // the call reports a failure. A caller cannot take an error to mean that nothing changed.
  EXPECT_EQ(LayoutPartitions(handle, one), 34u);
  d->clear_faults();
  EXPECT_NE(d->read_ublock_sector(0), before);
}

TEST(SizingExports, AnUnopenedDriveWritesNoOutputBeyondTheZeroes) {
  testing::TraceCapture trace;
  uint32_t a = 7, b = 7, c = 7;
  EXPECT_EQ(UFDK_GetPartitionSize(&a, &b, &c, 'Q'), 0);
  // The three outputs keep their 7s, 21 in sum: this export leaves them alone when the drive does
  // not open. The CD-ROM size export below sets its output to 0 before it fails.
  EXPECT_EQ(a + b + c, 21u);
  EXPECT_TRUE(trace.contains("UFDK_GetPartitionSize: Disk Q: could not be opened\n"));
  EXPECT_EQ(UFDK_GetCDROMPartitionSize(&a, 'Q'), 0);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(UFDK_SettingPartitionSize(0, 0, 0, 'Q'), 0);
}

}  // namespace
}  // namespace ufdk::areas
