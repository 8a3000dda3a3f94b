/*
 * Tries the open itself and turns a failure into a readable message, looking at the node's owner
 * group and mode when missing rights were the cause.
 */
#include "platform/linux/node_access.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ufdk::platform {
namespace {

std::string group_name(gid_t gid) {
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->gr_name;
  return std::to_string(gid);
}

}  // namespace

std::string device_node_access_problem(const std::filesystem::path& node) {
  const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  // Saved at once, because the string building and the stat below may overwrite errno.
  const int error = errno;
  std::string problem = "cannot open " + node.string() + ": " + std::strerror(error);
  struct stat st {};
  if ((error == EACCES || error == EPERM) && ::stat(node.c_str(), &st) == 0) {
    // The group needs both read and write, as the open asked for: 0660 names the group, 0640 does
    // not.
    if ((st.st_mode & S_IRWXG) == (S_IRGRP | S_IWGRP) || (st.st_mode & S_IRWXG) == S_IRWXG)
      problem += "; members of group '" + group_name(st.st_gid) + "' may open it";
    else
      problem += "; only its owner may open it";
  }
  return problem;
}

}  // namespace ufdk::platform
