// Flash faults of the image: a flash that wraps (fake capacity) and bad cells.
#include "drive_fixture.h"

namespace ufdk::emu::test {
namespace {

// Counts in sectors of 512 bytes: slice(data, 6, 2) is bytes 3072 up to 4096. The range must lie
// within the buffer.
Bytes slice(const Bytes& b, size_t firstSector, size_t sectors) {
  return Bytes(b.begin() + static_cast<ptrdiff_t>(firstSector * 512),
               b.begin() + static_cast<ptrdiff_t>((firstSector + sectors) * 512));
}

TEST_F(DriveTest, WrappedFlashAliasesSectorsFromTheWrapOn) {
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  ImageFaults f;
  // Addresses are taken modulo this value, so 10005 reaches cell 5.
  f.wrapAt = 10000;
  ASSERT_TRUE(d->set_image_faults(f));

  const Bytes data = pattern(2, 3);
  ASSERT_TRUE(out(*d, vendor_write(10005, 2), data));
  EXPECT_EQ(d->read_flash(5, 2), data) << "a write to N+k lands on k";
  // read_flash looks at the cells themselves without the wrap, so the cells at 10005 are still
  // empty.
  EXPECT_EQ(d->read_flash(10005, 2), Bytes(1024, 0));
  EXPECT_EQ(in(*d, vendor_read(10005, 2), 1024), data);
  EXPECT_EQ(in(*d, vendor_read(5, 2), 1024), data) << "a read of N+k reads k";

  // One transfer across the wrap: its tail lands on the first sectors.
  const Bytes across = pattern(4, 9);
  // Sectors 9998 and 9999 stay in place; 10000 and 10001 land on 0 and 1.
  ASSERT_TRUE(out(*d, vendor_write(9998, 4), across));
  EXPECT_EQ(d->read_flash(9998, 2), slice(across, 0, 2));
  EXPECT_EQ(d->read_flash(0, 2), slice(across, 2, 2));
  EXPECT_EQ(in(*d, vendor_read(19998, 4), 2048), across) << "every lap reads the same cells";
}

TEST_F(DriveTest, BadSectorsFailReadsAndLoseWrites) {
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  ImageFaults f;
  // Both ends belong to the range, so four cells are bad.
  f.badSectors = ImageFaults::SectorRange{20000, 20003};
  ASSERT_TRUE(d->set_image_faults(f));

  const Bytes data = pattern(8, 5);
  // The transfer covers 19998 to 20005. Its sectors 2 to 5 fall on the bad cells, yet the command
  // reports success.
  EXPECT_TRUE(out(*d, vendor_write(19998, 8), data)) << "the drive does not tell";
  EXPECT_EQ(d->read_flash(19998, 2), slice(data, 0, 2));
  EXPECT_EQ(d->read_flash(20000, 4), Bytes(4 * 512, 0)) << "what went to the bad cells is lost";
  EXPECT_EQ(d->read_flash(20004, 2), slice(data, 6, 2));

  // The first bad cell, the last one, and a transfer from 19990 to 20005 that only partly meets
  // them: one bad cell fails the whole read.
  for (const auto& [lba, count] : {std::pair{20000u, 1}, {20003u, 1}, {19990u, 16}}) {
    Bytes buffer(size_t(count) * 512);
    const CommandResult r =
        d->execute(0, vendor_read(lba, uint8_t(count)), DataDirection::In, buffer);
    EXPECT_FALSE(r.ok) << lba;
    EXPECT_EQ(r.error, 23u) << "a medium error";
  }
  EXPECT_EQ(in(*d, vendor_read(19998, 2), 1024), slice(data, 0, 2)) << "the cells around read";
  EXPECT_EQ(in(*d, vendor_read(20004, 2), 1024), slice(data, 6, 2));
}

// Bad cells are cells: with a wrap, an address that lands on them fails too.
TEST_F(DriveTest, BadSectorsNameTheCellsAWrappedAddressReaches) {
  auto d = make(options(Family::TV7122));
  ASSERT_TRUE(d);
  ImageFaults f;
  f.wrapAt = 30000;
  f.badSectors = ImageFaults::SectorRange{100, 100};
  ASSERT_TRUE(d->set_image_faults(f));
  // 30100 wraps to cell 100, the only bad one; its neighbour 30101 wraps to 101 and reads.
  EXPECT_FALSE(in(*d, vendor_read(30100, 1), 512));
  EXPECT_TRUE(in(*d, vendor_read(30101, 1), 512));
}

TEST_F(DriveTest, FlashFaultsAreKeptInTheImageBesideTheOthersUntilCleared) {
  {
    // The drive is released at the end of the block, so the next open has to take the faults from
    // the image.
    auto d = make(options(Family::TV7126));
    ASSERT_TRUE(d);
    ImageFaults f;
    f.wrapAt = 4096;
    f.badSectors = ImageFaults::SectorRange{7, 9};
    f.failure = ImageFaults::Failure{0xCA, 5};
    ASSERT_TRUE(d->set_image_faults(f));
  }
  std::string error;
  {
    auto d = VirtualDrive::open(image(), &error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->image_faults().wrapAt, 4096u);
    EXPECT_EQ(d->image_faults().badSectors, (ImageFaults::SectorRange{7, 9}));
    // 4104 wraps to cell 8, inside 7 to 9. The read fails only if the wrap and the bad cells were
    // both restored.
    EXPECT_FALSE(in(*d, vendor_read(4096 + 8, 1), 512)) << "in effect at once in a new process";
    // Takes the failure count from 5 to 4 and so makes the drive write its faults back.
    ASSERT_TRUE(in(*d, cdb({0xCA}), 512));
    EXPECT_EQ(d->image_faults().failure, (ImageFaults::Failure{0xCA, 4}))
        << "a count written back keeps the flash faults";
    EXPECT_EQ(d->image_faults().wrapAt, 4096u);
    d->clear_faults();
  }
  auto d = VirtualDrive::open(image(), &error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->image_faults(), ImageFaults{});
  // With the wrap and the bad cells gone, the address that failed before reads again.
  EXPECT_TRUE(in(*d, vendor_read(4096 + 8, 1), 512));
}

}  // namespace
}  // namespace ufdk::emu::test
