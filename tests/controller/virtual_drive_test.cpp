// The controller layer against virtual drives: status and sizes agree with the
// emulated controller for every family, the raw-flash path of a USB 1
// connection, the private-area cipher's bytes in the image file, and the chip
// AA private area in both states.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <numeric>

#include "common/process_state.h"
#include "controller/area_access.h"
#include "controller/capacity.h"
#include "controller/status.h"
#include "controller/ublock.h"
#include "controller/ublock_layout.h"
#include "support/virtual_drive_fixture.h"
#include "transport/commands.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace ufdk::controller {
namespace {

// Each test attaches an emulated drive at E, opens it through transport::OpenUsb and compares the
// controller layer's answers with the options the drive was created with. Data writes are checked
// twice: by reading back through the same layer, and by looking at the flash, the stored block or
// the image file directly. Tests that need a private area read the block, change it in memory,
// write it back and only then make the controller take the new sizes.
constexpr uint32_t kTotal = 65536;
constexpr uint32_t kHidden = 2048;

// Bytes count up from the seed and wrap after 255: with seed 9, byte 246 is 255 and byte 247 is 0.
// A sector holds exactly two such runs, so all sectors of one pattern are equal and only the seed
// tells patterns apart.
std::vector<uint8_t> pattern(uint32_t sectors, uint8_t seed) {
  std::vector<uint8_t> b(size_t{sectors} * 512);
  std::iota(b.begin(), b.end(), seed);
  return b;
}

class EveryFamily : public testing::VirtualDriveTest,
                    public ::testing::WithParamInterface<emu::Family> {};

TEST_P(EveryFamily, StatusAndSizesAgreeWithTheController) {
  auto o = options_for(GetParam(), kTotal);
  o.hiddenSectors = kHidden;
  o.writeProtect = true;
  ASSERT_TRUE(attach('E', o));
  auto handle = transport::OpenUsb('E');
  ASSERT_TRUE(handle);
  EXPECT_EQ(GetActiveLun(handle), 0);
  EXPECT_FALSE(IsPrivateArea(handle));
  EXPECT_TRUE(IsWriteProtect(handle));
  EXPECT_FALSE(IsAESEnable(handle));
  EXPECT_FALSE(IsUSB1(handle));
  EXPECT_FALSE(IsCDROM(handle, 0));
  EXPECT_FALSE(IsPasswordSet(handle, 0));
  EXPECT_EQ(ReadTotalCapacity(handle), kTotal);
  EXPECT_EQ(_UFDReadHiddenCapacity(handle), kHidden);
  // With no CD-ROM and no private area the LUN gets all but the hidden sectors, 65536 - 2048 =
  // 63488, and the public capacity must be the same number.
  EXPECT_EQ(ReadLUN0Capacity(handle), kTotal - kHidden);
  EXPECT_EQ(_UFD_ReadLUN1Capacity(handle), 0u);
  EXPECT_EQ(ReadCDROMCapacity(handle), 0u);
  EXPECT_EQ(ReadPublicCapacity(handle, 0), kTotal - kHidden);
  EXPECT_EQ(ReadPrivateCapacity(handle, 0), 0u);

  // The drive was created protected; the change must show on the handle that is already open.
  ASSERT_TRUE(SetWriteProtection(handle, 0, 1, 0));
  EXPECT_FALSE(IsWriteProtect(handle));

  // Public sectors land at the LUN's start (behind the hidden area where it is in front).
  const auto data = pattern(2, 9);
  ASSERT_TRUE(USBWritePublicData(handle, data, 4, 2, 0));
  // For the two families named here LUN sector 4 is flash sector 4; for the others it is 2048 + 4
  // = 2052.
  const bool hiddenInFront =
      GetParam() != emu::Family::TV7140AA && GetParam() != emu::Family::TV7101;
  auto drive = emu::VirtualDrive::open(temp_.file("E.img"), nullptr);
  EXPECT_EQ(drive->read_flash((hiddenInFront ? kHidden : 0) + 4, 2), data);
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(USBReadPublicData(handle, back, 4, 2, 0));
  EXPECT_EQ(back, data);
}

INSTANTIATE_TEST_SUITE_P(Families, EveryFamily,
                         ::testing::Values(emu::Family::TV7140AA, emu::Family::TV7140AB,
                                           emu::Family::TV7122, emu::Family::TV7126,
                                           emu::Family::TV7101),
                         [](const auto& p) { return std::string(emu::family_name(p.param)); });

class WithCdrom : public testing::VirtualDriveTest,
                  public ::testing::WithParamInterface<emu::Family> {};

TEST_P(WithCdrom, CdromRecordInFrontOfTheDataLun) {
  auto o = options_for(GetParam(), kTotal);
  o.hiddenSectors = kHidden;
  o.cdromSectors = 640;
  ASSERT_TRUE(attach('E', o));
  auto handle = transport::OpenUsb('E');
  ASSERT_TRUE(handle);
  // Starts at 9 so that the 0 expected below can only have been written by the call.
  uint8_t cdrom = 9;
  EXPECT_TRUE(IsCDROM(handle, &cdrom));
  EXPECT_EQ(cdrom, 0);
  EXPECT_EQ(_UFDReadHiddenCapacity(handle), kHidden);
  EXPECT_EQ(ReadCDROMCapacity(handle), 640u);
  // The CD-ROM comes out of the data LUN, not out of the hidden area: 65536 - 2048 - 640 = 62848.
  EXPECT_EQ(ReadLUN0Capacity(handle), kTotal - kHidden - 640);
}

INSTANTIATE_TEST_SUITE_P(LunRecordFamilies, WithCdrom,
                         ::testing::Values(emu::Family::TV7140AB, emu::Family::TV7122,
                                           emu::Family::TV7126),
                         [](const auto& p) { return std::string(emu::family_name(p.param)); });

class Usb1 : public testing::VirtualDriveTest, public ::testing::WithParamInterface<emu::Family> {};

TEST_P(Usb1, BlockThroughRawFlashSurvivesABlockChange) {
  auto o = options_for(GetParam(), kTotal);
  o.usb1 = true;
  auto drive = attach('E', o);
  ASSERT_TRUE(drive);
  auto handle = transport::OpenUsb('E');
  ASSERT_TRUE(handle);
  ASSERT_TRUE(IsUSB1(handle));
  UBlockBuffer block{};
  ASSERT_TRUE(ReadUBlock(handle, block, 0));
  const uint8_t unit = UBlockUnit();
  const auto stored = drive->read_ublock_sector(unit);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), stored.begin()));

  // The first four bytes at this address are compared as two big-endian 16-bit numbers, so they
  // must be saved before the first write.
  std::array<uint8_t, 512> before{};
  ASSERT_TRUE(transport::ReadMemory(handle, 0x01C4, before));
  // 64 pages a block: enough writes to move to the alternate block and back.
  for (int round = 0; round < 70; ++round) {
    // A different value each round makes the newest copy recognisable; a read that finds an older
    // page would not return 69.
    block[300] = static_cast<uint8_t>(round);
    ASSERT_TRUE(WriteUBlock(handle, block, 0)) << round;
  }
  UBlockBuffer back{};
  ASSERT_TRUE(ReadUBlock(handle, back, 0));
  EXPECT_EQ(back, block);
  EXPECT_EQ(drive->read_ublock_sector(unit)[300], 69);
  std::array<uint8_t, 512> after{};
  ASSERT_TRUE(transport::ReadMemory(handle, 0x01C4, after));
  // Each number must now stand where the other one was. A second exchange would restore the old
  // order and fail both checks.
  EXPECT_EQ(load_be16(after, 0), load_be16(before, 2));  // swapped once
  EXPECT_EQ(load_be16(after, 2), load_be16(before, 0));
}

