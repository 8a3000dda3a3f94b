// The USB 1 path: the configuration block in raw flash pages, found through
// the block numbers and geometry in controller memory.
#include "drive_fixture.h"

namespace ufdk::emu::test {
namespace {

// Exercises the raw page commands of an emulated USB 1 drive, once per listed family. The tests
// take block numbers and geometry from controller memory, turn them into absolute sector or page
// numbers, and compare what flash returns with the drive's own view of its configuration sector.
// Programming needs the page select first, and a written page takes no further write until its
// block is erased. A reload then carries the block into controller memory, where the last test
// looks for the changed value.
struct RawCase {
  Family family;
  uint8_t unit;
  uint16_t usb1At;
  uint16_t vidAt;
};

class RawFlashTest : public DriveTest, public ::testing::WithParamInterface<RawCase> {
 protected:
  std::shared_ptr<VirtualDrive> usb1_drive() {
    CreateOptions o = options(GetParam().family);
    o.usb1 = true;
    return make(o);
  }
  // Geometry as the library derives it from memory 0x7000 and 0x01C4.
  struct Geometry {
    uint32_t u0, alternate, sectorsPerBlock, sectorsPerPage, pagesPerBlock;
  };
  // The page shift is the sum of four bytes and byte 24 is the pages-per-block shift. A sum of 2
  // with a byte 24 of 6 gives 4 sectors a page, 64 pages and 1 << 8 = 256 sectors a block. The two
  // block numbers are big-endian words.
  static Geometry geometry(VirtualDrive& d) {
    const Bytes g = d.read_memory(0x7000, 32);
    const uint32_t pageShift = g[18] + g[19] + g[20] + g[21];
    return {memory_be16(d, 0x01C4), memory_be16(d, 0x01C6), 1u << (pageShift + g[24]),
            1u << pageShift, 1u << g[24]};
  }
  // The page select of the main sector (index >> 2 with 4 sectors a page),
  // which every page program needs.
  static void select_main_sector(VirtualDrive& d) {
    const auto value = static_cast<uint8_t>(GetParam().unit >> 2);
    // ASSERT_TRUE needs a void function and leaves only this helper, so a failed select is
    // recorded while the calling test runs on.
    ASSERT_TRUE(none(d, write_memory(0x705F, value)));
    ASSERT_TRUE(none(d, write_memory(0x705B, value)));
  }
  // Takes a page number, not a sector. Byte 2 of the header reads 0xFF while the page is erased.
  static uint8_t header_state(VirtualDrive& d, uint32_t page) {
    return in(d, read_header(page), 512)->at(2);
  }
};

TEST_P(RawFlashTest, FactoryBlockIsPageZeroOfTheConfigurationBlock) {
  const RawCase& c = GetParam();
  auto d = usb1_drive();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->read_memory(c.usb1At, 1)[0] & 0x10, 0x10);
  const Geometry g = geometry(*d);
  EXPECT_EQ(g.sectorsPerPage, 4u);
  EXPECT_EQ(g.pagesPerBlock, 64u);
  EXPECT_NE(g.u0, g.alternate);

  const auto page0 = in(*d, read_abs(g.u0 * g.sectorsPerBlock, 4), 2048);
  ASSERT_TRUE(page0);
  // The remainder picks the 512-byte sector inside the page: unit 16 gives bytes 0 to 511, unit 1
  // gives bytes 512 to 1023.
  const Bytes block(page0->begin() + (c.unit % 4) * 512, page0->begin() + (c.unit % 4 + 1) * 512);
  EXPECT_EQ(block, d->read_ublock_sector(0));
  EXPECT_EQ(ufdk::load_le16(block, 2), 0x1234);

