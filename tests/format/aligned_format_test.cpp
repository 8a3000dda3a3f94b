// The aligned formatter's image, write and read-back, over an area in memory.
#include "format/aligned_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/byte_order.h"
#include "memory_area.h"
#include "support/trace_capture.h"

namespace ufdk::format {
namespace {

using testing::MemoryArea;
using Sector = MemoryArea::Sector;

// Formats an in-memory area that records its reads and writes, then checks the resulting sectors
// field by field. A good run writes the image from the area's first sector in chunks, then reads
// back the master boot record and the boot record. The area can be told to fail a chosen read or
// write or to corrupt a sector, which shows how the results differ: 33 for no layout or a failed
// read, 34 for a failed write or a mismatch. The helper here turns a byte range into a string,
// zero bytes included, so that it can be compared whole.
std::string text(const Sector& s, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char*>(s.data() + at), n);
}

TEST(AlignedFormat, Fat16WorkedLayoutOnDisk) {
  MemoryArea area;
  ASSERT_EQ(_UFD_DoFormat(area, "DATA", 2, 0, 32768, 8192), 0u);
  // The image ends with the root directory: 8104 + 34 reserved + 2 * 25 FAT sectors + 32 sectors
  // for 512 entries of 32 bytes = 8220.
  EXPECT_EQ(area.writes, MemoryArea::chunked({{0, 8220}}));
  ASSERT_EQ(area.reads.size(), 2u);
  EXPECT_EQ(area.reads[0].sector, 0u);
  EXPECT_EQ(area.reads[1].sector, 8104u);

  const Sector mbr = area.at(0);
  EXPECT_EQ(load_le32(mbr, 440), 0x04030201u);
  EXPECT_EQ(mbr[446], 0x00);
  // h = 8104 on 2 heads × 32 sectors: cylinder 126, head 1, sector 9.
  EXPECT_EQ(mbr[447], 1);
  EXPECT_EQ(mbr[448], 9);
  EXPECT_EQ(mbr[449], 126);
  EXPECT_EQ(mbr[450], 0x04);
  // From P = 24 664: cylinder 385 (bits 8..9 = 1), head 0, sector 25.
  EXPECT_EQ(mbr[451], 0);
  // The sector byte lends its top two bits to the cylinder: 385 is 0x181, so the 1 above the low
  // byte becomes 0x40 here and 0x81 goes into the next byte.
  EXPECT_EQ(mbr[452], 25 | 0x40);
  EXPECT_EQ(mbr[453], 385 & 0xFF);
  EXPECT_EQ(load_le32(mbr, 454), 8104u);
  // Start and length fill the area exactly: 8104 + 24664 = 32768.
  EXPECT_EQ(load_le32(mbr, 458), 24664u);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);

  const Sector boot = area.at(8104);
  // The length is given because the jump holds a zero byte, which would end a plain C string
  // early.
  EXPECT_EQ(text(boot, 0, 3), std::string("\xEB\x00\x90", 3));
  EXPECT_EQ(text(boot, 3, 8), "        ");
  EXPECT_EQ(load_le16(boot, 11), 512);
  EXPECT_EQ(boot[13], 4);
  EXPECT_EQ(load_le16(boot, 14), 34);
  EXPECT_EQ(boot[16], 2);
  EXPECT_EQ(load_le16(boot, 17), 512);
  // 24664 fits in 16 bits, so the sector count sits in the short field and the 32-bit one at 32
  // stays zero.
  EXPECT_EQ(load_le16(boot, 19), 24664);
  EXPECT_EQ(boot[21], 0xF8);
  EXPECT_EQ(load_le16(boot, 22), 25);
  EXPECT_EQ(load_le16(boot, 24), 32);
  EXPECT_EQ(load_le16(boot, 26), 2);
  EXPECT_EQ(load_le32(boot, 28), 8104u);
  EXPECT_EQ(load_le32(boot, 32), 0u);
  EXPECT_EQ(boot[36], 0x80);
  EXPECT_EQ(boot[38], 0x29);
  EXPECT_EQ(load_le32(boot, 39), 0xE0FD1813u);
  EXPECT_EQ(text(boot, 43, 11), "DATA       ");
  EXPECT_EQ(text(boot, 54, 8), "FAT16   ");
  EXPECT_EQ(boot[510], 0x55);
  EXPECT_EQ(boot[511], 0xAA);

  for (uint32_t fat : {8104u + 34, 8104u + 34 + 25}) {
    const Sector s = area.at(fat);
    // FAT16 entries 0 and 1 take four bytes; the zero after them belongs to cluster 2, which is
    // still free.
    EXPECT_EQ(text(s, 0, 5), std::string("\xF8\xFF\xFF\xFF\x00", 5)) << fat;
  }
  const Sector root = area.at(8104 + 34 + 50);
  EXPECT_EQ(text(root, 0, 11), "DATA       ");
  EXPECT_EQ(root[11], 0x08);
  EXPECT_EQ(load_le16(root, 22), 0);
  EXPECT_EQ(load_le16(root, 24), 0x47E1);
  // Nothing else: the gap, the rest of the FATs and of the root are zero.
  EXPECT_EQ(area.written_sectors(),
            (std::vector<uint32_t>{0, 8104, 8104 + 34, 8104 + 34 + 25, 8104 + 34 + 50}));
}

