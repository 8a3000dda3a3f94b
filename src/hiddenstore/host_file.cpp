/*
 * Wraps binary file streams as the byte source and sink that store operations copy through; a file
 * that cannot be opened gives a null pointer.
 */
#include "hiddenstore/host_file.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace ufdk::hiddenstore {
namespace {

class FileSource final : public ByteSource {
 public:
  explicit FileSource(std::ifstream file) : file_(std::move(file)) {}

  uint64_t size() override {
    const auto here = file_.tellg();
    file_.seekg(0, std::ios::end);
    const auto end = file_.tellg();
    // The position goes back, so asking for the size midway does not disturb the reads.
    file_.seekg(here);
    return end < 0 ? 0 : static_cast<uint64_t>(end);
  }

  // Reaching the end of the file gives a short count, down to 0; only a stream gone bad gives
  // nullopt.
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

class FileSink final : public ByteSink {
 public:
  explicit FileSink(std::ofstream file) : file_(std::move(file)) {}

  bool write(std::span<const uint8_t> bytes) override {
    file_.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    // Flushed each time so that an error held back by the stream's buffering shows in this call's
    // result.
    file_.flush();
    return static_cast<bool>(file_);
  }

 private:
  std::ofstream file_;
};

}  // namespace

std::unique_ptr<ByteSource> open_source_file(const char* path) {
  std::error_code ec;
  // Only a regular file has a size to copy; opening a FIFO would wait for a writer.
  if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return nullptr;
  return std::make_unique<FileSource>(std::move(file));
}

std::unique_ptr<ByteSink> create_target_file(const char* path) {
  // An existing file loses its contents here, before any byte is written.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file.is_open()) return nullptr;
  return std::make_unique<FileSink>(std::move(file));
}

}  // namespace ufdk::hiddenstore