INSTANTIATE_TEST_SUITE_P(Families, Usb1,
                         ::testing::Values(emu::Family::TV7122, emu::Family::TV7126,
                                           emu::Family::TV7140AB),
                         [](const auto& p) { return std::string(emu::family_name(p.param)); });

// Raw flash geometries the design handles, with and without the lowered
// page-select shift: pages of 1 and 2 sectors hold the main sector of the
// families whose index is 16; 2 sectors with g31 bit 5 leave g21 at 0.
struct RawGeometry {
  emu::Family family;
  uint32_t sectorsPerPage, pagesPerBlock;
  bool selectBit5;
};

class Usb1Geometry : public testing::VirtualDriveTest,
                     public ::testing::WithParamInterface<RawGeometry> {};

TEST_P(Usb1Geometry, WritesCrossTwoBlockChangesAndThePasswordHolds) {
  const RawGeometry& c = GetParam();
  auto o = options_for(c.family, kTotal);
  o.usb1 = true;
  o.rawSectorsPerPage = c.sectorsPerPage;
  o.rawPagesPerBlock = c.pagesPerBlock;
  o.rawSelectBit5 = c.selectBit5;
  auto drive = attach('E', o);
  ASSERT_TRUE(drive);
  {
    // The handle lives only in this scope, so it is gone before the exports below open the drive
    // by its letter.
    auto handle = transport::OpenUsb('E');
    ASSERT_TRUE(handle && IsUSB1(handle));
    UBlockBuffer block{};
    ASSERT_TRUE(ReadUBlock(handle, block, 0));
    // One write more than two full blocks of pages. With 4 pages a block that is 9 writes, the
    // last one marked 8; with 16 pages it is 33, so the marker never wraps.
    const uint32_t writes = 2 * c.pagesPerBlock + 1;
    for (uint32_t round = 0; round < writes; ++round) {
      block[300] = static_cast<uint8_t>(round);
      ASSERT_TRUE(WriteUBlock(handle, block, 0)) << round;
    }
    UBlockBuffer back{};
    ASSERT_TRUE(ReadUBlock(handle, back, 0));
    EXPECT_EQ(back, block);
    EXPECT_EQ(drive->read_ublock_sector(UBlockUnit())[300], static_cast<uint8_t>(writes - 1));
  }
  // Setting the password comes last, so it works on a block that has already moved through the raw
  // flash. The two checks after it depend on its success.
  ASSERT_EQ(UFDK_ChangePassword("", "sesame", "", 'E'), 1);
  EXPECT_EQ(UFDK_CheckPasswdExist('E'), 1);
  EXPECT_EQ(UFDK_CheckPassword("sesame", 'E'), 1);
}

