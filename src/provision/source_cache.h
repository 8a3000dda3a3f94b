// The recipe's sources (the CD-ROM image, the hidden files) as the drives of
// one process share them: each file is read once while drives use it and
// written to every drive from memory, and every drive gets the bytes the
// process read first: a source whose content changes later fails the drives
// that would get the new bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "common/failure_cause.h"

namespace ufdk::provision {

// The most source bytes held at once; a source that does not fit beside the
// others is streamed from its file per drive, checked by its digest.
inline constexpr uint64_t kHeldSourceLimit = uint64_t{512} << 20;

// A source's bytes in memory of their own, which the system may back with
// large pages, so a large image is read in with few page faults.
class SourceBytes {
 public:
  explicit SourceBytes(size_t size);
  ~SourceBytes();
  SourceBytes(const SourceBytes&) = delete;
  SourceBytes& operator=(const SourceBytes&) = delete;

  size_t size() const { return size_; }
  uint8_t* data() { return data_; }
  std::span<const uint8_t> view() const { return {data_, size_}; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

struct HeldSource {
  std::shared_ptr<const SourceBytes> bytes;  // null: streamed from its file
  std::string sha256;                        // the digest every drive of the run gets
  uint64_t size = 0;
  std::string problem;  // why the source cannot be used; empty when it can
  Result cause = Result::kOk;

  bool usable() const { return problem.empty(); }
};

// The source at path for one drive, held until the drive lets it go. A file
// whose device, inode, size or modification time differ from the last read
// is read anew and held to the digest of the first.
HeldSource hold_source(const std::filesystem::path& path);

// Bytes read from sources so far by this process (for tests and the bench).
uint64_t source_bytes_read();

}  // namespace ufdk::provision