  // Header reads count in pages and read_abs counts in sectors, so the block's first sector is
  // divided down: u0 * 256 / 4.
  const uint32_t firstPage = g.u0 * g.sectorsPerBlock / g.sectorsPerPage;
  EXPECT_NE(header_state(*d, firstPage), 0xFF);
  EXPECT_EQ(header_state(*d, firstPage + 1), 0xFF);
  EXPECT_EQ(in(*d, read_abs(g.u0 * g.sectorsPerBlock + 4, 1), 512), Bytes(512, 0xFF));
  EXPECT_FALSE(in(*d, read_ublock(c.unit), 512)) << "no page commands on USB 1";
  EXPECT_FALSE(out(*d, write_ublock(c.unit), Bytes(512)));
}

TEST_P(RawFlashTest, PagesAreWrittenOnceUntilTheirBlockIsErased) {
  auto d = usb1_drive();
  ASSERT_TRUE(d);
  const Geometry g = geometry(*d);
  const uint32_t base = g.u0 * g.sectorsPerBlock;
  // This must run before select_main_sector, since the same write to page 1 succeeds once the
  // select is in place.
  EXPECT_FALSE(out(*d, write_abs(base + 4, 4), pattern(4, 2))) << "no page select";
  select_main_sector(*d);
  EXPECT_FALSE(out(*d, write_abs(base, 4), pattern(4, 1))) << "page 0 holds the factory block";
  ASSERT_TRUE(out(*d, write_abs(base + 4, 4), pattern(4, 2)));
  EXPECT_EQ(in(*d, read_abs(base + 4, 4), 2048), pattern(4, 2));
  // A single sector inside the page just written is refused as well: the write-once rule holds for
  // part of a page.
  EXPECT_FALSE(out(*d, write_abs(base + 5, 1), pattern(1, 3)));

  // The erase takes a block number, while the reads and writes around it take sectors.
  ASSERT_TRUE(none(*d, erase_abs(static_cast<uint16_t>(g.u0))));
  const uint32_t firstPage = base / g.sectorsPerPage;
  EXPECT_EQ(header_state(*d, firstPage), 0xFF);
  EXPECT_EQ(header_state(*d, firstPage + 1), 0xFF);
  EXPECT_EQ(in(*d, read_abs(base + 4, 4), 2048), Bytes(2048, 0xFF));
  EXPECT_TRUE(d->read_ublock_sector(0).empty()) << "no copy of the block left";
  // With the block erased there is no configuration left to load, so the reload has to fail.
  EXPECT_FALSE(none(*d, reload()));
  EXPECT_TRUE(out(*d, write_abs(base, 4), pattern(4, 1)));
  EXPECT_FALSE(none(*d, erase_abs(0xFFFF)));
  EXPECT_FALSE(in(*d, read_header(0xFFFFFF), 512));
}

// The library's next-page write and block change, done by hand: a reload
// takes the last written page of the block named at 0x01C4.
TEST_P(RawFlashTest, ReloadTakesTheCurrentPage) {
  const RawCase& c = GetParam();
  auto d = usb1_drive();
  ASSERT_TRUE(d);
  const Geometry g = geometry(*d);
  const uint32_t base = g.u0 * g.sectorsPerBlock;
  // The whole page is copied and only one field changed, because the write below covers all four
  // sectors.
  Bytes page = *in(*d, read_abs(base, 4), 2048);
  const size_t at = (c.unit % 4) * 512;
  ufdk::store_le16(page, at + 2, 0x4321);
  select_main_sector(*d);
  ASSERT_TRUE(out(*d, write_abs(base + 4, 4), page));
  // The flash view changes as soon as page 1 is written, but controller memory follows only after
  // the reload.
  EXPECT_EQ(ufdk::load_le16(d->read_ublock_sector(0), 2), 0x4321);
  ASSERT_TRUE(none(*d, reload()));
  EXPECT_EQ(memory_be16(*d, c.vidAt), 0x4321);

  ufdk::store_le16(page, at + 2, 0x9876);
  ASSERT_TRUE(out(*d, write_abs(g.alternate * g.sectorsPerBlock, 4), page));
  // The two block numbers are swapped one byte at a time, high byte first to match the big-endian
  // reads. The old block is erased afterwards, so 0x9876 can only come from the alternate block.
  ASSERT_TRUE(none(*d, write_memory(0x01C4, static_cast<uint8_t>(g.alternate >> 8))));
  ASSERT_TRUE(none(*d, write_memory(0x01C5, static_cast<uint8_t>(g.alternate))));
  ASSERT_TRUE(none(*d, write_memory(0x01C6, static_cast<uint8_t>(g.u0 >> 8))));
  ASSERT_TRUE(none(*d, write_memory(0x01C7, static_cast<uint8_t>(g.u0))));
  ASSERT_TRUE(none(*d, erase_abs(static_cast<uint16_t>(g.u0))));
  ASSERT_TRUE(none(*d, reload()));
  EXPECT_EQ(memory_be16(*d, c.vidAt), 0x9876);
}

// Unit 16 gives page select 4 and sector 0 of the page; unit 1 gives select 0 and sector 1, so
// both placements are covered.
INSTANTIATE_TEST_SUITE_P(Families, RawFlashTest,
                         ::testing::Values(RawCase{Family::TV7140AA, 16, 0x400E, 0x016E},
                                           RawCase{Family::TV7122, 1, 0x400E, 0x0094},
                                           RawCase{Family::TV7126, 1, 0x800E, 0x009A}),
                         [](const auto& param) {
                           return std::string(family_name(param.param.family));
                         });

}  // namespace
}  // namespace ufdk::emu::test
