// Area addresses per family, the data commands they reach, the private-area
// cipher's stored form, and the hidden-sector requests of the exports.
#include "controller/area_access.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <numeric>
#include <random>

#include "common/process_state.h"
#include "controller/hidden_sectors.h"
#include "support/fake_controller.h"
#include "support/trace_capture.h"

namespace ufdk::controller {
namespace {

using testing::FakeController;
using Status = AreaAddress::Status;

// A block with LunTable/LunTableB records and the TV7140AA/TV7101 sizes set.
UBlockBuffer sample_block(uint32_t fw) {
  // The block starts zeroed, so a field not set below, such as the private size of a LUN record,
  // reads as 0. UBlockSector is a view that writes through into block.
  UBlockBuffer block{};
  const UBlockSector s(block, fw);
  if (s.has_lun_table()) {
    // Record i starts at 1000, 2000, 3000 and has a public size of 100, 200, 300. The values
    // differ per LUN, so an address taken from the wrong record gives a different sum. LUN 1's
    // private area, for example, begins at 2000 + 200 = 2200.
    for (uint8_t i = 0; i < 3; ++i) {
      s.lun_record(i)->set_start(1000u * (i + 1));
      s.lun_record(i)->set_public_size(100u * (i + 1));
    }
  } else {
    // PrivateStart equals the public size, so the areas lie end to end: public from 0, private
    // from 7000, hidden from 7000 + 3000 = 10000.
    s.set_public_size(7000);
    s.set_private_size(3000);
    s.set_private_start(7000);
  }
  return block;
}

// One row of the address table: the inputs of area_lba and the address expected for sector 5 of
// the area. privateShown matters only where a family moves its private area while that area is the
// one on show.
struct LbaCase {
  uint32_t fw;
  Area area;
  uint8_t lun;
  bool privateShown;
  uint32_t lba;  // of area sector 5
};

TEST(AreaLba, FollowsEachFamilysTable) {
  // Each expected value is written as the sector, 5, plus the starts and sizes from sample_block,
  // so a row shows which fields the address is built from. Rows that differ only in privateShown
  // pin down whether showing the private area moves it: on chip AA it goes from 7005 to 5, on
  // TV7126 it stays at 5.
  const LbaCase cases[] = {
      // chip AA: hidden behind the LUN, private behind the public while it is shown.
      {testing::kFwTv7140aa, Area::Hidden, 0, false, 5 + 7000 + 3000},
      {testing::kFwTv7140aa, Area::Public, 0, false, 5},
      {testing::kFwTv7140aa, Area::Private, 0, false, 5 + 7000},
      {testing::kFwTv7140aa, Area::Private, 0, true, 5},
      // chip AB and TV7122: records; private behind the LUN's public area.
      {testing::kFwTv7140ab, Area::Hidden, 0, false, 5},
      {testing::kFwTv7140ab, Area::Public, 1, false, 5 + 2000},
      {testing::kFwTv7140ab, Area::Private, 1, false, 5 + 2000 + 200},
      {testing::kFwTv7122, Area::Hidden, 0, false, 5},
      {testing::kFwTv7122, Area::Public, 0, false, 5 + 1000},
      {testing::kFwTv7122, Area::Public, 1, false, 5 + 2000},
      {testing::kFwTv7122, Area::Private, 2, true, 5 + 3000 + 300},
      // TV7126: the private area of any LUN at start.
      {testing::kFwTv7126, Area::Hidden, 0, false, 5},
      {testing::kFwTv7126, Area::Public, 2, false, 5 + 3000},
      {testing::kFwTv7126, Area::Private, 0, false, 5},
      {testing::kFwTv7126, Area::Private, 2, true, 5},
      // TV7101: as chip AA, but the private area always behind PrivateStart.
      {testing::kFwTv7101, Area::Hidden, 0, false, 5 + 7000 + 3000},
      {testing::kFwTv7101, Area::Public, 0, false, 5},
      {testing::kFwTv7101, Area::Private, 0, true, 5 + 7000},
  };
  for (const auto& c : cases) {
    const UBlockBuffer block = sample_block(c.fw);
    const auto address = area_lba(c.area, ConstUBlockSector(block, c.fw), 5, c.lun, c.privateShown);
    EXPECT_EQ(address.status, Status::Ok);
    EXPECT_EQ(address.lba, c.lba) << std::hex << c.fw << " area " << int(c.area) << " lun "
                                  << int(c.lun);
  }
}

// The block is all zeros here, so a refusal has to come from the firmware word or the LUN number
// and not from what the block holds. Records exist for LUNs 0 to 2, which makes 3 the first number
// past them. The TV7101 also refuses a LUN of 0xFF, although its sizes do not come from LUN
// records.
TEST(AreaLba, RefusesUnknownControllersAndLunsWithoutRecords) {
  UBlockBuffer block{};
  // A TV7140AA word that does not report the chip (high word 0x1603) is no listed kind.
  for (uint32_t fw : {0x12340000u, 0x00000801u})
    EXPECT_EQ(area_lba(Area::Hidden, ConstUBlockSector(block, fw), 0, 0, false).status,
              Status::InvalidFirmware);
  EXPECT_EQ(
      area_lba(Area::Public, ConstUBlockSector(block, testing::kFwTv7122), 0, 3, false).status,
      Status::InvalidLun);
  EXPECT_EQ(
      area_lba(Area::Private, ConstUBlockSector(block, testing::kFwTv7101), 0, 0xFF, false).status,
      Status::InvalidLun);
}

TEST(AreaLba, SumsWrapAsUnsigned32Bit) {
  UBlockBuffer block = sample_block(testing::kFwTv7122);
  // Record 0 starts at 1000, and 0xFFFFFFFF + 1000 taken modulo 2^32 is 999. The address wraps
  // without an error status, so area_lba is no bounds check; hidden_request_fits does that for the
  // hidden-sector calls.
  const auto a =
      area_lba(Area::Public, ConstUBlockSector(block, testing::kFwTv7122), 0xFFFFFFFF, 0, false);
  EXPECT_EQ(a.lba, 999u);
}

// A fake drive whose configuration block is sample_block, so the addresses in the tests below
// follow from the same starts and sizes as the table above. The base is built first, which is why
// block() can be filled in the constructor body.
struct Drive : testing::FamilyDrive {
  explicit Drive(uint32_t fw) : FamilyDrive(fw) {
    const UBlockBuffer sample = sample_block(fw);
    std::copy(sample.begin(), sample.end(), block().begin());
  }
};

// Bytes from a generator with a fixed seed: the same seed repeats the same data on each run, and
// tests that compare old with new contents pass different seeds.
std::vector<uint8_t> pattern(size_t sectors, uint8_t seed) {
  std::vector<uint8_t> bytes(sectors * 512);
  std::mt19937 rng(seed);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

TEST(AreaData, OperationsReachTheTableAddressWithTheFamilysCommands) {
  Drive aa(testing::kFwTv7140aa);
  // Chip AA is taken to show the area whose size matches the visible capacity. 7000 is the public
  // size, so private sector 4 goes to 4 + 7000 = 7004 and hidden sector 4 to 4 + 7000 + 3000 =
  // 10004. With 3000, the private size, private sector 4 is at address 4.
  aa.fake.visibleCapacity = 7000;  // public shown
  std::vector<uint8_t> buffer(512);
  ASSERT_TRUE(USBReadPrivateData(aa.handle, buffer, 4, 1, 0));
  ASSERT_TRUE(_UFD_ReadHiddenData(aa.handle, buffer, 4, 1));
  const auto reads = aa.fake.requests(0x28);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(load_be32(reads[0].cdb, 2), 7004u);
  EXPECT_EQ(load_be32(reads[1].cdb, 2), 10004u);
  aa.fake.visibleCapacity = 3000;  // private shown
  ASSERT_TRUE(USBWritePrivateData(aa.handle, buffer, 4, 1, 0));
  EXPECT_EQ(load_be32(aa.fake.requests(0x2A).back().cdb, 2), 4u);

  Drive tv7122(testing::kFwTv7122);
  // The last argument is the LUN. LUN 1's record starts at 2000, so sector 9 goes out as 2009.
  // This family uses 0xD8 with 0x08 to write and 0x07 to read, where chip AA uses 0x2A and 0x28.
  ASSERT_TRUE(USBWritePublicData(tv7122.handle, buffer, 9, 1, 1));
  ASSERT_TRUE(USBReadPublicData(tv7122.handle, buffer, 9, 1, 1));
  EXPECT_EQ(load_be32(tv7122.fake.requests(0xD8, 0x08).back().cdb, 2), 2009u);
  EXPECT_EQ(load_be32(tv7122.fake.requests(0xD8, 0x07).back().cdb, 2), 2009u);

  // The hidden-area write needs the block only where the hidden area lies behind the LUN.
  tv7122.fake.script->clear();
  // On the TV7122 the hidden area begins at sector 0, so no 0xD4 block read is sent. The TV7101
  // needs the sizes from the block first: 3 + 7000 + 3000 = 10003.
  ASSERT_TRUE(USBWriteHiddenData(tv7122.handle, buffer, 3, 1));
  EXPECT_TRUE(tv7122.fake.requests(0xD4).empty());
  Drive tv7101(testing::kFwTv7101);
  ASSERT_TRUE(USBWriteHiddenData(tv7101.handle, buffer, 3, 1));
  EXPECT_EQ(tv7101.fake.requests(0xD4).size(), 1u);
  EXPECT_EQ(load_be32(tv7101.fake.requests(0xD8, 0x08).back().cdb, 2), 10003u);
}

TEST(AreaData, FailuresPassTheOperationsLines) {
  testing::TraceCapture trace;
  std::vector<uint8_t> buffer(512);
  // The firmware word is process state and not part of the handle, so it is set by hand to match
  // the bare fake controller, which is used here without the Drive wrapper.
  FWVersion() = 0x12340000;
  FakeController unknown(0x12340000);
  auto handle = unknown.handle();
  EXPECT_FALSE(USBWriteHiddenData(handle, buffer, 0, 1));
  EXPECT_FALSE(USBReadPublicData(handle, buffer, 0, 1, 0));
  EXPECT_TRUE(trace.contains("USBWriteHiddenData: Invalid Firmware\n"));
  EXPECT_TRUE(trace.contains("USBReadPublicData: Invalid firmware\n"));
  EXPECT_TRUE(unknown.requests(0xD8, 0x07).empty());

  Drive d(testing::kFwTv7122);
  // Requests are numbered from 1 over everything recorded so far, so size() + 3 is the third
  // request of the coming call. The first two must succeed for the failure to land on the data
  // transfer and give the Read Data line.
  d.fake.script->fail_request(d.fake.script->requests().size() + 3, 5);  // IsUSB1, 0xD4, data
  EXPECT_FALSE(_UFD_ReadHiddenData(d.handle, buffer, 0, 1));
  EXPECT_TRUE(trace.contains("_UFD_ReadHiddenData: Read Data fail\n"));
}

// OpenSSL's AES-256-ECB of the pair-swapped data, pair-swapped back.
std::vector<uint8_t> reference_stored_form(std::span<const uint8_t> plain,
                                           std::span<const uint8_t, 32> key) {
  // Exchanges the two bytes of each 16-bit pair. It is its own inverse, so the same step serves
  // before and after the cipher. The bound k + 1 < size() leaves the last byte of an odd-sized
  // buffer alone.
  auto swap_pairs = [](std::vector<uint8_t>& b) {
    for (size_t k = 0; k + 1 < b.size(); k += 2) std::swap(b[k], b[k + 1]);
  };
  // The 16 spare bytes give EVP_EncryptUpdate the room it may ask for beyond the input length; the
  // resize to n drops them again.
  std::vector<uint8_t> in(plain.begin(), plain.end()), out(plain.size() + 16);
  swap_pairs(in);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
  // With padding off and whole sectors as input, EVP_EncryptUpdate puts out all the blocks and no
  // final call is needed. Input must be a multiple of 16 bytes, or its tail would be missing from
  // the result.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n));
  swap_pairs(out);
  return out;
}

// A TV7122 with its cipher switched on: the byte at 0x0064 is the switch, and the 32 key bytes lie
// at 0x8010, here 0xA0 to 0xBF. Tests compare what the fake stores with reference_stored_form, an
// independent computation, because a round trip alone would also pass if both directions were
// wrong in the same way.
class CipherEngine : public ::testing::Test {
 protected:
  CipherEngine() {
    d.fake.memory[0x0064] = 0x10;
    for (uint16_t k = 0; k < 32; ++k) d.fake.memory[0x8010 + k] = static_cast<uint8_t>(0xA0 + k);
  }
  // Takes the key from the fake's memory, so the reference uses the same bytes that the code under
  // test reads from the controller.
  std::array<uint8_t, 32> key() const {
    std::array<uint8_t, 32> k{};
    std::copy_n(d.fake.memory.begin() + 0x8010, 32, k.begin());
    return k;
  }
  // Reads the sectors straight from the fake's storage, past the library, so nothing is deciphered
  // on the way.
  std::vector<uint8_t> stored(uint32_t lba, uint32_t count) {
    std::vector<uint8_t> out;
    for (uint32_t s = 0; s < count; ++s)
      out.insert(out.end(), d.fake.data[lba + s].begin(), d.fake.data[lba + s].end());
    return out;
  }
  Drive d{testing::kFwTv7122};
};

TEST_F(CipherEngine, RoundTripAndStoredForm) {
  const auto plain = pattern(3, 1);
  auto buffer = plain;
  ASSERT_TRUE(USBWritePrivateData(d.handle, buffer, 2, 3, 1));
  EXPECT_EQ(buffer, plain);  // the caller's data as it was
  // LUN 1's private area: start 2000 + public 200.
  EXPECT_EQ(stored(2202, 3), reference_stored_form(plain, key()));
  std::vector<uint8_t> back(plain.size());
  ASSERT_TRUE(USBReadPrivateData(d.handle, back, 2, 3, 1));
  EXPECT_EQ(back, plain);
}

// A write longer than one request is enciphered request by request: the
// requests are those of a plain write, the stored form that of the whole, and
// a failure in the second request leaves the first one written.
TEST_F(CipherEngine, LongWritesSendThePlainRequestsAndStoreTheWholeForm) {
  const auto plain = pattern(300, 5);
  auto buffer = plain;
  d.fake.script->clear();
  ASSERT_TRUE(USBWritePrivateData(d.handle, buffer, 0, 300, 0));
  EXPECT_EQ(buffer, plain);
  EXPECT_EQ(stored(1100, 300), reference_stored_form(plain, key()));
  const auto writes = d.fake.requests(0xD8, 0x08);
  ASSERT_EQ(writes.size(), 3u);
  // LUN 0's private area begins at 1000 + 100 = 1100. 300 sectors go out as 128 + 128 + 44, each
  // request starting where the last one ended: 1100, 1228, 1356.
  const std::pair<uint32_t, uint32_t> expected[] = {{1100, 128}, {1228, 128}, {1356, 44}};
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(load_be32(writes[i].cdb, 2), expected[i].first) << i;
    EXPECT_EQ(writes[i].cdb[8], expected[i].second) << i;
  }

  // The same call again, its second write request failing (1-based, overall).
  const auto& all = d.fake.script->requests();
  // The position in the recorded list plus one gives the number fail_request expects. It counts
  // all requests of the call, not just the writes. It has to be worked out before the clear below
  // empties the list that all refers to, after which numbering starts again.
  const size_t secondWrite =
      std::find_if(all.begin(), all.end(),
                   [](const auto& r) { return r.cdb[8] == 128 && load_be32(r.cdb, 2) == 1228; }) -
      all.begin() + 1;
  const auto before = stored(1100, 300);
  // Another seed, so the new data differs from what is stored and the comparisons below can tell a
  // written sector from an untouched one.
  const auto second = pattern(300, 6);
  buffer = second;
  testing::TraceCapture trace;
  d.fake.script->clear();
  d.fake.script->fail_request(secondWrite, 31);
  EXPECT_FALSE(USBWritePrivateData(d.handle, buffer, 0, 300, 0));
  EXPECT_EQ(buffer, second);
  const auto now = stored(1100, 300);
  const auto whole = reference_stored_form(second, key());
  // 128 sectors of 512 bytes, 65536 bytes in all. Up to there the storage must hold the new form,
  // from there on the old one. ECB enciphers each 16-byte block by itself, so the start of the
  // whole form is also the form of the first request alone.
  const auto firstRequest = static_cast<ptrdiff_t>(128 * 512);
  EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + firstRequest, now.begin()));
  EXPECT_TRUE(std::equal(before.begin() + firstRequest, before.end(), now.begin() + firstRequest));
  EXPECT_TRUE(trace.contains("USBWritePrivateData: Write data fail\n"));
}

