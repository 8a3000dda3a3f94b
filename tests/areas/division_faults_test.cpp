// A division and a sizing with one configuration or capacity read failing, at
// every position the call reaches: a failed read is never taken as a value.
// The call either does all it says (1) or fails (0); either way the hidden
// area's files and the CD-ROM image are intact.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "areas/drive_checks.h"
#include "support/virtual_drive_fixture.h"
#include "ufdk/ufdk.h"

namespace ufdk {
namespace {

constexpr uint32_t kHidden = 2048;
constexpr uint32_t kData = 40000;
constexpr uint32_t kCdrom = 1024;
constexpr char kCdromLetter = 'E';
constexpr char kDataLetter = 'F';

struct Call {
  const char* name;
  std::function<int()> run;
};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(gen());
  return bytes;
}

class DivisionFaults : public testing::VirtualDriveTest {
 protected:
  // A drive with a stored file and a CD-ROM image; the image's bytes where
  // the CD-ROM area lies.
  std::shared_ptr<emu::VirtualDrive> prepared(emu::Family family, const std::string& name) {
    auto o = options_for(family, kHidden + kData + kCdrom);
    o.hiddenSectors = kHidden;
    o.cdromSectors = kCdrom;
    auto d = attach(kCdromLetter, o, name);
    if (!d) return d;
    EXPECT_EQ(UFDK_InitHidden(0, kDataLetter), 1);
    std::ofstream(temp_.file("kept.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(kept_.data()),
               static_cast<std::streamsize>(kept_.size()));
    EXPECT_EQ(
        UFDK_WriteDataToHidden(temp_.file("kept.bin").string().c_str(), "kept", 1, kDataLetter, nullptr),
        1u);
    std::ofstream(temp_.file("disc.iso"), std::ios::binary)
        .write(reinterpret_cast<const char*>(disc_.data()),
               static_cast<std::streamsize>(disc_.size()));
    EXPECT_EQ(UFDK_WriteToCDROM(temp_.file("disc.iso").string().c_str(), 0, kCdromLetter), 1);
    cdromStart_ = testing::StoredBlock(*d).record(0).start();
    return d;
  }

  void expect_intact(const emu::VirtualDrive& drive, const std::string& what) {
    EXPECT_EQ(UFDK_GetHiddenAreaSize(kDataLetter), kHidden) << what;
    const auto target = temp_.file("back.bin");
    std::filesystem::remove(target);
    EXPECT_EQ(UFDK_ReadDataFromHidden(target.string().c_str(), "kept", 1, kDataLetter, nullptr), 1u) << what;
    std::ifstream in(target, std::ios::binary);
    const std::vector<uint8_t> back{std::istreambuf_iterator<char>(in), {}};
    EXPECT_TRUE(back == kept_) << what << ": the stored file";
    uint32_t cdrom = 0;
    EXPECT_EQ(UFDK_GetCDROMPartitionSize(&cdrom, kCdromLetter), 1) << what;
    EXPECT_EQ(cdrom, kCdrom) << what;
    const auto image = drive.read_flash(cdromStart_, static_cast<uint32_t>(disc_.size() / 512));
    EXPECT_TRUE(image == disc_) << what << ": the CD-ROM image";
  }

  std::vector<uint8_t> kept_ = random_bytes(3000, 1);
  std::vector<uint8_t> disc_ = random_bytes(40 * 512, 2);
  uint32_t cdromStart_ = 0;
};

TEST_F(DivisionFaults, AFailedReadIsNeverTakenForNoSuchArea) {
  const auto first = testing::partition(kData, kData / 4, "pw", "hint", "DATA");
  const auto second = testing::partition(0, 0, "", "", "");
  const std::vector<Call> calls = {
      {"division", [&] { return UFDK_SetRemovableDrivePartitions(&first, &second, kDataLetter); }},
      {"sizing", [] { return UFDK_SettingPartitionSize(kCdrom, 0, kHidden, kDataLetter); }},
  };
  int cases = 0;
  for (const auto family : {emu::Family::TV7122, emu::Family::TV7126, emu::Family::TV7140AB}) {
    for (const Call& call : calls) {
      // Configuration sector reads, memory reads (sizes), READ CAPACITY.
      for (const uint8_t opcode : {uint8_t{0xD4}, uint8_t{0xC0}, uint8_t{0x25}}) {
        for (uint32_t nth = 1;; ++nth) {
          const std::string what = std::string(emu::family_name(family)) + " " + call.name +
                                   ", command " + std::to_string(opcode) + " number " +
                                   std::to_string(nth);
          auto d = prepared(family, what + ".img");
          ASSERT_TRUE(d) << what;
          ASSERT_TRUE(d->set_image_faults(
              {std::nullopt, {}, emu::ImageFaults::Failure{opcode, nth}, {}, {}, {}}));
          const int result = call.run();
          const bool reached = !d->image_faults().failure;
          d->clear_faults();
          if (!reached) {  // the call sends fewer such commands
            EXPECT_EQ(result, 1) << what << ": without the fault";
            UFDK_DetachDrive(kCdromLetter);
            attached_.clear();
            break;
          }
          ++cases;
          EXPECT_TRUE(result == 0 || result == 1) << what;
          expect_intact(*d, what + " (result " + std::to_string(result) + ")");
          UFDK_DetachDrive(kCdromLetter);
          attached_.clear();
        }
      }
      UFDK_DetachDrive(kCdromLetter);
      attached_.clear();
    }
  }
  std::printf("division faults: %d positions\n", cases);
}

}  // namespace
}  // namespace ufdk
