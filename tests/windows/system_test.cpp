// The Windows process facilities: the scan mutex shared with another process,
// and worker threads posting to a message-only window.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "platform/host.h"
#include "windows/message_window.h"

namespace ufdk::platform {
namespace {

using namespace std::chrono_literals;

// A second process is this same program started with UFDK_SCAN_LOCK_CHILD set
// to "<mode>:<event name prefix>": it takes the scan lock, signals "<prefix>held"
// and then either waits for "<prefix>release" (mode hold) or dies holding the
// lock (mode die). It does its work before the tests start and exits.
int run_as_child(const std::string& spec) {
  // Splits at the first colon: "die:abc-" gives mode "die" and prefix "abc-". The exit codes 2 and
  // 3 tell a malformed spec from events that could not be opened.
  const auto colon = spec.find(':');
  if (colon == std::string::npos) return 2;
  const std::string mode = spec.substr(0, colon), prefix = spec.substr(colon + 1);
  // Opens the events but does not create them, so the parent must have made both before it starts
  // this process.
  HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, (prefix + "held").c_str());
  HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, (prefix + "release").c_str());
  if (held == nullptr || release == nullptr) return 3;
  auto lock = system().acquire_scan_lock();
  // Signalled only once the lock is taken, since the parent treats the event as proof of that.
  SetEvent(held);
  if (mode == "die") ExitProcess(0);  // the lock goes with the process, not released
  // Bounded, so that this process ends by itself even if the parent never signals.
  WaitForSingleObject(release, 10000);
  lock.reset();
  return 0;
}

// Initialised before main runs, which is how the child does its work ahead of the test framework.
// Without the variable it does nothing and the tests run as usual.
[[maybe_unused]] const int child_role = [] {
  if (const char* spec = std::getenv("UFDK_SCAN_LOCK_CHILD")) ExitProcess(run_as_child(spec));
  return 0;
}();

