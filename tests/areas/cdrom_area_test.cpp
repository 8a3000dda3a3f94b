// The CD-ROM area against virtual drives: an image written through any
// letter of the device reads back through READ(10) of the CD-ROM letter, and
// the refresh runs only for a CD-ROM letter.
#include "areas/cdrom_area.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "common/byte_order.h"
#include "platform/emulated/emulated_host.h"
#include "support/trace_capture.h"
#include "support/virtual_drive_fixture.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace ufdk::areas {
namespace {

// In sectors of 512 bytes, so the area holds 2097152 bytes.
constexpr uint32_t kCdrom = 4096;

// A fixed seed gives the same bytes on every run, so a failure can be repeated.
std::vector<uint8_t> random_bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// The stream closes on return, which flushes the file before the library opens it.
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// What the host reads from a letter with READ(10); empty when it is refused.
std::vector<uint8_t> read10(char letter, uint32_t lba, uint16_t count) {
  // Opened without the family gate, so the read leaves FWVersion and UBlockUnit as they were.
  auto handle = transport::OpenVolume(letter);
  std::vector<uint8_t> data(size_t{count} * 512);
  platform::Cdb cdb{};
  cdb[0] = 0x28;
  store_be32(cdb, 2, lba);
  store_be16(cdb, 7, count);
  if (!handle.send(platform::PassThroughRequest::from_device(cdb, data, 5)).ok) return {};
  return data;
}

class CdromArea : public testing::VirtualDriveTest,
                  public ::testing::WithParamInterface<emu::Family> {
 protected:
  std::shared_ptr<emu::VirtualDrive> drive() {
    auto o = options_for(GetParam(), 65536);
    o.cdromSectors = kCdrom;
    auto d = attach('E', o);  // E: the CD-ROM, F: the data LUN
    // An ASSERT cannot be used in a function that returns a value, so each test asserts the
    // returned pointer again before using it.
    EXPECT_TRUE(d && d->luns().at(0).cdrom);
    return d;
  }
};

TEST_P(CdromArea, AnImageReadsBackThroughTheCdromLetter) {
  auto d = drive();
  ASSERT_TRUE(d);
  const auto image = random_bytes(1000, 1);
  write_file(temp_.file("small.iso"), image);
  // Through the data letter: the area is found through the block, not the letter.
  ASSERT_EQ(UFDK_WriteToCDROM(temp_.file("small.iso").string().c_str(), 0, 'F'), 1);
  auto back = read10('E', 0, 2);
  // 1000 bytes take two sectors, or 1024 bytes, and the last 24 must read back as zeros.
  ASSERT_EQ(back.size(), 1024u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), back.begin()));
  EXPECT_TRUE(std::all_of(back.begin() + 1000, back.end(), [](uint8_t b) { return b == 0; }));

  // 65537 bytes are 128 full sectors and one byte, so the copy needs a second request for sector
  // 129.
  const auto large = random_bytes(65537, 2);
  write_file(temp_.file("large.iso"), large);
  ASSERT_EQ(UFDK_WriteToCDROM(temp_.file("large.iso").string().c_str(), 0, 'E'), 1);
  back = read10('E', 0, 129);
  EXPECT_TRUE(std::equal(large.begin(), large.end(), back.begin()));

  write_file(temp_.file("empty.iso"), {});
  // An empty image counts as success. The handle count after it covers all three writes in this
  // test.
  EXPECT_EQ(UFDK_WriteToCDROM(temp_.file("empty.iso").string().c_str(), 0, 'E'), 1);
  EXPECT_EQ(d->open_handles(), 0);
}

TEST_P(CdromArea, AnImageLargerThanTheAreaIsRefusedWithTheAreaUnchanged) {
  auto d = drive();
  ASSERT_TRUE(d);
  // One byte more than the area holds, the smallest image that must be refused.
  write_file(temp_.file("big.iso"), random_bytes(size_t{kCdrom} * 512 + 1, 3));
  const auto before = read10('E', 0, 8);
  EXPECT_EQ(UFDK_WriteToCDROM(temp_.file("big.iso").string().c_str(), 0, 'E'), 0);
  EXPECT_EQ(read10('E', 0, 8), before);
  EXPECT_EQ(UFDK_WriteToCDROM(temp_.file("missing.iso").string().c_str(), 0, 'E'), 0);
  EXPECT_EQ(UFDK_WriteToCDROM(nullptr, 0, 'E'), 0);
}

