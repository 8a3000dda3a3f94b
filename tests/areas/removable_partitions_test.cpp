// The removable-drive partitions against virtual drives: the division laid
// down, passwords and allowances where the data LUNs sit, the merge of two
// data LUNs, the labels, and the refusals that leave the drive alone.
#include "areas/removable_partitions.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>

#include "areas/drive_checks.h"
#include "common/process_state.h"
#include "controller/status.h"
#include "protection/retry_limit.h"
#include "support/private_area.h"
#include "support/virtual_drive_fixture.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace ufdk::areas {
namespace {

using testing::partition;
using testing::StoredBlock;
using testing::volume_at;

// The hidden sectors lie at the front of the drive, so the data area starts at sector 2048 and the
// expected starts below are offsets from it.
constexpr uint32_t kHidden = 2048;
constexpr uint32_t kMillion = 1000000;

std::string label_text(const VolumeLabelBuffer& label) {
  return std::string(label.data(), strnlen(label.data(), label.size()));
}

// One whole answer of UFDK_GetRemovableDrivePartitions, compared in one go. Each total includes
// its private part: 600000 with 100000 private is stored as 500000 public sectors.
struct Division {
  uint32_t lun0 = 0, lun0Private = 0, lun1 = 0, lun1Private = 0;
  bool operator==(const Division&) const = default;
};

Division division_at(char letter) {
  // The 9s make an output that the call leaves unwritten show up as a wrong value; a 0 would pass
  // for an empty LUN.
  Division d{9, 9, 9, 9};
  EXPECT_EQ(
      UFDK_GetRemovableDrivePartitions(&d.lun0, &d.lun0Private, &d.lun1, &d.lun1Private, letter),
      1);
  return d;
}

uint8_t tries_left(char letter, uint8_t lun) {
  // The handle is a local and goes out of scope with the helper; the first test counts on that
  // when it expects no open handles.
  auto handle = transport::OpenUsb(letter);
  // A marker that no test expects, since 0 is a real answer for a LUN without a password.
  uint8_t count = 0xEE;
  EXPECT_EQ(protection::ReadPasswordTriesLeft(handle, lun, count), 0u);
  return count;
}

bool password_set(char letter, uint8_t lun) {
  auto handle = transport::OpenUsb(letter);
  return controller::IsPasswordSet(handle, lun);
}

class Removable : public testing::VirtualDriveTest {
 protected:
  void SetUp() override {
    // The labels belong to the thread and outlive a test, so each test starts from NONAME. That
    // also lets a test tell that a refused call left them alone.
    Lun0Label() = {'N', 'O', 'N', 'A', 'M', 'E'};
    Lun1Label() = {'N', 'O', 'N', 'A', 'M', 'E'};
  }
  // The image is exactly the hidden, data and CD-ROM sectors together, so the data count is the
  // total a division has to add up to. With a CD-ROM, E is the CD-ROM's letter and the data LUNs
  // start at F.
  std::shared_ptr<emu::VirtualDrive> drive(emu::Family family, uint32_t data, uint32_t cdrom = 0) {
    auto o = options_for(family, kHidden + data + cdrom);
    o.hiddenSectors = kHidden;
    o.cdromSectors = cdrom;
    return attach('E', o);
  }
};

TEST_F(Removable, AMillionSectorsSplitIntoTwoLuns) {
  auto d = drive(emu::Family::TV7122, kMillion);
  ASSERT_TRUE(d);
  const auto first = partition(600000, 100000, "secret0", "the first", "FIRST");
  const auto second = partition(400000, 0, "unused", "none", "SECOND");
  ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'E'), 1);

  const StoredBlock stored(*d);
  EXPECT_EQ(stored.record(0).start(), kHidden);
  EXPECT_EQ(stored.record(0).public_size(), 500000u);
  EXPECT_EQ(stored.record(0).private_size(), 100000u);
  // LUN 1 follows the whole of LUN 0, private part included: 2048 + 600000 = sector 602048.
  EXPECT_EQ(stored.record(1).start(), kHidden + 600000);
  EXPECT_EQ(stored.record(1).public_size(), 400000u);
  EXPECT_EQ(stored.record(1).private_size(), 0u);
  EXPECT_EQ(volume_at(*d, kHidden).label, "FIRST");
  // The private part follows the public one, at 2048 + 500000 = 502048, and holds a volume of its
  // own with the same label.
  EXPECT_EQ(volume_at(*d, kHidden + 500000).label, "FIRST");
  EXPECT_EQ(volume_at(*d, kHidden + 600000).label, "SECOND");
  EXPECT_EQ(label_text(Lun0Label()), "FIRST");
  EXPECT_EQ(label_text(Lun1Label()), "SECOND");

  // Reloaded: two LUNs at E and F; only LUN 0 has a password and an allowance.
  ASSERT_EQ(d->luns().size(), 2u);
  EXPECT_EQ(division_at('E'), (Division{600000, 100000, 400000, 0}));
  EXPECT_TRUE(password_set('E', 0));
  // The second request did carry a password, but its private size is 0, so none is set and the
  // tries left read 0.
  EXPECT_FALSE(password_set('E', 1));
  EXPECT_EQ(tries_left('E', 0), 5);
  EXPECT_EQ(tries_left('E', 1), 0);
  EXPECT_EQ(UFDK_CheckPassword("secret0", 'E'), 1);
  EXPECT_EQ(d->open_handles(), 0);
}