TEST(AlignedFormat, Fat32WorkedLayoutOnDisk) {
  MemoryArea area;
  ASSERT_EQ(_UFD_DoFormat(area, "BIG", 2, 0, 1048576, 8192), 0u);
  // With the 8-sector root cluster these add up to one unit, 6112 + 38 + 2 * 1017 + 8 = 8192, so
  // cluster 3 starts on a unit boundary.
  const uint32_t h = 6112, r = 38, f = 1017;
  EXPECT_EQ(area.writes, MemoryArea::chunked({{0, h + r + 2 * f + 8}}));
  const Sector mbr = area.at(0);
  EXPECT_EQ(mbr[450], 0x0B);
  EXPECT_EQ(load_le32(mbr, 458), 1042464u);

  const Sector boot = area.at(h);
  // The short jump skips 0x58 = 88 bytes past its own two, landing on byte 90, which is checked
  // below.
  EXPECT_EQ(text(boot, 0, 3), "\xEB\x58\x90");
  EXPECT_EQ(text(boot, 3, 8), "MSDOS5.0");
  EXPECT_EQ(boot[13], 8);
  EXPECT_EQ(load_le16(boot, 14), r);
  // FAT32 leaves the 16-bit root entry count, sector count and FAT size at zero; the real sizes
  // stand in the 32-bit fields at 32 and 36.
  EXPECT_EQ(load_le16(boot, 17), 0);
  EXPECT_EQ(load_le16(boot, 19), 0);
  EXPECT_EQ(load_le16(boot, 22), 0);
  EXPECT_EQ(load_le16(boot, 24), 63);
  EXPECT_EQ(load_le16(boot, 26), 32);
  EXPECT_EQ(load_le32(boot, 28), h);
  EXPECT_EQ(load_le32(boot, 32), 1042464u);
  EXPECT_EQ(load_le32(boot, 36), f);
  EXPECT_EQ(load_le32(boot, 44), 2u);
  EXPECT_EQ(load_le16(boot, 48), 1);
  // The backup boot record is 6 sectors in, so the sectors after it repeat at the same distance: 1
  // and 7, 2 and 8.
  EXPECT_EQ(load_le16(boot, 50), 6);
  EXPECT_EQ(boot[64], 0x80);
  EXPECT_EQ(boot[66], 0x29);
  EXPECT_EQ(text(boot, 67, 4), "1234");
  EXPECT_EQ(text(boot, 71, 11), "BIG        ");
  EXPECT_EQ(text(boot, 82, 8), "FAT32   ");
  EXPECT_EQ(boot[90], 0xFC);  // the boot code starts where the jump lands
  EXPECT_EQ(area.at(h + 6), boot);

  for (uint32_t s : {h + 1, h + 7}) {
    const Sector info = area.at(s);
    EXPECT_EQ(text(info, 0, 4), "RRaA");
    EXPECT_EQ(text(info, 484, 4), "rrAa");
    // Nc − 1: every cluster but the root directory's is free.
    EXPECT_EQ(load_le32(info, 488), 130048u);
    // Cluster 2 holds the root directory, so the search for free space starts at 3.
    EXPECT_EQ(load_le32(info, 492), 3u);
    EXPECT_EQ(load_le16(info, 510), 0xAA55);
  }
  for (uint32_t s : {h + 2, h + 8}) {
    Sector expected{};
    expected[510] = 0x55;
    expected[511] = 0xAA;
    EXPECT_EQ(area.at(s), expected);
  }
  // Both FAT copies hold three 4-byte entries: the two reserved ones and the end mark of the root
  // directory's cluster 2. The thirteenth byte shows that cluster 3 is free.
  for (uint32_t fat : {h + r, h + r + f})
    EXPECT_EQ(text(area.at(fat), 0, 13),
              std::string("\xF8\xFF\xFF\x0F\xFF\xFF\xFF\x0F\xFF\xFF\xFF\x0F\x00", 13));
  EXPECT_EQ(text(area.at(h + r + 2 * f), 0, 12), "BIG        \x08");
}

TEST(AlignedFormat, PartitionTypeFollowsTheAreaLength) {
  struct Row {
    uint32_t t;
    uint8_t type;
  };
  // The type turns on the whole area, not the partition: at 65536 sectors the partition is shorter
  // than that, since it starts after the master boot record, yet the type is already 0x06.
  for (const Row& row : {Row{65535, 0x04}, Row{65536, 0x06}, Row{1048576, 0x0B}}) {
    MemoryArea area;
    ASSERT_EQ(_UFD_DoFormat(area, "", 2, 0, row.t, 8192), 0u);
    EXPECT_EQ(area.at(0)[450], row.type) << row.t;
  }
}

