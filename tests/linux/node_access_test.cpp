// The reason given when a device node cannot be opened.
#include "platform/linux/node_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ufdk {
namespace {

// Checks the exact message device_node_access_problem returns, first for a path that does not
// exist, then for a node whose mode shuts the caller out. The second case needs root, since it
// builds the node and asks from an unprivileged child.
TEST(NodeAccess, MissingNodeIsNamedWithTheSystemReason) {
  const std::string problem = platform::device_node_access_problem("/dev/ufdk-no-such-node");
  EXPECT_EQ(problem, "cannot open /dev/ufdk-no-such-node: No such file or directory");
}

TEST(NodeAccess, MissingRightsNameTheGroupThatGrantsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  char pattern[] = "/tmp/ufdk-node-XXXXXX";
  // mkdtemp leaves the directory open to its owner alone; the wider mode lets the child reach the
  // node, so the node's own mode decides.
  const std::filesystem::path dir = ::mkdtemp(pattern);
  ::chmod(dir.c_str(), 0755);
  const auto node = dir / "sg7";
  std::ofstream(node).close();
  ASSERT_EQ(::chown(node.c_str(), 0, 6), 0);  // root:disk, as udev leaves sg nodes
  ASSERT_EQ(::chmod(node.c_str(), 0660), 0);

  // A user outside the group asks in a child process.
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    // The group goes first, because setgid would be refused once root is given up.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string problem = platform::device_node_access_problem(node);
    const auto written = ::write(pipeEnds[1], problem.data(), problem.size());
    ::_exit(written == static_cast<ssize_t>(problem.size()) ? 0 : 3);
  }
  ::close(pipeEnds[1]);
  std::string problem;
  char chunk[256];
  // Reads until end of file, which comes once the child's write end is closed too.
  for (ssize_t n; (n = ::read(pipeEnds[0], chunk, sizeof(chunk))) > 0;) problem.append(chunk, n);
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(problem, "cannot open " + node.string() +
                         ": Permission denied; members of group 'disk' may open it");
}

}  // namespace
}  // namespace ufdk
