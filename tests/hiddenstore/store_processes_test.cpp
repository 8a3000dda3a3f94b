// Store writes on one drive from two processes at once.
#include <sys/wait.h>
#include <unistd.h>

#include "hiddenstore/store_concurrency_test.h"

namespace ufdk::testing {
namespace {

// Forks a child that blocks on a pipe until the parent writes a byte, so both processes run
// write_all on one drive at about the same time.
TEST_F(StoreConcurrency, TwoProcessesWritingToOneDriveKeepEveryFile) {
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, skipping the exit handlers copied from the parent; its exit
  // status alone carries its result.
  if (child == 0) {
    char byte = 0;
    const bool started = ::read(go[0], &byte, 1) == 1;
    ::_exit(started && write_all(1) == kFilesEach ? 0 : 1);
  }
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  const int mine = write_all(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(go[0]);
  ::close(go[1]);
  EXPECT_EQ(mine, kFilesEach);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  expect_every_file(2);
}

}  // namespace
}  // namespace ufdk::testing
