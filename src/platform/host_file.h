// Host files the library reads and writes (a file copied into or out of the
// hidden store, a CD-ROM image). The operations see them only
// through these two small interfaces, so tests can hand in sources that lie
// about their size or sinks that fail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace ufdk::platform {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The file's size in bytes as the platform reports it for the open file.
  virtual uint64_t size() = 0;
  // Fills buffer unless the file ends first; bytes read, or nullopt on error.
  virtual std::optional<size_t> read(std::span<uint8_t> buffer) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool write(std::span<const uint8_t> bytes) = 0;
  // Everything has been written: only now may the bytes replace what the
  // target held. A sink dropped without it leaves the target as it was.
  virtual bool commit() { return true; }
};

// Bytes already in memory, handed out piece by piece like a file's; they
// must outlive the source.
class SpanSource : public ByteSource {
 public:
  explicit SpanSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t size() override { return bytes_.size(); }
  std::optional<size_t> read(std::span<uint8_t> buffer) override;

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// An existing file opened for reading; null when it cannot be opened.
std::unique_ptr<ByteSource> open_source_file(const char* path);
// A file written beside `path` and renamed over it at commit, so a copy that
// fails leaves an existing file untouched; a target that is no regular file
// (a device, a pipe) is written directly. Null when it cannot be created.
std::unique_ptr<ByteSink> create_target_file(const char* path);

}  // namespace ufdk::platform