INSTANTIATE_TEST_SUITE_P(Geometries, Usb1Geometry,
                         ::testing::Values(RawGeometry{emu::Family::TV7140AA, 1, 4, true},
                                           RawGeometry{emu::Family::TV7140AB, 2, 8, true},
                                           RawGeometry{emu::Family::TV7140AB, 2, 4, false},
                                           RawGeometry{emu::Family::TV7122, 4, 16, true},
                                           RawGeometry{emu::Family::TV7126, 16, 4, false},
                                           RawGeometry{emu::Family::TV7122, 256, 2, true}),
                         [](const auto& p) {
                           // Families occur more than once in the list, so the geometry is part of
                           // the name, as in 2x8_bit5 and 2x4 for TV7140AB; gtest needs the names
                           // to be unique.
                           return std::string(emu::family_name(p.param.family)) + "_" +
                                  std::to_string(p.param.sectorsPerPage) + "x" +
                                  std::to_string(p.param.pagesPerBlock) +
                                  (p.param.selectBit5 ? "_bit5" : "");
                         });

// OpenSSL's AES-256-ECB of the pair-swapped data, pair-swapped back.
std::vector<uint8_t> reference_stored_form(std::vector<uint8_t> data,
                                           std::span<const uint8_t, 32> key) {
  // Exchanges neighbouring bytes, 21 22 23 24 becoming 22 21 24 23, and leaves an odd last byte
  // alone. Applying it twice gives the input back, so one lambda serves both directions.
  auto swap_pairs = [](std::vector<uint8_t>& b) {
    for (size_t k = 0; k + 1 < b.size(); k += 2) std::swap(b[k], b[k + 1]);
  };
  swap_pairs(data);
  // EVP_EncryptUpdate may need up to a block of room beyond the input; the vector is cut to the
  // bytes really produced afterwards.
  std::vector<uint8_t> out(data.size() + 16);
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
  // The data is whole sectors and so a multiple of the 16-byte AES block. Without padding, the
  // update call already delivers all the output, and no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n));
  swap_pairs(out);
  return out;
}

class VirtualCipherEngine : public testing::VirtualDriveTest {};

