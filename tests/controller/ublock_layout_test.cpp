// Every field of sector 0 and sector 2 sits where the block layout puts it.
#include "controller/ublock_layout.h"

#include <gtest/gtest.h>

#include "support/fake_controller.h"

namespace ufdk::controller {
namespace {

// The span is compared by its address within the block and by its length, so a case checks where a
// field lies and not what it holds.
struct FieldCase {
  const char* name;
  std::span<uint8_t> field;
  size_t offset;
  size_t width;
};

TEST(UBlockLayout, FixedFieldsSitAtTheirOffsets) {
  UBlockBuffer block{};
  const UBlockSector s(block, testing::kFwTv7122);
  const uint8_t* base = block.data();
  // Some fields overlap: product string B starts at 14 like the revision string, and the short
  // password shares 43 with the product string. Writing one changes the other, so code has to use
  // the fields that belong to the drive's family.
  const FieldCase cases[] = {
      {"VendorString", s.vendor_string(), 6, 8},
      {"RevisionString", s.revision_string(), 14, 4},
      {"ProductStringB", s.product_string_b(), 14, 16},
      {"SerialNumber", s.serial_number(), 18, 25},
      {"SerialNumberB", s.serial_number_b(), 34, 25},
      {"ProductString", s.product_string(), 43, 16},
      {"ShortPassword", s.short_password(), 43, 8},
      {"ShortHint", s.short_hint(), 51, 8},
      {"ProductStringA", s.product_string_a(), 77, 16},
      {"Password 0", s.password_record(0)->password(), 129, 16},
      {"Hint 0", s.password_record(0)->hint(), 145, 32},
      {"Password 1", s.password_record(1)->password(), 177, 16},
      {"Hint 1", s.password_record(1)->hint(), 193, 32},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<size_t>(c.field.data() - base), c.offset) << c.name;
    EXPECT_EQ(c.field.size(), c.width) << c.name;
  }
  // A password record takes 16 + 32 = 48 bytes, so record 1 at 177 ends at 225, where the
  // partition stamp begins. There is no room for a third.
  EXPECT_FALSE(s.password_record(2));
}

TEST(UBlockLayout, NumbersAreBigEndianAndTheUsbIdsLittleEndian) {
  UBlockBuffer block{};
  const UBlockSector s(block, testing::kFwTv7101);
  s.set_vendor_id(0x1381);
  s.set_product_id(0x0123);
  s.set_public_size(0x01020304);
  s.set_private_start(0x05060708);
  s.set_private_size(0x090A0B0C);
  s.set_lun_zero_flags(0x80);
  ASSERT_TRUE(s.set_password_tries_left(2, 7));
  // LUN 2 is the last with a tries counter. A higher number is reported as false instead of
  // writing past the counters.
  EXPECT_FALSE(s.set_password_tries_left(3, 7));
  s.set_partition_layout_tag(11);
  s.set_write_protect_byte(1);
  s.set_partition_stamp(0x1122334455667788);
  // The bytes of each multi-byte value differ, so checking its first and last byte reveals the
  // order: vendor 0x1381 is stored as 81 13, while public size 0x01020304 runs from 01 at byte 60
  // to 04 at byte 63.
  const std::pair<size_t, uint8_t> expected[] = {{2, 0x81},  {3, 0x13},  {4, 0x23},   {5, 0x01},
                                                 {59, 0x80}, {60, 0x01}, {63, 0x04},  {69, 0x05},
                                                 {72, 0x08}, {73, 0x09}, {76, 0x0C},  {117, 7},
                                                 {120, 11},  {121, 1},   {225, 0x11}, {232, 0x88}};
  for (const auto& [offset, value] : expected) EXPECT_EQ(block[offset], value) << offset;
  EXPECT_EQ(s.private_start(1), load_be32(block, 82));  // 13 bytes further on per LUN
  EXPECT_FALSE(s.private_start(3));

  // Byte 233 directly follows the 8-byte stamp at 225. The three bytes are set first so that the
  // clearing has something to remove, and the OR is 0 only if all of them were cleared.
  block[233] = 1;
  block[256] = block[263] = 1;
  s.clear_partition_reserved();
  EXPECT_EQ(block[233] | block[256] | block[263], 0);
}

TEST(UBlockLayout, LunTableByFamily) {
  struct Case {
    uint32_t fw;
    // An empty value means that the family has no LUN table, and then every record lookup has to
    // come back empty.
    std::optional<size_t> table;
  };
  for (const Case c : {Case{testing::kFwTv7122, 60}, Case{testing::kFwTv7126, 60},
                       Case{testing::kFwTv7140ab, 64}, Case{testing::kFwTv7140aa, std::nullopt},
                       Case{testing::kFwTv7101, std::nullopt}, Case{0x12340000, std::nullopt}}) {
    UBlockBuffer block{};
    const UBlockSector s(block, c.fw);
    EXPECT_EQ(s.has_lun_table(), c.table.has_value());
    EXPECT_FALSE(s.lun_record(3));
    if (!c.table) {
      EXPECT_FALSE(s.lun_record(0));
      continue;
    }
    for (uint8_t i = 0; i < 3; ++i) {
      const auto record = s.lun_record(i);
      ASSERT_TRUE(record);
      record->set_flags(0x85);
      record->set_start(0x0A0B0C0D);
      record->set_public_size(1);
      record->set_private_size(2);
      // A record is 13 bytes: flags at 0, then three big-endian numbers at 1, 5 and 9. Record 2 of
      // TV7140AB thus starts at 64 + 26 = 90.
      const size_t at = *c.table + 13u * i;
      EXPECT_EQ(block[at], 0x85);
      EXPECT_EQ(load_be32(block, at + 1), 0x0A0B0C0Du);
      EXPECT_EQ(load_be32(block, at + 5), 1u);
      EXPECT_EQ(load_be32(block, at + 9), 2u);
    }
  }
}

// The two CD-ROM tests differ in strictness: 0x01 alone already counts as flagged, but it takes
// 0x05 to count as a CD-ROM record. Changing the protection touches bit 7 only.
TEST(UBlockLayout, CdromTestsAndWriteProtectBit) {
  UBlockBuffer block{};
  const UBlockSector s(block, testing::kFwTv7122);
  const auto r = *s.lun_record(0);
  r.set_flags(0x01);
  EXPECT_TRUE(r.cdrom_flagged());
  EXPECT_FALSE(r.cdrom_record());
  r.set_flags(0x05);
  EXPECT_TRUE(r.cdrom_record());
  r.set_write_protected(true);
  EXPECT_EQ(r.flags(), 0x85);
  r.set_write_protected(false);
  EXPECT_EQ(r.flags(), 0x05);
}

TEST(UBlockLayout, PasswordRecordOfEachLun) {
  struct Case {
    uint32_t fw;
    uint8_t flags0, flags1;
    // An empty entry means that the LUN has no password record.
    std::array<std::optional<uint8_t>, 3> record;  // for LUN 0, 1, 2
  };
  const Case cases[] = {
      // Record 0 the CD-ROM: LUN 0 and LUN 1 use record 0, LUN 2 record 1.
      {testing::kFwTv7126, 0x05, 0, {0, 0, 1}},
      {testing::kFwTv7122, 0x01, 0, {0, 0, 1}},
      // No CD-ROM: record i, and there is no third record.
      {testing::kFwTv7122, 0, 0, {0, 1, std::nullopt}},
      // LUN 1 itself the CD-ROM.
      {testing::kFwTv7126, 0, 0x04, {0, 0, std::nullopt}},
      // TV7140AB: record i whatever the flags.
      {testing::kFwTv7140ab, 0x05, 0, {0, 1, std::nullopt}},
      {testing::kFwTv7140aa, 0, 0, {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    UBlockBuffer block{};
    const UBlockSector s(block, c.fw);
    // Without a LUN table the record lookup returns an empty optional, which must not be
    // dereferenced.
    if (s.has_lun_table()) {
      s.lun_record(0)->set_flags(c.flags0);
      s.lun_record(1)->set_flags(c.flags1);
    }
    for (uint8_t lun = 0; lun < 3; ++lun)
      EXPECT_EQ(s.password_record_index(lun), c.record[lun])
          << std::hex << c.fw << " flags " << int(c.flags0) << " lun " << int(lun);
    EXPECT_FALSE(s.password_record_index(0xFF));
  }
}

TEST(UBlockLayout, DataLunRecordsSkipTheCdromRecord) {
  UBlockBuffer block{};
  const UBlockSector s(block, testing::kFwTv7122);
  s.lun_record(0)->set_flags(0x05);
  // The table starts at 60. With record 0 skipped, data LUN 0 is record 1 at 60 + 13 = 73 and data
  // LUN 1 is record 2 at 86, which leaves nothing for a third.
  EXPECT_EQ(s.data_lun_record(0)->bytes().data(), block.data() + 73);
  EXPECT_EQ(s.data_lun_record(1)->bytes().data(), block.data() + 86);
  EXPECT_FALSE(s.data_lun_record(2));
  s.lun_record(0)->set_flags(0x01);  // one bit only: not the CD-ROM record here
  EXPECT_EQ(s.data_lun_record(0)->bytes().data(), block.data() + 60);
}

// The same bytes serve different families differently, so the serial number and product string are
// looked up by firmware version. An unknown version gets no serial number field.
TEST(UBlockLayout, FamilyFieldsAndTexts) {
  UBlockBuffer block{};
  EXPECT_EQ(UBlockSector(block, testing::kFwTv7140ab).family_serial_number()->data(),
            block.data() + 34);
  EXPECT_EQ(UBlockSector(block, testing::kFwTv7101).family_serial_number()->data(),
            block.data() + 18);
  EXPECT_FALSE(UBlockSector(block, 0x12340000).family_serial_number());
  EXPECT_EQ(UBlockSector(block, testing::kFwTv7140aa).family_product_string()->data(),
            block.data() + 77);
  EXPECT_EQ(UBlockSector(block, testing::kFwTv7140ab).family_product_string()->data(),
            block.data() + 14);

  const UBlockSector s(block, testing::kFwTv7122);
  // The text is one character shorter than the four-byte field, and the pad character fills the
  // rest, giving 1.20.
  store_text(s.revision_string(), "1.2", UBlockSector::kRevisionPad);
  EXPECT_EQ(std::string(block.begin() + 14, block.begin() + 18), "1.20");
  // The vendor field is 8 bytes at 6 to 13, so the text is cut after eight characters. Byte 14
  // already belongs to the revision stored above.
  store_text(s.vendor_string(), "TOOLONGVENDOR");
  EXPECT_EQ(load_text(s.vendor_string()), "TOOLONGV");
  EXPECT_EQ(block[14], '1');  // cut to the field, the next field untouched
}

TEST(KeySectorLayout, MarkerAndRecords) {
  UBlockBuffer block{};
  const KeySector k(block);
  EXPECT_FALSE(k.marked());
  k.set_marked(true);
  EXPECT_EQ(block[0], 0x05);
  EXPECT_EQ(block[1], 0xFA);
  EXPECT_TRUE(k.marked());
  // Record 0 begins at byte 3. In record 1 the two wrapped keys lie 16 bytes apart at 83 and 99,
  // then comes the 32-byte hint at 115, and the password check follows at 147.
  const auto r1 = *k.key_record(1);
  EXPECT_EQ(r1.wrapped_key_a().data(), block.data() + 83);
  EXPECT_EQ(r1.wrapped_key_b().data(), block.data() + 99);
  EXPECT_EQ(r1.key_hint().data(), block.data() + 115);
  EXPECT_EQ(r1.key_hint().size(), 32u);
  EXPECT_EQ(r1.password_check().data(), block.data() + 147);
  EXPECT_FALSE(k.key_record(3));
}

TEST(UBlockLayout, MutableViewsPassAsConstViews) {
  UBlockBuffer block{};
  const UBlockSector s(block, testing::kFwTv7122);
  s.lun_record(1)->set_start(77);
  const ConstUBlockSector c = s;
  const ConstLunRecord r = *s.lun_record(1);
  // The key sector view is a temporary that is gone after this statement. The record stays usable
  // because it points into the block, which outlives it.
  const ConstKeyRecord k = *KeySector(block).key_record(0);
  // The const view was made after the write and reads the same bytes, so both kinds of view share
  // one block.
  EXPECT_EQ(c.lun_record(1)->start(), 77u);
  EXPECT_EQ(r.start(), 77u);
  EXPECT_EQ(k.bytes().data(), block.data() + 3);
}

}  // namespace
}  // namespace ufdk::controller
