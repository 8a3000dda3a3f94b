// The hidden-store jobs as a Windows application sees them: posted to its
// message-only window, in order, from the jobs' own threads.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "support/virtual_drive_fixture.h"
#include "ufdk/ufdk.h"
#include "windows/message_window.h"

namespace ufdk {
namespace {

using namespace std::chrono_literals;
using testing::PostedMessage;

class HiddenJobsToAWindow : public testing::VirtualDriveTest {
 protected:
  // A fatal assertion here makes the test body be skipped, so the tests can rely on an attached
  // drive, an initialised store and a real window.
  void SetUp() override {
    auto o = options_for(emu::Family::TV7122);
    o.hiddenSectors = 4096;
    ASSERT_TRUE(attach('E', o));
    ASSERT_EQ(UFDK_InitHidden(0, 'E'), 1);
    ASSERT_NE(window.handle(), nullptr);
  }
  // Writes a file of the given size with a repeating byte pattern (1, 8, 15 and so on) and returns
  // its path. The stream is a temporary, so the file is closed before a job opens it.
  std::string host_file(const std::string& name, size_t size) {
    const auto path = temp_.file(name).string();
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 1);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return path;
  }
  UFDK_Window hwnd() const { return window.handle(); }

  // Created with the fixture, on the test's own thread. Windows delivers posted messages only to
  // the thread that created the window, so collecting must happen there too.
  testing::MessageWindow window;
};

TEST_F(HiddenJobsToAWindow, BackgroundJobsPostStepsThenOneFinalMessage) {
  const auto source = host_file("small", 700);
  ASSERT_EQ(UFDK_WriteDataToHidden(source.c_str(), "f", 0, 'E', hwnd()), 1u);
  // The step number is added to the message number itself, while the progress message carries it
  // in wParam. This short write goes straight to step 10.
  EXPECT_EQ(window.collect_until(WM_HIDDEN_WRITE_OK, 10s),
            (std::vector<PostedMessage>{{WM_HIDDEN_WRITE_STEP + 10, 0, 0},
                                        {WM_HIDDEN_PROGRESS, 10, 0},
                                        {WM_HIDDEN_WRITE_OK, 0, 0}}));

  const auto target = temp_.file("back").string();
  // Reads back what the write above stored; the last delete below needs the same entry, so the
  // order of these blocks matters.
  ASSERT_EQ(UFDK_ReadDataFromHidden(target.c_str(), "f", 0, 'E', hwnd()), 1u);
  EXPECT_EQ(window.collect_until(WM_HIDDEN_READ_OK, 10s).back(),
            (PostedMessage{WM_HIDDEN_READ_OK, 0, 0}));

  // The call returns 1 although the job then fails: without waiting, the return value does not
  // tell the outcome, only the final message does.
  ASSERT_EQ(UFDK_DeleteDataInHidden("not stored", 0, 'E', hwnd()), 1u);
  EXPECT_EQ(window.collect_until(WM_HIDDEN_DELETE_FAIL, 10s),
            (std::vector<PostedMessage>{{WM_HIDDEN_DELETE_FAIL, 0, 0}}));
  ASSERT_EQ(UFDK_DeleteDataInHidden("f", 0, 'E', hwnd()), 1u);
  EXPECT_EQ(window.collect_until(WM_HIDDEN_DELETE_OK, 10s).back(),
            (PostedMessage{WM_HIDDEN_DELETE_OK, 0, 0}));
}

TEST_F(HiddenJobsToAWindow, ALargeWriteReportsTenStepsInOrder) {
  // 400 * 512 = 204800 bytes; the size asked for at the end is 400, so it is counted in 512-byte
  // sectors.
  const auto source = host_file("large", 400 * 512);
  ASSERT_EQ(UFDK_WriteDataToHidden(source.c_str(), "big", 0, 'E', hwnd()), 1u);
  const auto got = window.collect_until(WM_HIDDEN_WRITE_OK, 30s);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (PostedMessage{WM_HIDDEN_WRITE_OK, 0, 0}));
  uintptr_t lastStep = 0;
  // Messages come in pairs, a step and its progress, with the final message left over. With ten
  // pairs there are 21 messages: i runs from 0 to 18, and at 20 the bound 21 < 21 ends the loop.
  for (size_t i = 0; i + 1 < got.size(); i += 2) {
    const uintptr_t step = got[i].message - WM_HIDDEN_WRITE_STEP;
    // A step may repeat but not go back; the check after the loop demands that the last one is 10.
    EXPECT_GE(step, lastStep);
    EXPECT_EQ(got[i + 1], (PostedMessage{WM_HIDDEN_PROGRESS, step, 0}));
    lastStep = step;
  }
  EXPECT_EQ(lastStep, 10u);
  EXPECT_EQ(UFDK_GetFileSize("big", 0, 'E'), 400u);
}

TEST_F(HiddenJobsToAWindow, ALetterWithoutADriveGetsOnlyTheFailure) {
  const auto source = host_file("small", 10);
  ASSERT_EQ(UFDK_WriteDataToHidden(source.c_str(), "f", 0, 'Q', hwnd()), 1u);
  // The whole list is compared, so a step or progress message before the failure would fail the
  // test.
  EXPECT_EQ(window.collect_until(WM_HIDDEN_WRITE_FAIL, 10s),
            (std::vector<PostedMessage>{{WM_HIDDEN_WRITE_FAIL, 0, 0}}));
}

TEST_F(HiddenJobsToAWindow, WaitingJobsPostProgressButNoFinalMessage) {
  const auto source = host_file("small", 700);
  EXPECT_EQ(UFDK_WriteDataToHidden(source.c_str(), "f", 1, 'E', hwnd()), 1u);
  // No pumping is needed: the third argument 1 makes the call wait for the job, so its messages
  // are already queued when it returns.
  EXPECT_EQ(window.drain(), (std::vector<PostedMessage>{{WM_HIDDEN_WRITE_STEP + 10, 0, 0},
                                                        {WM_HIDDEN_PROGRESS, 10, 0}}));
  // A waiting job reports failure through its return value, and the window must stay silent.
  EXPECT_EQ(UFDK_WriteDataToHidden(source.c_str(), "f", 1, 'Q', hwnd()), 0xFFFFFFFFu);
  EXPECT_TRUE(window.drain().empty());
}

}  // namespace
}  // namespace ufdk