TEST_F(CipherEngine, OffOrAnotherFamilyStoresPlainData) {
  // Both conditions are needed for the cipher: the switch byte and the family. The TV7126 below
  // has the byte set and still stores plain data, at sector 0 where its private area begins.
  d.fake.memory[0x0064] = 0;
  const auto plain = pattern(1, 2);
  ASSERT_TRUE(USBWritePrivateData(d.handle, plain, 0, 1, 0));
  EXPECT_EQ(stored(1100, 1), plain);

  Drive tv7126(testing::kFwTv7126);
  tv7126.fake.memory[0x0064] = 0x10;
  ASSERT_TRUE(USBWritePrivateData(tv7126.handle, plain, 0, 1, 0));
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), tv7126.fake.data[0].begin()));
}

TEST_F(CipherEngine, FailedWriteLeavesTheCallersBufferIntact) {
  const auto plain = pattern(2, 3);
  auto buffer = plain;
  testing::TraceCapture trace;
  // The write itself is refused, so this covers the error path: the caller must get plain data
  // back there too, never the enciphered form.
  d.fake.fail(0xD8, 0x08);
  EXPECT_FALSE(USBWritePrivateData(d.handle, buffer, 0, 2, 0));
  EXPECT_EQ(buffer, plain);
  EXPECT_TRUE(trace.contains("USBWritePrivateData: Write data fail\n"));
}