TEST_F(Removable, RequestsThatDoNotFitAreRefusedWithNothingWritten) {
  auto d = drive(emu::Family::TV7122, kMillion);
  ASSERT_TRUE(d);
  const auto block = d->read_ublock_sector(0);
  const uint64_t generation = d->attach_generation();
  struct Case {
    UFDK_RemovablePartition first, second;
  };
  // In turn: 900000 sectors asked for out of 1000000, one private sector more than the LUN has,
  // and a private sector in a LUN of 0. In the last, 4294967295 + 1000001 is 2^32 + 1000000, which
  // 32 bits cut to exactly the drive's size.
  for (const Case& c : {
           Case{partition(600000, 100000, "", "", "A"), partition(300000, 0, "", "", "B")},
           Case{partition(600000, 600001, "", "", "A"), partition(400000, 0, "", "", "B")},
           Case{partition(1000000, 0, "", "", "A"), partition(0, 1, "", "", "B")},
           // Totals that only add up when the sum wraps around.
           Case{partition(0xFFFFFFFF, 0, "", "", "A"), partition(kMillion + 1, 0, "", "", "B")},
       }) {
    EXPECT_EQ(UFDK_SetRemovableDrivePartitions(&c.first, &c.second, 'E'), 0);
    EXPECT_EQ(d->read_ublock_sector(0), block);
  }
  EXPECT_EQ(d->attach_generation(), generation);
  EXPECT_EQ(label_text(Lun0Label()), "NONAME");
  EXPECT_EQ(UFDK_SetRemovableDrivePartitions(nullptr, nullptr, 'E'), 0);
}

TEST_F(Removable, OneDataLunWhenTheSecondIsEmpty) {
  for (const auto family : {emu::Family::TV7122, emu::Family::TV7140AA, emu::Family::TV7101}) {
    SCOPED_TRACE(std::string(emu::family_name(family)));
    auto d = drive(family, 100000);
    ASSERT_TRUE(d);
    const auto first = partition(100000, 40000, "pw", "hint", "ONLY");
    const auto second = partition(0, 0, "", "", "LABEL12CHARS");
    ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'E'), 1);
    // LUN 1's label is taken over even though that LUN gets no sectors.
    EXPECT_EQ(label_text(Lun1Label()), "LABEL12CHAR");  // the first 11 characters
    ASSERT_EQ(d->luns().size(), 1u);
    const Division division = division_at('E');
    EXPECT_EQ(division.lun0, 100000u);
    EXPECT_EQ(division.lun0Private, 40000u);
    EXPECT_EQ(division.lun1 + division.lun1Private, 0u);
    EXPECT_TRUE(password_set('E', 0));
    // The next family attaches at E with the same E.img, so the letter, the references and the
    // file all have to go first, in this order.
    UFDK_DetachDrive('E');
    attached_.clear();
    d.reset();  // an open image cannot be removed on Windows
    std::filesystem::remove(temp_.file("E.img"));
  }
}