// A device that never ends has no size to hold against the area: refused
// with not one sector written.
TEST_P(CdromArea, AnImageWithoutASizeIsRefusedWithTheAreaUnchanged) {
  if (!std::filesystem::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero on this host";
  auto d = drive();
  ASSERT_TRUE(d);
  // These 4096 random bytes fill the first 8 sectors, so zeros copied from the device would show
  // in the 16 sectors compared below.
  write_file(temp_.file("small.iso"), random_bytes(4096, 5));
  ASSERT_EQ(UFDK_WriteToCDROM(temp_.file("small.iso").string().c_str(), 0, 'E'), 1);
  const auto before = read10('E', 0, 16);
  EXPECT_EQ(UFDK_WriteToCDROM("/dev/zero", 0, 'E'), 0);
  EXPECT_EQ(read10('E', 0, 16), before);
}

TEST_P(CdromArea, TheRefreshRunsOnlyForTheCdromLetter) {
  auto d = drive();
  ASSERT_TRUE(d);
  testing::TraceCapture trace;
  auto& host = platform::EmulatedHost::instance();
  // The generation tells whether the drive was attached again: it must stay the same for the data
  // letter and grow for the CD-ROM letter.
  const uint64_t generation = d->attach_generation();
  EXPECT_EQ(UFDK_RefreshCDROM('F'), 0);
  EXPECT_TRUE(trace.contains("UFDK_RefreshCDROM: Disk F: is not CDROM\n"));
  EXPECT_EQ(d->attach_generation(), generation);

  // The host is one shared instance, so waits recorded earlier would spoil the exact comparison
  // with five waits of 200 ms.
  host.clear_recorded_sleeps();
  EXPECT_EQ(UFDK_RefreshCDROM('E'), 1);
  EXPECT_GT(d->attach_generation(), generation);
  EXPECT_EQ(host.recorded_sleeps(), (std::vector<uint32_t>(5, 200)));
  EXPECT_TRUE(d->luns().at(0).cdrom);  // re-attached as a CD-ROM at E
  EXPECT_EQ(d->open_handles(), 0);
}

// Only the families with LUN records can hold a CD-ROM area; the others are covered by the refusal
// test below.
INSTANTIATE_TEST_SUITE_P(RecordFamilies, CdromArea,
                         ::testing::Values(emu::Family::TV7140AB, emu::Family::TV7122,
                                           emu::Family::TV7126),
                         [](const auto& p) { return std::string(emu::family_name(p.param)); });

class NoCdromArea : public testing::VirtualDriveTest {};

TEST_F(NoCdromArea, DrivesWithoutOneAreRefusedByCause) {
  write_file(temp_.file("image.iso"), random_bytes(1000, 4));
  const auto image = temp_.file("image.iso");
  struct Case {
    emu::Family family;
    char letter;
    uint32_t code;
  };
  // Code 60 means a family with records but no CD-ROM among them; code 3 means a family that has
  // no such records at all.
  for (const Case c : {Case{emu::Family::TV7122, 'E', 60}, Case{emu::Family::TV7140AA, 'G', 3},
                       Case{emu::Family::TV7101, 'I', 3}}) {
    auto d = attach(c.letter, options_for(c.family, 65536));
    ASSERT_TRUE(d);
    const auto flash = d->read_flash(0, 2);
    {
      // The inner scope closes this handle before the exported call opens the drive for itself.
      // The code is checked here because that call reports only 0.
      auto handle = transport::OpenUsb(c.letter);
      EXPECT_EQ(_UpdateCDROM(handle, image.string().c_str()), c.code);
    }
    EXPECT_EQ(UFDK_WriteToCDROM(image.string().c_str(), 0, c.letter), 0);
    // The same flash range as before the attempts must be unchanged after both of them.
    EXPECT_EQ(d->read_flash(0, 2), flash);
  }
}

}  // namespace
}  // namespace ufdk::areas