TEST_F(CipherEngine, KeyReadFailureSendsNothingAndReadKeepsTheStoredForm) {
  const auto plain = pattern(1, 4);
  ASSERT_TRUE(USBWritePrivateData(d.handle, plain, 0, 1, 0));
  const auto storedForm = stored(1100, 1);
  // The key bytes start at 0x8010, but the read that fetches them is the one at 0x8000. A read has
  // its data before it needs the key, so it returns false with the stored form in the buffer. A
  // write needs the key first and so sends no data.
  d.fake.unreadableMemory.insert(0x8000);

  std::vector<uint8_t> back(512);
  EXPECT_FALSE(USBReadPrivateData(d.handle, back, 0, 1, 0));
  EXPECT_EQ(back, storedForm);

  d.fake.script->clear();
  EXPECT_FALSE(USBWritePrivateData(d.handle, plain, 0, 1, 0));
  EXPECT_TRUE(d.fake.requests(0xD8, 0x08).empty());
}

// Hidden area of 100 sectors on a TV7122 (record 0's start).
class HiddenSectors : public ::testing::Test {
 protected:
  // Overwrites the 1000 from sample_block. Record 0's start is the end of the hidden area, so
  // valid sectors are 0 to 99.
  HiddenSectors() { UBlockSector(d.fake.main_sector(1), d.fake.fw).lun_record(0)->set_start(100); }
  Drive d{testing::kFwTv7122};
  std::vector<uint8_t> buffer = std::vector<uint8_t>(2 * 512);
};

