// Exports on several threads at once: background store jobs beside foreground
// work, two drives worked in parallel, two threads on one drive, and trace
// handlers replaced while lines are under way. Run under ThreadSanitizer by
// the tsan preset.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/message_queue.h"
#include "support/virtual_drive_fixture.h"
#include "ufdk/ufdk.h"

namespace ufdk {
namespace {

constexpr uint32_t kSectors = 16384;
constexpr int kRounds = 4;

class Concurrency : public testing::VirtualDriveTest {
 protected:
  std::string source(const std::string& name, size_t bytes, char fill) {
    const auto path = temp_.file(name);
    std::ofstream(path, std::ios::binary) << std::string(bytes, fill);
    return path.string();
  }
  std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The job's final message, or 0 when none came within ten seconds.
  static uint32_t final_message(UFDK_MessageQueue* queue) {
    UFDK_Message m{};
    while (UFDK_GetMessage(queue, &m, 10000) == 1)
      if (m.message != WM_HIDDEN_PROGRESS && (m.message < 1635 || m.message > 1663))
        return m.message;
    return 0;
  }
};

TEST_F(Concurrency, ABackgroundJobOnOneDriveWhileAnotherIsDividedAndFormatted) {
  ASSERT_TRUE(attach('E', options_for(emu::Family::TV7122, kSectors)));
  ASSERT_TRUE(attach('G', options_for(emu::Family::TV7140AB, kSectors)));
  ASSERT_EQ(UFDK_InitHidden(0, 'E'), 1);
  const auto data = source("job.bin", 200 * 512 + 17, 'j');
  UFDK_MessageQueue* queue = UFDK_CreateMessageQueue();
  ASSERT_NE(queue, nullptr);

  ASSERT_EQ(UFDK_WriteDataToHidden(data.c_str(), "job", 0, 'E', queue), 1u);
  EXPECT_EQ(UFDK_SettingPartitionSize(0, 0, 1024, 'G'), 1);
  EXPECT_EQ(UFDK_FormatDisk('G', 0), 1);
  EXPECT_EQ(final_message(queue), static_cast<uint32_t>(WM_HIDDEN_WRITE_OK));
  UFDK_DestroyMessageQueue(queue);

  const auto back = temp_.file("back.bin").string();
  EXPECT_EQ(UFDK_ReadDataFromHidden(back.c_str(), "job", 1, 'E', nullptr), 1u);
  EXPECT_EQ(contents(back), contents(data));
  EXPECT_EQ(UFDK_GetHiddenAreaSize('G'), 1024u);
}

TEST_F(Concurrency, TwoThreadsEachWorkTheirOwnDrive) {
  ASSERT_TRUE(attach('E', options_for(emu::Family::TV7122, kSectors)));
  ASSERT_TRUE(attach('G', options_for(emu::Family::TV7101, kSectors)));
  std::atomic<int> failures{0};
  const auto work = [&](char letter, uint8_t seed) {
    std::array<uint8_t, 4 * 512> out{}, in{};
    for (int round = 0; round < kRounds; ++round) {
      out.fill(static_cast<uint8_t>(seed + round));
      char serial[26] = {};
      char vid[8] = {}, pid[8] = {};
      const bool ok = UFDK_WriteHiddenAreaSectors(out.data(), 8, 4, letter) == 1 &&
                      UFDK_ReadHiddenAreaSectors(in.data(), 8, 4, letter) == 1 && in == out &&
                      UFDK_ReadSerialNumber(serial, letter) == 1 &&
                      UFDK_GetSysInfo(letter, vid, pid) == 1 && UFDK_FormatDisk(letter, 0) == 1;
      if (!ok) ++failures;
    }
  };
  std::thread first(work, 'E', uint8_t{0x10});
  std::thread second(work, 'G', uint8_t{0x80});
  first.join();
  second.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(Concurrency, TwoThreadsOnOneDriveKeepTheirOwnSectors) {
  ASSERT_TRUE(attach('E', options_for(emu::Family::TV7126, kSectors)));
  std::atomic<int> failures{0};
  const auto work = [&](uint32_t start, uint8_t seed) {
    std::array<uint8_t, 2 * 512> out{}, in{};
    for (int round = 0; round < kRounds * 4; ++round) {
      out.fill(static_cast<uint8_t>(seed + round));
      uint32_t pub = 0, cdrom = 0, hidden = 0;
      const bool ok = UFDK_WriteHiddenAreaSectors(out.data(), start, 2, 'E') == 1 &&
                      UFDK_ReadHiddenAreaSectors(in.data(), start, 2, 'E') == 1 && in == out &&
                      UFDK_GetPartitionSize(&pub, &cdrom, &hidden, 'E') == 1 && hidden != 0 &&
                      UFDK_IsPrivateArea('E') == 0;
      if (!ok) ++failures;
    }
  };
  std::thread first(work, 0, uint8_t{0x01});
  std::thread second(work, 100, uint8_t{0x40});
  first.join();
  second.join();
  EXPECT_EQ(failures, 0);
}

// The per-drive store lock: two writes at once either both succeed with both
// files intact or one fails cleanly.
TEST_F(Concurrency, TwoStoreWritesOnOneDriveKeepBothFiles) {
  ASSERT_TRUE(attach('E', options_for(emu::Family::TV7122, kSectors)));
  ASSERT_EQ(UFDK_InitHidden(0, 'E'), 1);
  const auto a = source("a.bin", 300 * 512, 'a');
  const auto b = source("b.bin", 300 * 512, 'b');
  uint32_t resultA = 0, resultB = 0;
  std::thread first([&] { resultA = UFDK_WriteDataToHidden(a.c_str(), "a", 1, 'E', nullptr); });
  std::thread second([&] { resultB = UFDK_WriteDataToHidden(b.c_str(), "b", 1, 'E', nullptr); });
  first.join();
  second.join();
  for (const auto& [result, name, path] :
       {std::tuple{resultA, "a", a}, std::tuple{resultB, "b", b}}) {
    if (result != 1u) continue;  // refused cleanly: nothing to hold it to
    const auto back = temp_.file(std::string(name) + ".out").string();
    EXPECT_EQ(UFDK_ReadDataFromHidden(back.c_str(), name, 1, 'E', nullptr), 1u) << name;
    EXPECT_EQ(contents(back), contents(path)) << name;
  }
  EXPECT_TRUE(resultA == 1u || resultB == 1u);
}

// Flash faults armed and cleared from one thread while another reads: each
// change is in force for the next command, and a read that succeeds returns
// the sectors' own bytes.
TEST_F(Concurrency, FlashFaultsArmedWhileAnotherThreadReads) {
  auto drive = attach('E', options_for(emu::Family::TV7122, kSectors));
  ASSERT_TRUE(drive);
  std::array<uint8_t, 4 * 512> pattern{};
  pattern.fill(0x5A);
  ASSERT_EQ(UFDK_WriteHiddenAreaSectors(pattern.data(), 8, 4, 'E'), 1);
  std::atomic<bool> done{false};
  std::atomic<int> wrongBytes{0};
  std::thread reader([&] {
    std::array<uint8_t, 4 * 512> in{};
    while (!done.load())
      if (UFDK_ReadHiddenAreaSectors(in.data(), 8, 4, 'E') == 1 && in != pattern) ++wrongBytes;
  });
  emu::ImageFaults bad;
  bad.badSectors = emu::ImageFaults::SectorRange{0, drive->total_sectors() - 1};
  int missed = 0;
  std::array<uint8_t, 4 * 512> in{};
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(drive->set_image_faults(bad));
    if (UFDK_ReadHiddenAreaSectors(in.data(), 8, 4, 'E') == 1) ++missed;
    drive->clear_faults();
    if (UFDK_ReadHiddenAreaSectors(in.data(), 8, 4, 'E') != 1 || in != pattern) ++missed;
  }
  done = true;
  reader.join();
  EXPECT_EQ(missed, 0);
  EXPECT_EQ(wrongBytes, 0);
}

// Posting, waiting and destroying race on one queue handle: every call finds
// the queue through the registry, so none touches freed memory.
TEST(QueueConcurrency, AQueueDestroyedWhilePostedToAndWaitedOn) {
  for (int round = 0; round < 20; ++round) {
    UFDK_MessageQueue* queue = UFDK_CreateMessageQueue();
    ASSERT_NE(queue, nullptr);
    std::atomic<bool> stop{false};
    std::thread poster([&] {
      while (!stop) platform::MessageQueue::post_to(queue, WM_HIDDEN_PROGRESS, 1, 0);
    });
    std::thread waiter([&] {
      UFDK_Message m{};
      while (UFDK_GetMessage(queue, &m, -1) == 1) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    UFDK_DestroyMessageQueue(queue);
    waiter.join();  // woken by the destroy
    stop = true;
    poster.join();
    EXPECT_EQ(UFDK_MessageQueueFd(queue), -1);
  }
}

// A job keeps posting to the queue it was given after the caller destroyed
// it; the queue made next (often in the same memory) must get none of it.
TEST_F(Concurrency, AJobWhoseQueueIsGoneReachesNoQueueMadeAfter) {
  ASSERT_TRUE(attach('E', options_for(emu::Family::TV7122, kSectors)));
  ASSERT_EQ(UFDK_InitHidden(0, 'E'), 1);
  const auto data = source("stray.bin", 64 * 512, 's');
  const auto back = temp_.file("stray.out").string();
  int strays = 0;
  for (int round = 0; round < 20; ++round) {
    const auto name = "stray" + std::to_string(round);
    UFDK_MessageQueue* old = UFDK_CreateMessageQueue();
    ASSERT_EQ(UFDK_WriteDataToHidden(data.c_str(), name.c_str(), 0, 'E', old), 1u);
    UFDK_DestroyMessageQueue(old);
    UFDK_MessageQueue* made = UFDK_CreateMessageQueue();
    ASSERT_NE(made, nullptr);
    // The file is there once the job has counted it; its last post follows.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (UFDK_ReadDataFromHidden(back.c_str(), name.c_str(), 1, 'E', nullptr) != 1)
      ASSERT_LT(std::chrono::steady_clock::now(), until);
    UFDK_Message m{};
    while (UFDK_GetMessage(made, &m, 20) == 1) ++strays;
    UFDK_DestroyMessageQueue(made);
    ASSERT_EQ(UFDK_DeleteDataInHidden(name.c_str(), 1, 'E', nullptr), 1u);
  }
  EXPECT_EQ(strays, 0);
}

// Once UFDK_SetTraceHandler returns, the handler it replaced is never called,
// so its context can go at once.
TEST(TraceConcurrency, AReplacedHandlerIsNeverCalledAfterTheSetReturns) {
  struct Context {
    std::atomic<bool> retired{false};
    std::atomic<int> lateCalls{0};
    std::atomic<int> calls{0};
  };
  static std::atomic<int> allCalls;
  allCalls = 0;
  static constexpr auto handler = [](const char*, void* context) {
    auto* c = static_cast<Context*>(context);
    c->calls++;
    allCalls++;
    std::this_thread::yield();  // widen the window between taking and calling
    if (c->retired) c->lateCalls++;
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> tracers;
  for (int t = 0; t < 3; ++t)
    tracers.emplace_back([&] {
      while (!stop) UFDK_GetHiddenAreaSize('Q');  // no drive: one trace line
    });
  std::vector<std::unique_ptr<Context>> contexts;
  // Rounds go on until lines met many of them: a host's open may be slow.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0;
       (round < 200 || allCalls < 100) && std::chrono::steady_clock::now() < deadline; ++round) {
    contexts.push_back(std::make_unique<Context>());
    Context* previous = contexts.size() > 1 ? contexts[contexts.size() - 2].get() : nullptr;
    UFDK_SetTraceHandler(+handler, contexts.back().get());
    if (previous) previous->retired = true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));  // lines under way
  }
  UFDK_SetTraceHandler(nullptr, nullptr);
  contexts.back()->retired = true;
  stop = true;
  for (auto& t : tracers) t.join();
  for (const auto& c : contexts) EXPECT_EQ(c->lateCalls, 0);
  EXPECT_GE(allCalls, 100);
}

// A handler may replace itself from inside its own call without waiting for
// itself.
TEST(TraceConcurrency, AHandlerMaySetANewHandler) {
  static std::atomic<int> seen;
  seen = 0;
  static constexpr auto replacing = [](const char*, void*) {
    ++seen;
    UFDK_SetTraceHandler(nullptr, nullptr);
  };
  UFDK_SetTraceHandler(+replacing, nullptr);
  UFDK_GetHiddenAreaSize('Q');
  UFDK_GetHiddenAreaSize('Q');
  EXPECT_EQ(seen, 1);
}

// Handlers on two threads that each set a handler do not wait for each other.
std::atomic<int> resettingCalls{0};
void UFDK_CALL resetting(const char*, void*) {
  ++resettingCalls;
  std::this_thread::sleep_for(std::chrono::microseconds(50));  // both inside at once
  UFDK_SetTraceHandler(&resetting, nullptr);
}

TEST(TraceConcurrency, HandlersSettingHandlersOnTwoThreadsGoOn) {
  resettingCalls = 0;
  UFDK_SetTraceHandler(&resetting, nullptr);
  std::vector<std::thread> tracers;
  for (int t = 0; t < 2; ++t)
    tracers.emplace_back([] {
      for (int i = 0; i < 200; ++i) UFDK_GetHiddenAreaSize('Q');
    });
  for (auto& t : tracers) t.join();
  UFDK_SetTraceHandler(nullptr, nullptr);
  EXPECT_EQ(resettingCalls, 400);
}

}  // namespace
}  // namespace ufdk