class Event {
 public:
  // A manual-reset event, initially not signalled. Once set it stays set, so it doesn't matter
  // whether the other side is already waiting.
  explicit Event(const std::string& name)
      : handle_(CreateEventA(nullptr, TRUE, FALSE, name.c_str())) {}
  ~Event() { CloseHandle(handle_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  bool wait(DWORD ms) const { return WaitForSingleObject(handle_, ms) == WAIT_OBJECT_0; }
  void set() const { SetEvent(handle_); }

 private:
  HANDLE handle_;
};

class ChildProcess {
 public:
  // Starts this program again in the child role. The child inherits the environment, so the
  // variable is set just for the start and removed right after, which keeps it from later
  // processes.
  explicit ChildProcess(const std::string& spec) {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    // The path is quoted because it may contain spaces. Should the child role not take effect, the
    // option makes the program list its tests instead of running them and starting further
    // children.
    std::string commandLine = std::string("\"") + self + "\" --gtest_list_tests";
    SetEnvironmentVariableA("UFDK_SCAN_LOCK_CHILD", spec.c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    // CreateProcessA gets the string's own writable buffer, as it may modify the command line.
    started_ = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &startup, &info_) != 0;
    SetEnvironmentVariableA("UFDK_SCAN_LOCK_CHILD", nullptr);
  }
  // Gives the child ten seconds to finish and then ends it by force, so a failed test leaves no
  // process behind that still holds the lock.
  ~ChildProcess() {
    if (!started_) return;
    if (WaitForSingleObject(info_.hProcess, 10000) != WAIT_OBJECT_0)
      TerminateProcess(info_.hProcess, 1);
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return started_; }
  DWORD wait_exit_code() {
    WaitForSingleObject(info_.hProcess, 10000);
    DWORD code = 1;
    // If the wait above timed out, this yields STILL_ACTIVE (259), which also differs from the 0
    // the tests expect.
    GetExitCodeProcess(info_.hProcess, &code);
    return code;
  }

 private:
  PROCESS_INFORMATION info_{};
  bool started_ = false;
};

// The process id keeps test runs going on at the same time from sharing events, and the test name
// does so within one run.
std::string event_prefix(const char* test) {
  return "ufdk-test-" + std::to_string(GetCurrentProcessId()) + "-" + test + "-";
}

TEST(ScanLock, ASecondProcessWaitsUntilTheHolderReleases) {
  const std::string prefix = event_prefix("hold");
  // Declared before the child, so the events exist when it opens them and are closed only after it
  // has been waited for.
  const Event held(prefix + "held"), release(prefix + "release");
  ChildProcess child("hold:" + prefix);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(held.wait(10000)) << "the other process never held the lock";

  std::atomic<bool> acquired = false;
  auto waiter = std::async(std::launch::async, [&] {
    auto lock = system().acquire_scan_lock();
    acquired = true;
  });
  // Still waiting after 300 ms is taken as being blocked by the other process; only then is the
  // holder told to let go.
  EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(acquired);
  release.set();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(acquired);
  EXPECT_EQ(child.wait_exit_code(), 0u);
}

TEST(ScanLock, AHolderThatDiesLeavesTheLockFree) {
  const std::string prefix = event_prefix("die");
  const Event held(prefix + "held"), release(prefix + "release");
  ChildProcess child("die:" + prefix);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(held.wait(10000));
  // Waits for the process to be gone before trying the lock. Windows then reports the mutex as
  // abandoned, and that must count as acquiring it.
  EXPECT_EQ(child.wait_exit_code(), 0u);
  auto waiter = std::async(std::launch::async, [] { auto lock = system().acquire_scan_lock(); });
  EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready);
}

TEST(ScanLock, IsHeldByOneThreadAtATimeAndCanBeTakenAgain) {
  auto first = system().acquire_scan_lock();
  // The contender has to be another thread, because a Windows mutex lets the thread that owns it
  // in again at once.
  auto other = std::async(std::launch::async, [] { auto lock = system().acquire_scan_lock(); });
  EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout);
  first.reset();
  EXPECT_EQ(other.wait_for(10s), std::future_status::ready);
  auto again = system().acquire_scan_lock();  // released by the other thread
}

TEST(WorkerThreads, PostToAMessageOnlyWindowInOrder) {
  testing::MessageWindow window;
  ASSERT_NE(window.handle(), nullptr);
  constexpr uint32_t kCount = 200, kLast = WM_USER + 99;
  HWND target = window.handle();
  // The handle is captured by value, as a detached thread could outlive the locals of this test.
  ASSERT_TRUE(system().start_detached_thread([target] {
    for (uint32_t i = 1; i <= kCount; ++i)
      system().post_message(target, WM_USER + 1, i, -static_cast<intptr_t>(i));
    system().post_message(target, kLast, 0, 0);
  }));
  // The closing message has a number of its own, so collecting can't stop at one of the 200
  // numbered ones. The total is 200 + 1.
  const auto got = window.collect_until(kLast, 10s);
  ASSERT_EQ(got.size(), kCount + 1);
  // The index travels as wParam and its negative as lParam, which checks the order and also that
  // the sign survives.
  for (uint32_t i = 1; i <= kCount; ++i)
    EXPECT_EQ(got[i - 1], (testing::PostedMessage{WM_USER + 1, i, -static_cast<intptr_t>(i)}));
  EXPECT_EQ(got.back().message, kLast);
}

TEST(WorkerThreads, PostingToNoWindowFails) {
  EXPECT_FALSE(system().post_message(nullptr, WM_USER, 0, 0));
  HWND gone = nullptr;
  {
    testing::MessageWindow window;
    // The window is destroyed at the end of this block, leaving a handle that was valid once;
    // posting to it must fail just as posting to null does.
    gone = window.handle();
  }
  EXPECT_FALSE(system().post_message(gone, WM_USER, 0, 0));
}

}  // namespace
}  // namespace ufdk::platform
