// Store writes on one drive from two processes at once.
#include <sys/wait.h>
#include <unistd.h>

#include "hiddenstore/store_concurrency_test.h"

namespace ufdk::testing {
namespace {

// Forks; the child runs `prepare`, then both start together, the child with
// `child`, this process with `parent`. Whether the child's part succeeded.
template <typename Prepare, typename Child, typename Parent>
bool run_in_two_processes(Prepare prepare, Child child, Parent parent) {
  int ready[2];
  int go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    char byte = 0;
    const bool prepared = prepare() && ::write(ready[1], "r", 1) == 1;
    const bool started = prepared && ::read(go[0], &byte, 1) == 1;
    ::_exit(started && child() ? 0 : 1);
  }
  char byte = 0;
  const bool released = ::read(ready[0], &byte, 1) == 1 && ::write(go[1], "g", 1) == 1;
  if (released) parent();
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (const int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  return released && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(StoreConcurrency, TwoProcessesWritingToOneDriveKeepEveryFile) {
  int mine = 0;
  EXPECT_TRUE(run_in_two_processes([] { return true; }, [&] { return write_all(1) == kFilesEach; },
                                   [&] { mine = write_all(0); }));
  EXPECT_EQ(mine, kFilesEach);
  expect_every_file(2);
}

// The other process reaches the image through a hard link of its own, at
// another letter: both must meet one lock. A round is short, so several run.
TEST_F(StoreConcurrency, TwoProcessesWritingThroughTwoLinksToOneImageKeepEveryFile) {
  for (int round = 0; round < 20 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(UFDK_InitHidden(0, 'E'), 1);
    std::filesystem::remove(temp_.file("link.img"));
    int mine = 0;
    EXPECT_TRUE(run_in_two_processes(
        [&] { return UFDK_DetachDrive('E') == 1 && attach_hard_link('F'); },
        [&] { return write_all(1, 'F') == kFilesEach; }, [&] { mine = write_all(0, 'E'); }));
    EXPECT_EQ(mine, kFilesEach);
    expect_every_file(2);
  }
}

}  // namespace
}  // namespace ufdk::testing
