#include "source_cache.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "digest.h"

namespace ufdk::provision {

#ifdef _WIN32
SourceBytes::SourceBytes(size_t size) : data_(new uint8_t[size == 0 ? 1 : size]), size_(size) {}
SourceBytes::~SourceBytes() {
  delete[] data_;
}
#else
SourceBytes::SourceBytes(size_t size) : size_(size) {
  void* p = ::mmap(nullptr, size == 0 ? 1 : size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  ::madvise(p, size, MADV_HUGEPAGE);
  data_ = static_cast<uint8_t*>(p);
}
SourceBytes::~SourceBytes() {
  ::munmap(data_, size_ == 0 ? 1 : size_);
}
#endif

namespace {

// What tells one version of a file from the next without reading it.
struct FileIdentity {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t changed = 0;  // modification time, in the file clock's ticks
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  std::error_code ec;
  FileIdentity id;
  id.size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  id.changed =
      static_cast<int64_t>(std::filesystem::last_write_time(path, ec).time_since_epoch().count());
  if (ec) return std::nullopt;
#ifndef _WIN32
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
#endif
  return id;
}

std::atomic<uint64_t> bytesRead{0};
std::atomic<uint64_t> bytesHeld{0};

// Room for size more bytes among the held ones; false when they would pass
// the limit.
bool reserve(uint64_t size) {
  uint64_t held = bytesHeld.load();
  do {
    if (size > kHeldSourceLimit - std::min(held, kHeldSourceLimit)) return false;
  } while (!bytesHeld.compare_exchange_weak(held, held + size));
  return true;
}

// The bytes count against the limit until the last drive lets them go.
std::shared_ptr<const SourceBytes> held_bytes(std::unique_ptr<SourceBytes> bytes,
                                              uint64_t reserved) {
  return std::shared_ptr<const SourceBytes>(bytes.release(), [reserved](const SourceBytes* b) {
    bytesHeld -= reserved;
    delete b;
  });
}

struct ReadOutcome {
  std::optional<std::string> sha256;   // nullopt: the file could not be read whole
  std::unique_ptr<SourceBytes> bytes;  // when kept
};

// One pass over the file: its digest, and its bytes when keep is set (read
// straight into the held buffer).
ReadOutcome read_source(const std::filesystem::path& path, uint64_t size,
                        std::unique_ptr<SourceBytes> into_buffer) {
  ReadOutcome out;
  const bool keep = into_buffer != nullptr;
  out.bytes = std::move(into_buffer);
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  Sha256 digest;
  constexpr size_t kPiece = size_t{1} << 20;
  std::vector<uint8_t> chunk(keep ? 0 : kPiece);
  uint64_t total = 0;
  while (in) {
    // One byte past the size too, so that a file grown since its size was taken shows.
    const size_t want =
        keep ? static_cast<size_t>(std::min<uint64_t>(kPiece, size - std::min(total, size)))
             : kPiece;
    uint8_t one = 0;
    uint8_t* into = keep ? (want != 0 ? out.bytes->data() + total : &one) : chunk.data();
    in.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(want != 0 ? want : 1));
    const auto got = static_cast<size_t>(in.gcount());
    bytesRead += got;
    total += got;
    if (total > size || !digest.update(std::span<const uint8_t>(into, got))) return out;
  }
  if (!in.eof() || total != size) return out;
  std::string hex = digest.hex();
  if (!hex.empty()) out.sha256 = std::move(hex);
  return out;
}

struct Entry {
  std::mutex mutex;       // held while the file is read: the other drives wait for it
  std::string runSha256;  // the digest of the first read: what every drive gets
  std::optional<FileIdentity> seen;
  std::string seenSha256;
  std::weak_ptr<const SourceBytes> bytes;  // of the run's content, while drives hold it
};

std::shared_ptr<Entry> entry_for(const std::filesystem::path& path) {
  static std::mutex mapMutex;
  static std::map<std::string, std::shared_ptr<Entry>> entries;
  std::error_code ec;
  const std::lock_guard lock(mapMutex);
  auto& slot = entries[std::filesystem::absolute(path, ec).lexically_normal().string()];
  if (!slot) slot = std::make_shared<Entry>();
  return slot;
}

HeldSource problem(std::string why, Result cause) {
  HeldSource s;
  s.problem = std::move(why);
  s.cause = cause;
  return s;
}

HeldSource changed(const std::filesystem::path& path, const Entry& entry) {
  return problem(path.string() + " changed during the run: its SHA-256 is now " + entry.seenSha256 +
                     ", the run's drives got " + entry.runSha256,
                 Result::kHostFileError);
}

}  // namespace

HeldSource hold_source(const std::filesystem::path& path) {
  const auto entry = entry_for(path);
  const std::lock_guard lock(entry->mutex);
  const auto id = identity_of(path);
  if (!id) return problem("cannot read " + path.string(), Result::kHostFileError);
  HeldSource held;
  held.size = id->size;
  const bool known = entry->seen == id;
  if (known) {
    if (entry->seenSha256 != entry->runSha256) return changed(path, *entry);
    held.sha256 = entry->runSha256;
    held.bytes = entry->bytes.lock();
    if (held.bytes) return held;
  }
  std::unique_ptr<SourceBytes> buffer;
  bool keep = reserve(id->size);
  if (keep) {
    try {
      buffer = std::make_unique<SourceBytes>(static_cast<size_t>(id->size));
    } catch (const std::bad_alloc&) {
      // No memory for it now: streamed like a source past the limit.
      bytesHeld -= id->size;
      keep = false;
    }
  }
  // Too large to hold beside the others and already known: streamed as it is.
  if (known && !keep) return held;
  ReadOutcome read = read_source(path, id->size, std::move(buffer));
  // Read as it was when it was looked at, or it is no one version of the file.
  if (!read.sha256 || identity_of(path) != id) {
    if (keep) bytesHeld -= id->size;
    return problem("cannot read " + path.string() + " whole", Result::kHostFileError);
  }
  entry->seen = id;
  entry->seenSha256 = *read.sha256;
  if (entry->runSha256.empty()) entry->runSha256 = *read.sha256;
  if (entry->seenSha256 != entry->runSha256) {
    if (keep) bytesHeld -= id->size;
    return changed(path, *entry);
  }
  held.sha256 = entry->runSha256;
  if (keep) {
    held.bytes = held_bytes(std::move(read.bytes), id->size);
    entry->bytes = held.bytes;
  }
  return held;
}

uint64_t source_bytes_read() {
  return bytesRead.load();
}

}  // namespace ufdk::provision