TEST_F(HiddenSectors, BoundsWithoutWrapAround) {
  struct Case {
    uint32_t start, count;
    bool accepted;
  };
  // An empty request may stand at the end, 100, but not past it. The last row and {1, 0xFFFFFFFF}
  // would wrap to 1 and 0 if start and count were added in 32 bits, and would then seem to fit.
  const Case cases[] = {
      {99, 1, true},           {100, 1, false},         {100, 0, true},
      {0, 100, true},          {0, 101, false},         {98, 2, true},
      {99, 2, false},          {0x80000000u, 1, false}, {0x80000000u, 0, false},
      {1, 0xFFFFFFFFu, false}, {0xFFFFFFFFu, 2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hidden_request_fits(100, c.start, c.count), c.accepted) << c.start << "+" << c.count;
  }
  // With no hidden area even an empty request at sector 0 is refused, unlike the empty request at
  // the end of a real one.
  for (const auto& c : {Case{0, 0, false}, Case{0, 1, false}})
    EXPECT_EQ(hidden_request_fits(0, c.start, c.count), c.accepted);
}

TEST_F(HiddenSectors, RefusedRequestsSendNothingToTheData) {
  testing::TraceCapture trace;
  EXPECT_FALSE(ReadHiddenAreaSectors(d.handle, buffer, 100, 1));
  EXPECT_FALSE(WriteHiddenAreaSectors(d.handle, buffer, 0x80000001u, 1));
  EXPECT_TRUE(d.fake.requests(0xD8, 0x07).empty());
  EXPECT_TRUE(d.fake.requests(0xD8, 0x08).empty());
  EXPECT_TRUE(d.fake.protectCommands.empty());
  EXPECT_TRUE(trace.contains(
      "UFDK_ReadHiddenAreaSectors: the value out of bound of capacity or StartSector\n"));

  EXPECT_TRUE(ReadHiddenAreaSectors(d.handle, buffer, 100, 0));  // accepted, nothing moves
  EXPECT_TRUE(d.fake.requests(0xD8, 0x07).empty());
  ASSERT_TRUE(ReadHiddenAreaSectors(d.handle, buffer, 98, 2));
  EXPECT_EQ(load_be32(d.fake.requests(0xD8, 0x07).back().cdb, 2), 98u);
}

