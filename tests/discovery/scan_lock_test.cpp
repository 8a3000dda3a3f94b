// Two processes scanning at once: the second sweep starts only once the
// first scan has released the cross-process lock, and both see every drive.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "discovery_fixture.h"
#include "ufdk/ufdk.h"

namespace ufdk::testing {
namespace {

constexpr int kBoundedWaitMs = 10000;
// How long the first scan keeps the lock while the second one is due.
constexpr int kHoldMs = 300;

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

bool read_exactly(int fd, void* data, size_t size, int ms) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    if (!readable_within(fd, ms)) return false;
    const ssize_t got = ::read(fd, at, size);
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

void send_byte(int fd, char byte) {
  [[maybe_unused]] const ssize_t sent = ::write(fd, &byte, 1);
}

// What a scan found: the letters in order.
struct Found {
  uint32_t count = 0;
  std::array<char, 25> letters{};
  std::string text() const { return std::string(letters.data(), count); }
};

Found scan_now() {
  std::vector<UFDK_DiskInfo> records(25);
  Found found;
  found.count = UFDK_ScanSupportedDisk(records.data(), nullptr);
  for (uint32_t i = 0; i < found.count && i < found.letters.size(); ++i)
    found.letters[i] = records[i].Path[4];
  return found;
}

// The second process: on 'g' it says 'r', scans, says 's' when its sweep
// passes its first line, and then sends what it found.
[[noreturn]] void second_process(int commands, int replies) {
  char go = 0;
  if (!read_exactly(commands, &go, 1, kBoundedWaitMs)) ::_exit(2);
  send_byte(replies, 'r');
  static int replyFd = replies;
  static bool started = false;
  UFDK_SetTraceHandler(
      [](const char*, void*) {
        if (!started) send_byte(replyFd, 's');
        started = true;
      },
      nullptr);
  const Found found = scan_now();
  [[maybe_unused]] const ssize_t sent = ::write(replies, &found, sizeof found);
  ::_exit(0);
}

struct FirstScan {
  int commands, replies;
  bool secondReady = false;
  bool secondSweptWhileHeld = false;
  bool asked = false;
};

// Runs inside the first scan, which holds the lock: let the second process
// start its scan and watch that its sweep does not begin.
void hold_while_second_waits(const char* line, void* context) {
  auto& first = *static_cast<FirstScan*>(context);
  if (first.asked || std::strncmp(line, "Disk: ", 6) != 0) return;
  first.asked = true;
  send_byte(first.commands, 'g');
  char reply = 0;
  first.secondReady = read_exactly(first.replies, &reply, 1, kBoundedWaitMs) && reply == 'r';
  first.secondSweptWhileHeld = readable_within(first.replies, kHoldMs);
}

class ScanLock : public DiscoveryTest {};

TEST_F(ScanLock, ASecondProcessScansOnlyAfterTheFirstReleasedTheLock) {
  attach_example();
  Pipe commands, replies;
  ASSERT_GE(commands.read, 0);
  ASSERT_GE(replies.read, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) second_process(commands.read, replies.write);

  FirstScan first{commands.write, replies.read};
  UFDK_SetTraceHandler(&hold_while_second_waits, &first);
  const Found mine = scan_now();
  UFDK_SetTraceHandler(nullptr, nullptr);

  char started = 0;
  Found theirs;
  const bool replied = read_exactly(replies.read, &started, 1, kBoundedWaitMs) &&
                       read_exactly(replies.read, &theirs, sizeof theirs, kBoundedWaitMs);
  if (!replied) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);

  EXPECT_TRUE(first.secondReady);
  EXPECT_FALSE(first.secondSweptWhileHeld);
  ASSERT_TRUE(replied);
  EXPECT_EQ(started, 's');
  EXPECT_EQ(mine.text(), "FGK");
  EXPECT_EQ(theirs.text(), "FGK");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace ufdk::testing