TEST(AlignedFormat, LabelsCutPaddedAndEmpty) {
  struct Row {
    const char* label;
    const char* bootField;
    const char* entryName;
  };
  // A label is padded with spaces or cut to 11 bytes. An empty one still puts NO NAME in the boot
  // record but leaves the root directory without a label entry, hence the zero bytes.
  for (const Row& row : {Row{"DATA", "DATA       ", "DATA       "},
                         Row{"ABCDEFGHIJKLMN", "ABCDEFGHIJK", "ABCDEFGHIJK"},
                         Row{"", "NO NAME    ", "\0\0\0\0\0\0\0\0\0\0\0"}}) {
    SCOPED_TRACE(row.label);
    MemoryArea area;
    ASSERT_EQ(_UFD_DoFormat(area, row.label, 2, 0, 32768, 8192), 0u);
    EXPECT_EQ(text(area.at(8104), 43, 11), row.bootField);
    // Sector 8188 is the root directory, 8104 + 34 + 2 * 25. The explicit 11 keeps the zero bytes
    // of the empty row in the comparison.
    EXPECT_EQ(text(area.at(8188), 0, 11), std::string(row.entryName, 11));
  }
}

TEST(AlignedFormat, AreaFromAnOffsetSector) {
  MemoryArea area;
  ASSERT_EQ(_UFD_DoFormat(area, "X", 2, 1000, 32768, 8192), 0u);
  EXPECT_EQ(area.writes[0].sector, 1000u);
  EXPECT_EQ(area.reads[0].sector, 1000u);
  // The layout is counted from the area's start, so the boot record moves along with it, from 8104
  // to 9104.
  EXPECT_EQ(area.reads[1].sector, 1000u + 8104);
  EXPECT_EQ(area.at(1000)[510], 0x55);
  EXPECT_EQ(area.at(1000 + 8104)[38], 0x29);
}

TEST(AlignedFormat, BelowSixteenMegabytesNothingIsWritten) {
  MemoryArea area;
  // 32767 / 2048 rounds down to 15 megabytes, a class without a cluster size, so the call ends
  // before its first write.
  EXPECT_EQ(_UFD_DoFormat(area, "X", 2, 0, 32767, 8192), 33u);
  EXPECT_TRUE(area.writes.empty());
}

TEST(AlignedFormat, WriteAndReadBackFailures) {
  testing::TraceCapture trace;
  {
    MemoryArea area;
    area.failWrite = 1;
    EXPECT_EQ(_UFD_DoFormat(area, "X", 2, 0, 32768, 8192), 34u);
    // A failed write ends the call before either read-back.
    EXPECT_TRUE(area.reads.empty());
  }
  {
    MemoryArea area;
    area.failRead = 1;
    EXPECT_EQ(_UFD_DoFormat(area, "X", 2, 7, 32768, 8192), 33u);
    // The message names the sector that failed, here the area's start at 7.
    EXPECT_TRUE(trace.contains("_UFD_DoFormat: _UFD_USBReadPublicData, 7:31\n"));
  }
  // The trace object outlives the blocks, so it is emptied to let the next one prove that a failed
  // second read logs nothing.
  trace.clear();
  {
    MemoryArea area;
    area.failRead = 2;
    EXPECT_EQ(_UFD_DoFormat(area, "X", 2, 0, 32768, 8192), 33u);
    EXPECT_TRUE(trace.lines().empty());
  }
  {
    MemoryArea area;
    area.corruptSector = 0;
    EXPECT_EQ(_UFD_DoFormat(area, "X", 2, 0, 32768, 8192), 34u);
  }
  {
    MemoryArea area;
    area.corruptSector = 8104;
    EXPECT_EQ(_UFD_DoFormat(area, "X", 2, 0, 32768, 8192), 34u);
    // The first sector matched, so the mismatch was found only at the second read.
    EXPECT_EQ(area.reads.size(), 2u);
  }
}

TEST(AlignedFormat, LargestAreasTakeTheLastGeometryRow) {
  const auto layout = plan_aligned_layout(0xFFFFFFFFu, 8192);
  ASSERT_TRUE(layout);
  const auto mbr = aligned_master_boot_record(*layout);
  const auto boot = aligned_boot_record(*layout, "");
  EXPECT_EQ(load_le16(boot, 24), 63);
  EXPECT_EQ(load_le16(boot, 26), 128);
  EXPECT_EQ(boot[13], 64);
  // The partition length of an area this large must still fit the 32-bit field unchanged.
  EXPECT_EQ(load_le32(mbr, 458), layout->partitionSectors);
}

}  // namespace
}  // namespace ufdk::format