TEST_F(HiddenSectors, WriteLiftsProtectionAndRestoresIt) {
  // Bit 0x80 of status byte 2 is the write protection. The write must send 0 to lift it and then 1
  // to set it again.
  d.fake.lunStatus[2] = 0x80;  // protected
  ASSERT_TRUE(WriteHiddenAreaSectors(d.handle, buffer, 10, 2));
  EXPECT_EQ(d.fake.protectCommands, (std::vector<uint8_t>{0, 1}));
  EXPECT_NE(d.fake.lunStatus[2] & 0x80, 0);
  // The data went out between the two toggles.
  const auto& all = d.fake.script->requests();
  size_t unprotect = 0, write = 0, protect = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    // Byte 2 of the toggle command picks the variable that takes the index: nonzero is protect,
    // zero is unprotect. If no write had been sent, write would stay 0 and the first comparison
    // below would fail.
    if (all[i].cdb[0] == 0xD8 && all[i].cdb[1] == 0x0D) (all[i].cdb[2] ? protect : unprotect) = i;
    if (all[i].cdb[0] == 0xD8 && all[i].cdb[1] == 0x08) write = i;
  }
  EXPECT_LT(unprotect, write);
  EXPECT_LT(write, protect);

  // On a drive that was not protected, no toggle may be sent, or the write would leave it
  // protected afterwards.
  d.fake.protectCommands.clear();
  d.fake.lunStatus[2] = 0;
  ASSERT_TRUE(WriteHiddenAreaSectors(d.handle, buffer, 10, 2));
  EXPECT_TRUE(d.fake.protectCommands.empty());
}