TEST_F(Removable, TwoDataLunsAreMergedFirst) {
  auto d = drive(emu::Family::TV7122, 100000);
  ASSERT_TRUE(d);
  auto first = partition(60000, 0, "", "", "ONE");
  auto second = partition(40000, 0, "", "", "TWO");
  ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'E'), 1);
  ASSERT_EQ(d->luns().size(), 2u);

  // The merge writes the block first; the layout's own write then fails, so
  // the drive keeps the merged LUN. A 12-character label is not used for it.
  Lun0Label() = {'P', 'R', 'E', 'V', 'I', 'O', 'U', 'S'};
  first = partition(50000, 10000, "", "", "TWELVECHARSX");
  second = partition(50000, 0, "", "", "TWO");
  // The earlier division left two data LUNs, so this call writes the block twice: the first 0xD3
  // passes and the second fails.
  d->fail_nth_command(0xD3, 2);
  EXPECT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'E'), 0);
  const StoredBlock stored(*d);
  EXPECT_EQ(stored.record(0).start(), kHidden);
  // The 60000 and 40000 sectors are one LUN of 100000 again, with no private part although the
  // failed request asked for 10000.
  EXPECT_EQ(stored.record(0).public_size(), 100000u);
  EXPECT_EQ(stored.record(0).private_size(), 0u);
  const auto merged = volume_at(*d, kHidden);
  EXPECT_TRUE(merged.present);
  // The merged volume took its label from Lun0Label as it stood before the call. The failed layout
  // still replaced Lun0Label afterwards, with the first 11 characters of the request.
  EXPECT_EQ(merged.label, "PREVIOUS");
  EXPECT_EQ(label_text(Lun0Label()), "TWELVECHARS");
  // The sizes went to controller memory too (TV7122 addresses of LUN 0).
  EXPECT_EQ(load_be32(d->read_memory(0x10E, 4), 0), 100000u);
}

TEST_F(Removable, AMergeOnALunThatCannotBeToldTouchesNothing) {
  auto d = drive(emu::Family::TV7122, 100000);
  ASSERT_TRUE(d);
  const auto block = d->read_ublock_sector(0);
  // These 42 bytes include address 0x10E, where the test above finds LUN 0's size after a merge,
  // so the comparison covers controller memory as well as the block.
  const auto refresh = d->read_memory(0x109, 3 * 14);
  d->fail_nth_command(0xD8, 1, 0x02);  // the LUN status GetActiveLun asks for
  EXPECT_FALSE(_ResetRemovableDrivePartitions('E', "X"));
  EXPECT_EQ(d->read_ublock_sector(0), block);
  EXPECT_EQ(d->read_memory(0x109, 3 * 14), refresh);
}