TEST_F(VirtualCipherEngine, TheImageHoldsTheStoredFormAndTheLibraryReadsPlainData) {
  auto o = options_for(emu::Family::TV7122, kTotal);
  o.hiddenSectors = kHidden;
  o.cipher = true;
  auto drive = attach('E', o);
  ASSERT_TRUE(drive);
  // The private area takes what is left: 65536 - 2048 - 40000 = 23488 sectors.
  constexpr uint32_t kPublic = 40000, kPrivate = kTotal - kHidden - kPublic;
  {
    // Give the data LUN a private area and let the controller take the block.
    auto handle = transport::OpenUsb('E');
    ASSERT_TRUE(handle);
    UBlockBuffer block{};
    ASSERT_TRUE(ReadUBlock(handle, block, 0));
    // The record is a view into block, which is why a const object has setters and why writing
    // block stores the new sizes.
    const auto record = *UBlockSector(block, FWVersion()).lun_record(0);
    record.set_public_size(kPublic);
    record.set_private_size(kPrivate);
    ASSERT_TRUE(WriteUBlock(handle, block, 0));
    ASSERT_TRUE(transport::ReloadUBlock(handle));
  }
  auto handle = transport::OpenUsb('E');
  ASSERT_TRUE(handle);
  ASSERT_TRUE(IsAESEnable(handle));
  std::array<uint8_t, 32> key{};
  for (uint16_t k = 0; k < 32; ++k) {
    // Gives 32 differing bytes, 0x3C, 0x3B, 0x32 and so on; k * 7 is at most 217, so the cast
    // loses nothing. They go one by one to 0x8010 through 0x802F and must be in place before the
    // first private write.
    key[k] = static_cast<uint8_t>(0x3C ^ (k * 7));
    ASSERT_TRUE(transport::WriteMemory(handle, static_cast<uint16_t>(0x8010 + k), key[k]));
  }

  const auto plain = pattern(4, 0x21);
  // A copy, so that the check after the write can show that the caller's buffer still holds plain
  // data.
  auto buffer = plain;
  ASSERT_TRUE(USBWritePrivateData(handle, buffer, 10, 4, 0));
  EXPECT_EQ(buffer, plain);

  // Private sector 10 lies behind both other areas, at 2048 + 40000 + 10 = 42058 from the start of
  // the image's data.
  const uint64_t sector = kHidden + kPublic + 10;
  // Reading the file with a plain stream goes round the emulated cipher and shows the bytes as
  // stored.
  std::ifstream image(temp_.file("E.img"), std::ios::binary);
  image.seekg(static_cast<std::streamoff>(drive->layout().dataOffset + sector * 512));
  std::vector<uint8_t> onDisk(plain.size());
  image.read(reinterpret_cast<char*>(onDisk.data()), static_cast<std::streamsize>(onDisk.size()));
  EXPECT_EQ(onDisk, reference_stored_form(plain, key));

  std::vector<uint8_t> back(plain.size());
  ASSERT_TRUE(USBReadPrivateData(handle, back, 10, 4, 0));
  EXPECT_EQ(back, plain);
}

class ChipAaPrivateArea : public testing::VirtualDriveTest {};

TEST_F(ChipAaPrivateArea, AddressedBehindThePublicAreaOrAtStartWhenShown) {
  auto o = options_for(emu::Family::TV7140AA, kTotal);
  o.hiddenSectors = kHidden;
  auto drive = attach('E', o);
  ASSERT_TRUE(drive);
  constexpr uint32_t kPublic = 40000, kPrivate = kTotal - kHidden - kPublic;
  auto handle = transport::OpenUsb('E');
  ASSERT_TRUE(handle);
  {
    UBlockBuffer block{};
    ASSERT_TRUE(ReadUBlock(handle, block, 0));
    const UBlockSector s(block, FWVersion());
    s.set_public_size(kPublic);
    // The start is given without the hidden sectors, because this family does not have them in
    // front. Private sector 3 is therefore flash sector 40003.
    s.set_private_start(kPublic);
    s.set_private_size(kPrivate);
    ASSERT_TRUE(WriteUBlock(handle, block, 0));
    ASSERT_TRUE(transport::SendWriteCapacity(handle, kPublic, kPrivate));
  }
  EXPECT_FALSE(IsPrivateArea(handle));
  EXPECT_EQ(ReadPrivateCapacity(handle, 0), kPrivate);
  const auto data = pattern(1, 0x55);
  ASSERT_TRUE(USBWritePrivateData(handle, data, 3, 1, 0));
  EXPECT_EQ(drive->read_flash(kPublic + 3, 1), data);

  // From here the private area is the one shown. The same sector number 3 must still find the data
  // written before the switch, and the public and hidden sizes must not change.
  ASSERT_TRUE(transport::ActivePrivateZone(handle));
  ASSERT_TRUE(IsPrivateArea(handle));
  EXPECT_EQ(ReadPublicCapacity(handle, 0), kPublic);
  std::vector<uint8_t> back(512);
  ASSERT_TRUE(USBReadPrivateData(handle, back, 3, 1, 0));
  EXPECT_EQ(back, data);
  EXPECT_EQ(_UFDReadHiddenCapacity(handle), kHidden);
}

}  // namespace
}  // namespace ufdk::controller