TEST_F(HiddenSectors, ProtectionIsRestoredAfterAFailedWrite) {
  d.fake.lunStatus[2] = 0x80;
  // Only the data command fails, after the protection has been lifted. The second toggle must
  // still go out, or a failed write would leave the drive unprotected.
  d.fake.fail(0xD8, 0x08);
  EXPECT_FALSE(WriteHiddenAreaSectors(d.handle, buffer, 0, 1));
  EXPECT_EQ(d.fake.protectCommands, (std::vector<uint8_t>{0, 1}));
}

}  // namespace
}  // namespace ufdk::controller

namespace ufdk::controller {
namespace {

// One export call reads the configuration block once and passes it down:
// the block read, the status queries the steps need, and the transfer. (The
// TV7101 asks its memory for the total size and for write protection.)
TEST(HiddenSectorCommands, OneBlockReadPerCall) {
  // Each request is reduced to its opcode and, for 0xD8, its subcommand. The lists compare in
  // order, so an additional, missing or moved request fails the test.
  struct Case {
    uint32_t fw;
    std::vector<std::pair<uint8_t, uint8_t>> read, write;
  };
  // usb1 and memory are the same pair, since both go out as 0xC0; the two names only show which
  // step of the call is meant.
  const std::pair<uint8_t, uint8_t> usb1{0xC0, 0}, block{0xD4, 0}, data_in{0xD8, 0x07},
      data_out{0xD8, 0x08}, status{0xD8, 0x02}, memory{0xC0, 0};
  const Case cases[] = {
      {testing::kFwTv7122, {usb1, block, data_in}, {usb1, block, status, data_out}},
      {testing::kFwTv7101, {usb1, block, memory, data_in}, {usb1, block, memory, memory, data_out}},
  };
  for (const Case& c : cases) {
    Drive d(c.fw);
    // Puts the total at 0x00DE. The hidden area is then 40000 - 7000 - 3000 = 30000 sectors; with
    // a total of 0 there would be none and the request would be refused before the transfer.
    d.fake.put_be32(0x00D0 + 14, 40000);  // the TV7101's flash holds its areas
    std::vector<uint8_t> buffer(512);
    // Returns the requests since the last call and clears them, so the read and the write are each
    // judged by their own list.
    auto sent = [&] {
      std::vector<std::pair<uint8_t, uint8_t>> out;
      for (const auto& r : d.fake.script->requests())
        out.emplace_back(r.cdb[0], r.cdb[0] == 0xD8 ? r.cdb[1] : 0);
      d.fake.script->clear();
      return out;
    };
    d.fake.script->clear();
    ASSERT_TRUE(ReadHiddenAreaSectors(d.handle, buffer, 0, 1)) << std::hex << c.fw;
    EXPECT_EQ(sent(), c.read) << std::hex << c.fw;
    ASSERT_TRUE(WriteHiddenAreaSectors(d.handle, buffer, 0, 1)) << std::hex << c.fw;
    EXPECT_EQ(sent(), c.write) << std::hex << c.fw;
  }
}

}  // namespace
}  // namespace ufdk::controller
