// The CD-ROM image copy over the scripted controller: where the area is
// found, the chunks written, the zero tail, and every refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "areas/cdrom_area.h"
#include "common/byte_order.h"
#include "common/process_state.h"
#include "support/fake_controller.h"
#include "support/trace_capture.h"
#include "support/virtual_drive_fixture.h"

namespace ufdk::areas {
namespace {

using testing::FakeController;

constexpr uint32_t kStart = 1000;

// A TV7122 whose record 1 is the CD-ROM of `sectors` sectors at kStart.
struct CdromController {
  explicit CdromController(uint32_t sectors, uint32_t fw = testing::kFwTv7122, uint8_t unit = 1)
      : controller(fw) {
    FWVersion() = fw;
    UBlockUnit() = unit;
    auto& block = controller.main_sector(unit);
    const size_t record = 60 + 13;
    block[record] = 0x05;
    store_be32(block, record + 1, kStart);
    store_be32(block, record + 5, sectors);
  }
  std::vector<testing::RecordedRequest> writes() const { return controller.requests(0xD8, 0x08); }
  FakeController controller;
  transport::DeviceHandle handle = controller.handle();
};

// An image in memory; optionally lying about its size or failing its nth read.
class MemoryImage final : public ImageSource {
 public:
  explicit MemoryImage(std::vector<uint8_t> bytes, bool sizeKnown = true, int failRead = 0)
      : bytes_(std::move(bytes)), sizeKnown_(sizeKnown), failRead_(failRead) {}
  std::optional<uint64_t> size() override {
    if (!sizeKnown_) return std::nullopt;
    return bytes_.size();
  }
  std::optional<size_t> read(std::span<uint8_t> buffer) override {
    if (++reads_ == failRead_) return std::nullopt;
    const size_t n = std::min(buffer.size(), bytes_.size() - at_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
    at_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
  bool sizeKnown_;
  int failRead_;
  int reads_ = 0;
  size_t at_ = 0;
};

std::vector<uint8_t> filled(size_t size, uint8_t value) {
  return std::vector<uint8_t>(size, value);
}

TEST(FindCDROMArea, TheCdromRecordsStartAndSize) {
  CdromController fake(300);
  CdromArea area;
  ASSERT_EQ(FindCDROMArea(fake.handle, area), 0u);
  EXPECT_EQ(area.start, kStart);
  EXPECT_EQ(area.sectors, 300u);

  CdromController none(300);
  none.controller.main_sector(1)[60 + 13] = 0;
  EXPECT_EQ(FindCDROMArea(none.handle, area), 60u);

  // The families without LUN records have no CD-ROM area: nothing is asked.
  for (const uint32_t fw : {testing::kFwTv7140aa, testing::kFwTv7101}) {
    CdromController family(300, fw);
    EXPECT_EQ(FindCDROMArea(family.handle, area), 3u);
    EXPECT_TRUE(family.controller.script->requests().empty());
  }
}

TEST(CopyImageToCDROM, ChunksOf128SectorsAndAZeroTail) {
  struct Case {
    size_t bytes;
    std::vector<std::pair<uint32_t, uint32_t>> writes;  // lba, sectors
  };
  for (const Case& c :
       {Case{0, {}}, Case{1000, {{kStart, 2}}}, Case{65537, {{kStart, 128}, {kStart + 128, 1}}}}) {
    CdromController fake(300);
    MemoryImage image(filled(c.bytes, 0xAB));
    ASSERT_EQ(CopyImageToCDROM(fake.handle, image, {kStart, 300}), 0u) << c.bytes;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for (const auto& w : fake.writes()) writes.emplace_back(load_be32(w.cdb, 2), w.cdb[8]);
    EXPECT_EQ(writes, c.writes) << c.bytes;
    if (c.writes.empty()) continue;
    // The last sector holds the image's last bytes, then zeros.
    const auto writesSent = fake.writes();
    const auto& last = writesSent.back().dataOut;
    const size_t inLast = c.bytes - (c.bytes - 1) / 512 * 512;
    const size_t lastOffset = last.size() - 512;
    for (size_t i = 0; i < 512; ++i)
      ASSERT_EQ(last[lastOffset + i], i < inLast ? 0xAB : 0) << c.bytes << " byte " << i;
  }
}

TEST(CopyImageToCDROM, AnImageLargerThanTheAreaIsRefusedBeforeAnyWrite) {
  CdromController fake(2);
  MemoryImage image(filled(1025, 1));
  EXPECT_EQ(CopyImageToCDROM(fake.handle, image, {kStart, 2}), 64u);
  EXPECT_TRUE(fake.writes().empty());

  MemoryImage exact(filled(1024, 1));
  EXPECT_EQ(CopyImageToCDROM(fake.handle, exact, {kStart, 2}), 0u);
}

// A stream that cannot tell its size (a device, a pipe) may never end: only
// an image known to fit is written.
TEST(CopyImageToCDROM, AnImageOfUnknownSizeIsRefusedBeforeAnyWrite) {
  CdromController fake(130);
  MemoryImage image(filled(512, 1), false);
  EXPECT_EQ(CopyImageToCDROM(fake.handle, image, {kStart, 130}), 64u);
  EXPECT_TRUE(fake.writes().empty());
}

TEST(CopyImageToCDROM, AFailedReadStopsWithAReadFailure) {
  CdromController fake(400);
  MemoryImage image(filled(3 * 65536, 1), true, 2);
  EXPECT_EQ(CopyImageToCDROM(fake.handle, image, {kStart, 400}), 33u);
  EXPECT_EQ(fake.writes().size(), 1u);  // the first chunk stays written
}

TEST(CopyImageToCDROM, AFailedWriteGivesItsLineAndStops) {
  testing::TraceCapture trace;
  CdromController fake(300);
  fake.controller.fail(0xD8, 0x08, 1, 31);
  MemoryImage image(filled(1000, 1));
  EXPECT_EQ(CopyImageToCDROM(fake.handle, image, {kStart, 300}), 34u);
  EXPECT_TRUE(trace.contains("_UpdateCDROM: WriteData fail, ErrorCode:31, LBA:1000, Count:2\n"));
}

TEST(UpdateCDROM, PathsThatNameNoReadableFileSendNothing) {
  testing::TempDir dir;
  CdromController fake(300);
  EXPECT_EQ(_UpdateCDROM(fake.handle, dir.file("missing.iso").string().c_str()), 36u);
  EXPECT_EQ(_UpdateCDROM(fake.handle, nullptr), 36u);
  EXPECT_TRUE(fake.controller.script->requests().empty());
  // A folder exists but opens as no image.
  EXPECT_EQ(_UpdateCDROM(fake.handle, dir.path().string().c_str()), 43u);
  EXPECT_TRUE(fake.writes().empty());
}

}  // namespace
}  // namespace ufdk::areas
