// Work that threads share across drives: provisioning runs that take one
// read of each source from the process's cache, and cancels aimed at one
// drive while calls run on another. Run under ThreadSanitizer by the tsan
// preset.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/virtual_drive_fixture.h"
#include "ufdk/ufdk.h"

namespace ufdk {
namespace {

class SharedSources : public testing::VirtualDriveTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(temp_.path() / "files");
    write("cd.iso", std::string(300001, 'c'));
    write("license.key", std::string(7000, 'k'));
    write("notes.txt", std::string(5000, 'n'));
  }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(temp_.path() / "files" / name, std::ios::binary) << bytes;
  }
  // The drive's record; its result is "passed" when the drive was provisioned and verified.
  std::string provision(char letter, const std::string& serial) {
    static const char* kRecipe = R"({
      "hidden_sectors": 2048,
      "cdrom": {"image": "files/cd.iso"},
      "luns": [{"sectors": 20000, "private_sectors": 6000, "label": "PUBLIC0"},
               {"sectors": "rest", "label": "DATA1"}],
      "hidden_files": [{"name": "license.key", "source": "files/license.key"},
                       {"name": "notes", "source": "files/notes.txt"}]
    })";
    std::string record(1 << 16, '\0');
    const std::string base = temp_.path().string();
    UFDK_ProvisionDrive(letter, kRecipe, base.c_str(), "Secret-01\nhint\n", serial.c_str(), nullptr,
                        nullptr, record.data(), static_cast<uint32_t>(record.size()));
    return record.c_str();
  }
};

// Two waves of three drives: in the first the drives share what the first
// of them read, in the second the sources are read again once the first
// wave let them go.
TEST_F(SharedSources, DrivesOnSeveralThreadsShareEachSourceRead) {
  const std::string letters = "EHKNQT";
  const emu::Family families[] = {emu::Family::TV7122, emu::Family::TV7126};
  for (size_t i = 0; i < letters.size(); ++i)
    ASSERT_TRUE(
        attach(letters[i], options_for(families[i % 2]), std::string(1, letters[i]) + ".img"));
  for (size_t wave = 0; wave < 2; ++wave) {
    std::vector<std::string> records(3);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 3; ++i)
      threads.emplace_back([&, i] {
        const char letter = letters[wave * 3 + i];
        records[i] = provision(letter, std::string("SN") + letter);
      });
    for (std::thread& t : threads) t.join();
    for (const std::string& record : records)
      EXPECT_NE(record.find(R"("result":"passed")"), std::string::npos) << record;
  }
}

// A thread that keeps cancelling the calls on one drive never reaches a
// call on another; the drive it aims at either finishes or is cancelled.
TEST_F(SharedSources, CancelsAimedAtOneDriveNeverReachAnother) {
  ASSERT_TRUE(attach('E', options_for(emu::Family::TV7122, 16384)));
  ASSERT_TRUE(attach('G', options_for(emu::Family::TV7101, 16384)));
  std::atomic<bool> done{false};
  std::atomic<int> reached{0};
  std::thread canceller([&] {
    while (!done.load())
      if (UFDK_CancelCall('G') == 1) ++reached;
  });
  int otherFailures = 0, aimedOdd = 0;
  std::thread aimed([&] {
    for (int round = 0; round < 40; ++round)
      if (UFDK_FormatDisk('G', 0) != 1 && UFDK_GetLastResult() != UFDK_RESULT_CANCELLED) ++aimedOdd;
  });
  for (int round = 0; round < 40; ++round)
    if (UFDK_FormatDisk('E', 0) != 1) ++otherFailures;
  aimed.join();
  done = true;
  canceller.join();
  EXPECT_EQ(otherFailures, 0);
  EXPECT_EQ(aimedOdd, 0);
  // The drive left alone formats again as if nothing had happened.
  EXPECT_EQ(UFDK_FormatDisk('G', 0), 1);
}

}  // namespace
}  // namespace ufdk
