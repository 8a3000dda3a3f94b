// Drives used from several threads at once through the exports, while another
// device keeps re-attaching: every transfer lands where it should and the
// re-attaching device keeps its letters.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/drive_table.h"
#include "support/virtual_drive_fixture.h"
#include "transport/commands.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace ufdk {
namespace {

class ParallelDrives : public testing::VirtualDriveTest {};

TEST_F(ParallelDrives, TransfersStayOnTheirDriveWhileAnotherReattaches) {
  constexpr char kLetters[] = {'E', 'F', 'G', 'H'};
  for (char letter : kLetters) ASSERT_TRUE(attach(letter, options_for(emu::Family::TV7122)));
  auto cdrom = options_for(emu::Family::TV7122);
  cdrom.cdromSectors = 4096;
  ASSERT_TRUE(attach('P', cdrom));  // shows at P and Q
  ASSERT_EQ(platform::DriveTable::instance().letters_of_device('P'), (std::vector<char>{'P', 'Q'}));

  // The workers keep going until the re-attacher's reloads are all done.
  constexpr int kReloads = 20;
  std::atomic<bool> reattached{false};
  std::atomic<int> reloads{0};
  std::thread reattacher([&] {
    for (int attempt = 0; reloads < kReloads && attempt < 100 * kReloads; ++attempt) {
      auto handle = transport::OpenUsb('P');
      if (handle && transport::ReloadUBlock(handle)) ++reloads;
    }
    reattached = true;
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (char letter : kLetters) {
    workers.emplace_back([&failures, &reattached, letter] {
      std::vector<uint8_t> out(8 * 512);
      std::vector<uint8_t> in(out.size());
      for (int round = 0; round < 100 || !reattached; ++round) {
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(letter + round + i);
        const auto start = static_cast<uint32_t>(8 * (round % 16));
        if (UFDK_WriteHiddenAreaSectors(out.data(), start, 8, letter) != 1 ||
            UFDK_ReadHiddenAreaSectors(in.data(), start, 8, letter) != 1 || in != out) {
          ++failures;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  reattacher.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(reloads, kReloads);
  EXPECT_EQ(platform::DriveTable::instance().letters_of_device('Q'), (std::vector<char>{'P', 'Q'}));
}

}  // namespace
}  // namespace ufdk