TEST_F(Removable, BehindACdromInRecord0PasswordsGoToLunIndexes1And2) {
  auto d = drive(emu::Family::TV7122, 100000, 65536);
  ASSERT_TRUE(d);
  ASSERT_TRUE(controller::IsCDROMDrive('E'));
  const auto first = partition(60000, 20000, "pw-one", "one", "ONE");
  const auto second = partition(40000, 10000, "pw-two", "two", "TWO");
  ASSERT_EQ(UFDK_SetRemovableDrivePartitions(&first, &second, 'F'), 1);

  const StoredBlock stored(*d);
  EXPECT_TRUE(stored.record(0).cdrom_record());
  // The CD-ROM sits behind the data, at 2048 + 100000 = 102048, though its record comes first. The
  // data LUNs keep their order from sector 2048 in records 1 and 2.
  EXPECT_EQ(stored.record(0).start(), kHidden + 100000);
  EXPECT_EQ(stored.record(1).start(), kHidden);
  EXPECT_EQ(stored.record(2).start(), kHidden + 60000);
  ASSERT_EQ(d->luns().size(), 3u);
  // The answer counts data LUNs, not records: LUN index 1 comes back as lun0 and index 2 as lun1.
  EXPECT_EQ(division_at('F'), (Division{60000, 20000, 40000, 10000}));
  for (const uint8_t lun : {uint8_t{1}, uint8_t{2}}) {
    EXPECT_TRUE(password_set('F', lun));
    EXPECT_EQ(tries_left('F', lun), 5);
  }
  EXPECT_EQ(UFDK_CheckPassword("pw-one", 'F'), 1);
  EXPECT_EQ(UFDK_CheckPassword("pw-two", 'G'), 1);
  // The CD-ROM letter cannot take part in a merge.
  EXPECT_FALSE(_ResetRemovableDrivePartitions('E', "X"));
}

TEST_F(Removable, ARecord1CdromReportsNothingForLun1) {
  auto d = drive(emu::Family::TV7122, 100000);
  ASSERT_TRUE(d);
  // Lays down by hand a second record of 10000 sectors at 2048 + 90000. Record 0 is not edited, so
  // its 100000 sectors must still be reported in full.
  ASSERT_TRUE(testing::edit_ublock('E', 0, [](const controller::UBlockSector& s) {
    s.set_lun_count(2);
    s.lun_record(1)->set_flags(0x05);
    s.lun_record(1)->set_start(kHidden + 90000);
    s.lun_record(1)->set_public_size(10000);
  }));
  EXPECT_EQ(division_at('E'), (Division{100000, 0, 0, 0}));
  // Ones, so that the sum below shows the failing call clearing all four outputs.
  uint32_t a = 1, b = 1, c = 1, e = 1;
  EXPECT_EQ(UFDK_GetRemovableDrivePartitions(&a, &b, &c, &e, 'Q'), 0);
  EXPECT_EQ(a + b + c + e, 0u);
}

// The labels a division gives are the calling thread's: two drives divided
// at the same time each get the label asked for.
TEST_F(Removable, TwoThreadsDividingTwoDrivesKeepTheirOwnLabels) {
  constexpr uint32_t kData = 8192;
  auto e = drive(emu::Family::TV7122, kData);
  // The second drive is built here because the fixture's helper attaches at E.
  auto o = options_for(emu::Family::TV7122, kHidden + kData);
  o.hiddenSectors = kHidden;
  auto g = attach('G', o);
  ASSERT_TRUE(e && g);
  // One counter for each thread, read only after both joins, so no locking is needed.
  std::array<int, 2> wrong{};
  auto divide = [&](char letter, const char* label, const emu::VirtualDrive& d, int& misses) {
    const auto first = partition(kData, 0, "", "", label);
    const auto none = partition(0, 0, "", "", "");
    // A label crossing over from the other thread would show only in some interleavings, hence the
    // many rounds.
    for (int round = 0; round < 40; ++round) {
      if (UFDK_SetRemovableDrivePartitions(&first, &none, letter) != 1 ||
          volume_at(d, kHidden).label != label)
        ++misses;
    }
  };
  // std::thread copies its arguments; cref and ref pass the drive and the counter themselves.
  std::thread one(divide, 'E', "EAST", std::cref(*e), std::ref(wrong[0]));
  std::thread two(divide, 'G', "WEST", std::cref(*g), std::ref(wrong[1]));
  one.join();
  two.join();
  EXPECT_EQ(wrong, (std::array<int, 2>{0, 0}));
}

}  // namespace
}  // namespace ufdk::areas
