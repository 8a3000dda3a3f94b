// Store writes on one drive from two processes at once.
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "hiddenstore/store_concurrency_test.h"
#include "support/design_store.h"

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

// Runs `child` in a forked process and waits for it; whether it succeeded.
template <typename Child>
bool run_in_child(Child child) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) ::_exit(child() ? 0 : 1);
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a process keeps of the directory between puts must not outlive a
// change by another process, even one that leaves sector 0 as it was: here
// the other process deletes x and stores z in a full store, whose compaction
// moves y down to x's slot and brings every counter back to its old value.
// Replacing y must then retire y where it now is, not z in y's old slot.
TEST_F(StoreConcurrency, PutsAfterAnotherProcessRewroteTheDirectoryLandWhereTheDriveSays) {
  // D = 2, K = 30: slots 1..15 in sector 0, x and y in sector 1.
  ASSERT_EQ(UFDK_InitHidden(32, 'E'), 1);
  std::map<std::string, std::vector<uint8_t>> files;
  auto put = [&](const std::string& name, size_t bytes, uint8_t seed) {
    const auto data = hiddenstore::testing::pattern(bytes, seed);
    const auto path = temp_.file("src-" + name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    files[name] = data;
    return UFDK_WriteDataToHidden(path.c_str(), name.c_str(), 1, 'E', nullptr) == 1;
  };
  for (int k = 0; k < 15; ++k)
    ASSERT_TRUE(put("f" + std::to_string(k), 500, static_cast<uint8_t>(k)));
  ASSERT_TRUE(put("x", 400, 0x51));
  ASSERT_TRUE(put("y", 14 * 512, 0x52));  // the store is full
  std::vector<uint8_t> sector0(512);
  ASSERT_EQ(UFDK_ReadHiddenAreaSectors(sector0.data(), 0, 1, 'E'), 1);

  files.erase("x");
  ASSERT_TRUE(run_in_child(
      [&] { return UFDK_DeleteDataInHidden("x", 1, 'E', nullptr) == 1 && put("z", 300, 0x53); }));
  files["z"] = hiddenstore::testing::pattern(300, 0x53);
  std::vector<uint8_t> after(512);
  ASSERT_EQ(UFDK_ReadHiddenAreaSectors(after.data(), 0, 1, 'E'), 1);
  ASSERT_EQ(after, sector0) << "the case needs sector 0 unchanged";

  ASSERT_TRUE(put("y", 14 * 512, 0x54));
  // And a new name after it, from the state learnt again.
  ASSERT_TRUE(run_in_child([&] { return UFDK_DeleteDataInHidden("f3", 1, 'E', nullptr) == 1; }));
  files.erase("f3");
  ASSERT_TRUE(put("w", 200, 0x55));

  std::vector<uint8_t> image(32 * 512);
  ASSERT_EQ(UFDK_ReadHiddenAreaSectors(image.data(), 0, 32, 'E'), 1);
  const auto view = design::read_design_store(image);
  for (const auto& p : view.problems) ADD_FAILURE() << "design reader: " << p;
  EXPECT_EQ(view.names().size(), files.size());
  for (const auto& [name, bytes] : files) EXPECT_EQ(view.file(name), bytes) << name;
}

}  // namespace
}  // namespace ufdk::testing
