// Looks for secrets left in the process's own writable memory: every
// writable mapping of /proc/self/maps, read through /proc/self/mem, the stack
// below the caller's frame included. The secrets are held masked, so the
// scan never finds its own copy of what it looks for.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/secure_wipe.h"

namespace ufdk::testing {

inline constexpr uint8_t kScanMask = 0xA5;

// One secret as the scan holds it: a name for the report and its bytes,
// each XORed with kScanMask.
struct MaskedSecret {
  std::string name;
  std::vector<uint8_t> masked;
};

// Masks `secret` into a MaskedSecret and wipes the plain bytes.
inline MaskedSecret mask_and_wipe(std::string name, std::span<uint8_t> secret) {
  MaskedSecret out{std::move(name), {}};
  out.masked.reserve(secret.size());
  for (uint8_t b : secret) out.masked.push_back(static_cast<uint8_t>(b ^ kScanMask));
  secure_wipe(secret);
  return out;
}

struct ScanHit {
  std::string secret;
  uintptr_t address = 0;
  std::string mapping;  // the maps line's name: [heap], [stack], a file, or empty
};

namespace scan_detail {

struct Region {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  std::string name;
};

inline std::vector<Region> writable_regions() {
  std::vector<Region> regions;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    if (name == "[vvar]" || name == "[vsyscall]" || name.starts_with("[vvar")) continue;
    const auto dash = range.find('-');
    regions.push_back({std::stoul(range.substr(0, dash), nullptr, 16),
                       std::stoul(range.substr(dash + 1), nullptr, 16), name});
  }
  return regions;
}

// The scan's own read buffer lives in a mapping of its own, left out of the
// scan; it is zeroed before it goes.
class ReadBuffer {
 public:
  static constexpr size_t kSize = size_t{1} << 20;
  ReadBuffer()
      : bytes_(static_cast<uint8_t*>(
            ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
  ~ReadBuffer() {
    if (bytes_ == MAP_FAILED) return;
    secure_wipe({bytes_, kSize});
    ::munmap(bytes_, kSize);
  }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  bool ok() const { return bytes_ != MAP_FAILED; }
  uint8_t* data() const { return bytes_; }
  bool holds(uintptr_t address) const {
    const auto first = reinterpret_cast<uintptr_t>(bytes_);
    return address >= first && address < first + kSize;
  }

 private:
  uint8_t* bytes_;
};

// Where `secret` starts in `bytes`; the overlap between reads is the caller's.
inline void find_all(const uint8_t* bytes, size_t size, uintptr_t base, const MaskedSecret& secret,
                     const std::string& mapping, std::vector<ScanHit>& hits) {
  const size_t n = secret.masked.size();
  if (n == 0 || size < n) return;
  const uint8_t first = secret.masked[0] ^ kScanMask;
  for (size_t i = 0; i + n <= size;) {
    const auto* at = static_cast<const uint8_t*>(std::memchr(bytes + i, first, size - n + 1 - i));
    if (at == nullptr) return;
    i = static_cast<size_t>(at - bytes);
    size_t k = 1;
    while (k < n && static_cast<uint8_t>(bytes[i + k] ^ kScanMask) == secret.masked[k]) ++k;
    if (k == n) hits.push_back({secret.name, base + i, mapping});
    ++i;
  }
}

}  // namespace scan_detail

using AddressRanges = std::vector<std::pair<uintptr_t, uintptr_t>>;

inline std::vector<ScanHit> scan_from_here(const std::vector<MaskedSecret>& secrets,
                                           const AddressRanges& spared) {
  std::vector<ScanHit> hits;
  scan_detail::ReadBuffer buffer;
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0 || !buffer.ok()) {
    if (mem >= 0) ::close(mem);
    hits.push_back({"(scan)", 0, "cannot read /proc/self/mem"});
    return hits;
  }
  size_t longest = 0;
  for (const auto& s : secrets) longest = std::max(longest, s.masked.size());
  const auto regions = scan_detail::writable_regions();
  std::vector<ScanHit> found;
  for (const auto& region : regions) {
    // Reads overlap by the longest secret, so one across a seam is found.
    const size_t step = scan_detail::ReadBuffer::kSize - longest;
    for (uintptr_t at = region.begin; at < region.end; at += step) {
      const size_t want = std::min<uintptr_t>(scan_detail::ReadBuffer::kSize, region.end - at);
      const ssize_t got = ::pread(mem, buffer.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      for (const auto& s : secrets)
        scan_detail::find_all(buffer.data(), static_cast<size_t>(got), at, s, region.name, found);
      if (static_cast<size_t>(got) < want) break;
    }
  }
  ::close(mem);
  for (auto& hit : found) {
    if (buffer.holds(hit.address)) continue;
    const bool isSpared = std::any_of(spared.begin(), spared.end(), [&](const auto& range) {
      return hit.address >= range.first && hit.address < range.second;
    });
    if (isSpared) continue;
    if (std::any_of(hits.begin(), hits.end(),
                    [&](const ScanHit& h) { return h.address == hit.address; }))
      continue;  // found twice across a seam
    hits.push_back(std::move(hit));
  }
  return hits;
}

// Every place in writable memory that holds one of the secrets, leaving out
// the address ranges in `spared` (pairs of first and one-past-last address).
// The scan runs on a thread of its own, so the caller's stack below its frame
// (where the calls it made left their frames) is read as they left it.
[[gnu::noinline]] inline std::vector<ScanHit> scan_writable_memory(
    const std::vector<MaskedSecret>& secrets, const AddressRanges& spared = {}) {
  std::vector<ScanHit> hits;
  std::thread([&] { hits = scan_from_here(secrets, spared); }).join();
  return hits;
}

inline std::string describe(const std::vector<ScanHit>& hits) {
  std::ostringstream out;
  for (const auto& hit : hits)
    out << hit.secret << " at 0x" << std::hex << hit.address << std::dec << " in "
        << (hit.mapping.empty() ? "(anonymous)" : hit.mapping) << "\n";
  return out.str();
}

}  // namespace ufdk::testing
