#include "serial_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

#include "../tool.h"

namespace ufdk::tool::provision {
namespace {

// The file may hold one more than this, 4294967296, which means that the numbers are used up.
constexpr uint64_t kLargestSerial = 0xFFFFFFFFu;

// An exclusive lock beside the state file: the state itself is replaced by
// rename, so a lock on it would not outlive the first run's update.
class StateLock {
 public:
  explicit StateLock(const std::filesystem::path& state) {
    const std::string path = state.string() + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw ToolError("cannot open " + path + ": " + std::strerror(errno));
    // flock() waits for the holder to finish; a signal only restarts the wait. A constructor that
    // throws gets no destructor call, so the descriptor is closed here.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      ::close(fd_);
      throw ToolError("cannot lock " + path + ": " + std::strerror(errno));
    }
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock() { ::close(fd_); }  // closing drops the lock

 private:
  int fd_ = -1;
};

uint64_t read_state(const std::filesystem::path& state, uint64_t start) {
  std::error_code ec;
  if (!std::filesystem::exists(state, ec)) return start;
  std::ifstream in(state);
  std::string text;
  if (!in || !std::getline(in, text))
    throw ToolError("cannot read the serial state " + state.string());
  // Ten digits fit 4294967296 and keep stoull() from overflowing; 9999999999 gets this far and
  // fails the range check.
  const bool digits = !text.empty() && text.size() <= 10 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoull(text) > kLargestSerial + 1)
    throw ToolError("the serial state " + state.string() + " holds no serial number");
  return std::stoull(text);
}

void write_all(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

void replace_state(const std::filesystem::path& state, uint64_t next) {
  const std::string temp = state.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw ToolError("cannot create " + temp + ": " + std::strerror(errno));
  try {
    write_all(fd, std::to_string(next) + "\n", temp);
    // The data is synced before the rename, or a crash could leave the state's name on an empty
    // file.
    if (::fsync(fd) != 0) throw ToolError("cannot write " + temp + ": " + std::strerror(errno));
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(temp.c_str(), state.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw ToolError("cannot replace " + state.string() + ": " + std::strerror(error));
  }
  // The rename itself reaches the disk with its folder.
  const std::filesystem::path folder = state.has_parent_path() ? state.parent_path() : ".";
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

uint64_t peek_serial_state(const std::filesystem::path& state, uint64_t start) {
  const StateLock lock(state);
  return read_state(state, start);
}

uint64_t take_serial_numbers(const std::filesystem::path& state, uint64_t start, uint64_t count,
                             const std::function<void(uint64_t first)>& record) {
  const StateLock lock(state);
  const uint64_t first = read_state(state, start);
  if (first + count > kLargestSerial + 1)
    throw ToolError("the serial state " + state.string() + " has run out of numbers");
  if (record) record(first);
  replace_state(state, first + count);
  return first;
}

std::string SerialPattern::format(uint64_t number) const {
  std::string digits = std::to_string(number);
  if (digits.size() < width) digits.insert(0, width - digits.size(), zeros ? '0' : ' ');
  return prefix + digits + suffix;
}

// Read by hand, never handed to printf: the pattern comes from a file.
SerialPattern parse_serial_pattern(const std::string& text) {
  SerialPattern p;
  bool seen = false;
  std::string* out = &p.prefix;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
      throw ToolError("expected printable ASCII");
    if (c != '%') {
      *out += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      *out += '%';
      ++i;
      continue;
    }
    if (seen) throw ToolError("expected one number (%u) only");
    size_t j = i + 1;
    if (j < text.size() && text[j] == '0') {
      p.zeros = true;
      ++j;
    }
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && p.width < 100)
      p.width = p.width * 10 + static_cast<unsigned>(text[j++] - '0');
    if (j >= text.size() || (text[j] != 'u' && text[j] != 'd'))
      throw ToolError("expected %u, %Nu or %0Nu for the number");
    seen = true;
    out = &p.suffix;
    i = j;
  }
  if (!seen) throw ToolError("expected a number (%u) in the pattern");
  return p;
}

}  // namespace ufdk::tool::provision
