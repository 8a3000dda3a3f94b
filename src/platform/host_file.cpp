#include "platform/host_file.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <system_error>

namespace ufdk::platform {
namespace {

class FileSource final : public ByteSource {
 public:
  explicit FileSource(std::ifstream file) : file_(std::move(file)) {}

  uint64_t size() override {
    const auto here = file_.tellg();
    file_.seekg(0, std::ios::end);
    const auto end = file_.tellg();
    file_.seekg(here);
    return end < 0 ? 0 : static_cast<uint64_t>(end);
  }

  std::optional<size_t> read(std::span<uint8_t> buffer) override {
    file_.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    if (file_.bad()) return std::nullopt;
    const auto got = static_cast<size_t>(file_.gcount());
    if (file_.eof()) file_.clear();  // a later read may find bytes appended since
    return got;
  }

 private:
  std::ifstream file_;
};

#ifndef _WIN32
// The source through its descriptor: one open, one fstat for the kind and
// the size, and reads that stop once the bytes counted at the open are
// delivered, so a small file costs one read.
class DescriptorSource final : public ByteSource {
 public:
  DescriptorSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~DescriptorSource() override { ::close(fd_); }
  DescriptorSource(const DescriptorSource&) = delete;
  DescriptorSource& operator=(const DescriptorSource&) = delete;

  uint64_t size() override { return size_; }

  std::optional<size_t> read(std::span<uint8_t> buffer) override {
    size_t got = 0;
    while (got < buffer.size()) {
      // Past the counted bytes a read would only find the end or bytes the
      // put does not take.
      if (offset_ >= size_ && got > 0) break;
      const ssize_t n = ::read(fd_, buffer.data() + got, buffer.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      got += static_cast<size_t>(n);
      offset_ += static_cast<uint64_t>(n);
    }
    return got;
  }

 private:
  int fd_;
  uint64_t size_;
  uint64_t offset_ = 0;
};
#endif

// Writes the target itself, or (`part` set) a file of its own beside it that
// is renamed over the target once whole and removed when the copy ends any
// other way.
class FileSink final : public ByteSink {
 public:
  FileSink(std::ofstream file, std::filesystem::path target,
           std::optional<std::filesystem::path> part)
      : file_(std::move(file)), target_(std::move(target)), part_(std::move(part)) {}
  ~FileSink() override {
    if (!part_ || committed_) return;
    file_.close();
    std::error_code ignored;
    std::filesystem::remove(*part_, ignored);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  bool write(std::span<const uint8_t> bytes) override {
    file_.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    file_.flush();
    return static_cast<bool>(file_);
  }

  bool commit() override {
    file_.close();
    if (file_.fail()) return false;
    if (!part_) return true;
    std::error_code ec;
    // A target that existed keeps its permissions.
    const auto existing = std::filesystem::status(target_, ec);
    if (!ec && std::filesystem::exists(existing))
      std::filesystem::permissions(*part_, existing.permissions(), ec);
    std::filesystem::rename(*part_, target_, ec);
    committed_ = !ec;
    return committed_;
  }

 private:
  std::ofstream file_;
  std::filesystem::path target_;
  std::optional<std::filesystem::path> part_;
  bool committed_ = false;
};

// A name beside the target that no other copy, in this process or another, is using.
std::filesystem::path part_name_for(const std::filesystem::path& target) {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  auto name = target;
  name += ".part-" + std::to_string(random()) + "-" + std::to_string(++counter);
  return name;
}

}  // namespace

std::optional<size_t> SpanSource::read(std::span<uint8_t> buffer) {
  const size_t n = std::min(buffer.size(), bytes_.size() - at_);
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
  at_ += n;
  return n;
}

std::unique_ptr<ByteSource> open_source_file(const char* path) {
#ifndef _WIN32
  // Non-blocking for the open alone: a FIFO would otherwise wait for a writer.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Only a regular file has a size to copy; its reads ignore O_NONBLOCK.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<DescriptorSource>(fd, static_cast<uint64_t>(st.st_size));
#else
  std::error_code ec;
  // Only a regular file has a size to copy; opening a FIFO would wait for a writer.
  if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return nullptr;
  return std::make_unique<FileSource>(std::move(file));
#endif
}

std::unique_ptr<ByteSink> create_target_file(const char* path) {
  const std::filesystem::path target(path);
  std::error_code ec;
  const auto status = std::filesystem::status(target, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    if (!file.is_open()) return nullptr;
    return std::make_unique<FileSink>(std::move(file), target, std::nullopt);
  }
  auto part = part_name_for(target);
  std::ofstream file(part, std::ios::binary | std::ios::trunc);
  if (!file.is_open()) return nullptr;
  return std::make_unique<FileSink>(std::move(file), target, std::move(part));
}

}  // namespace ufdk::platform
