/*
 * Keeps a virtual drive's image on disk: positioned I/O on one native handle, and the translation
 * between ImageHeader and its fixed little-endian bytes. The I/O exists twice, for Win32 and
 * POSIX, and both halves finish short transfers in a loop and read zeros behind the end of the
 * file. The header functions work on byte buffers and never touch the file, so a caller moves
 * those bytes with read_at and write_at. encode_header writes its input without validating it,
 * while decode_header refuses bad identity, geometry or region placement and quietly drops fault
 * values that make no sense. The two share one set of offsets and flag bits and must change
 * together.
 */
#include "image_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "byte_fields.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ufdk::emu {

// --- the file ---------------------------------------------------------------

#ifdef _WIN32

namespace {
HANDLE as_handle(intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

// Call it right after the failing call, as a later API call may replace the thread's last error.
std::string last_error_text(const char* what) {
  return std::string(what) + " (error " + std::to_string(GetLastError()) + ")";
}

// Others may open the file for reading and writing meanwhile, but deleting or renaming it is
// refused while this handle is open, because FILE_SHARE_DELETE is not given. On failure the caller
// gets INVALID_HANDLE_VALUE, which is not null.
HANDLE open_file(const std::filesystem::path& path, DWORD disposition, std::string* error,
                 const char* what) {
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (error) *error = last_error_text(what) + ": " + path.string();
  }
  return h;
}
}  // namespace

std::unique_ptr<ImageFile> ImageFile::create_new(const std::filesystem::path& path,
                                                 std::string* error) {
  // CREATE_NEW fails if the path exists, so an image already there is never overwritten.
  const HANDLE h = open_file(path, CREATE_NEW, error, "cannot create image");
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  // The object owns the handle from here on and closes it on every way out. The constructor is
  // private, hence new instead of make_unique.
  std::unique_ptr<ImageFile> file(new ImageFile(reinterpret_cast<intptr_t>(h)));
  {
    DWORD returned = 0;
    // Best effort: without sparse support the file is simply allocated.
    DeviceIoControl(as_handle(file->handle_), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned,
                    nullptr);
  }
  return file;
}

std::unique_ptr<ImageFile> ImageFile::open_existing(const std::filesystem::path& path,
                                                    std::string* error) {
  const HANDLE h = open_file(path, OPEN_EXISTING, error, "cannot open image");
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::unique_ptr<ImageFile>(new ImageFile(reinterpret_cast<intptr_t>(h)));
}

ImageFile::~ImageFile() {
  CloseHandle(as_handle(handle_));
}

bool ImageFile::read_at(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    // On a handle opened without FILE_FLAG_OVERLAPPED the call still blocks; the structure only
    // carries the offset, split into two 32-bit halves, so no separate seek is needed.
    OVERLAPPED at{};
    const uint64_t pos = offset + done;
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    // ReadFile counts in a 32-bit DWORD, so larger buffers go in steps of at most 1 GiB.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(as_handle(handle_), out.data() + done, want, &got, &at)) {
      // With an explicit offset, a read at the end of the file fails with this error instead of
      // returning 0 bytes. It is turned into the 0-byte case below.
      if (GetLastError() != ERROR_HANDLE_EOF) return false;
      got = 0;
    }
    if (got == 0) {  // past the end of a shortened file
      std::fill(out.begin() + static_cast<ptrdiff_t>(done), out.end(), uint8_t{0});
      return true;
    }
    done += got;
  }
  return true;
}

// On false, an earlier part of the data may already be in the file; nothing is rolled back.
bool ImageFile::write_at(uint64_t offset, std::span<const uint8_t> in) {
  size_t done = 0;
  while (done < in.size()) {
    OVERLAPPED at{};
    const uint64_t pos = offset + done;
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    const DWORD want = static_cast<DWORD>(std::min<size_t>(in.size() - done, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(as_handle(handle_), in.data() + done, want, &put, &at) || put == 0) {
      return false;
    }
    done += put;
  }
  return true;
}

bool ImageFile::set_size(uint64_t size) {
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  // SetEndOfFile cuts or extends at the file pointer, so the pointer moves first. Leaving it there
  // does no harm, since reads and writes bring their own offsets.
  return SetFilePointerEx(as_handle(handle_), end, nullptr, FILE_BEGIN) &&
         SetEndOfFile(as_handle(handle_));
}

std::string ImageFile::identity() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(as_handle(handle_), &info)) return {};
  // The high half is widened before the shift; a 32-bit value cannot be shifted by 32.
  const uint64_t index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return "file:" + std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(index);
}

std::optional<uint64_t> ImageFile::size() const {
  LARGE_INTEGER s;
  if (!GetFileSizeEx(as_handle(handle_), &s)) return std::nullopt;
  return static_cast<uint64_t>(s.QuadPart);
}

#else

namespace {
// Reads errno, so it has to run before another call can change it.
std::string errno_text(const char* what, const std::filesystem::path& path) {
  return std::string(what) + ": " + path.string() + ": " + std::strerror(errno);
}
}  // namespace

std::unique_ptr<ImageFile> ImageFile::create_new(const std::filesystem::path& path,
                                                 std::string* error) {
  // O_EXCL makes an existing path an error instead of opening it, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = errno_text("cannot create image", path);
    return nullptr;
  }
  return std::unique_ptr<ImageFile>(new ImageFile(fd));
}

std::unique_ptr<ImageFile> ImageFile::open_existing(const std::filesystem::path& path,
                                                    std::string* error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  std::optional<std::string> readOnly;
  // Only a refusal to write is worth a second try; a missing file, for example, fails at once.
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    // The reason is put into words before the second open, which may overwrite errno.
    readOnly = errno_text("opened for reading only", path);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    // If the second try failed as well, this reports its errno, not that of the first.
    if (error) *error = errno_text("cannot open image", path);
    return nullptr;
  }
  std::unique_ptr<ImageFile> file(new ImageFile(fd));
  file->readOnly_ = std::move(readOnly);
  return file;
}

ImageFile::~ImageFile() {
  ::close(static_cast<int>(handle_));
}

bool ImageFile::read_at(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::pread(static_cast<int>(handle_), out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      // A signal arrived before any byte was read; the same position is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {  // past the end of a shortened file
      // In a file of 1000 bytes, 512 bytes at offset 768 give 232 from the file and then 280
      // zeros.
      std::fill(out.begin() + static_cast<ptrdiff_t>(done), out.end(), uint8_t{0});
      return true;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

bool ImageFile::write_at(uint64_t offset, std::span<const uint8_t> in) {
  size_t done = 0;
  while (done < in.size()) {
    const ssize_t put = ::pwrite(static_cast<int>(handle_), in.data() + done, in.size() - done,
                                 static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Without progress the loop would never end, so a write of 0 bytes counts as a failure.
    if (put == 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

bool ImageFile::set_size(uint64_t size) {
  // Shrinking discards the bytes behind the new end; growing adds a range that reads as zeros.
  return ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) == 0;
}

std::string ImageFile::identity() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return {};
  // Device and inode together name the file, so hard links to it and a later rename give the same
  // text.
  return "file:" + std::to_string(static_cast<uint64_t>(st.st_dev)) + ":" +
         std::to_string(static_cast<uint64_t>(st.st_ino));
}

std::optional<uint64_t> ImageFile::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

#endif

// --- the header -------------------------------------------------------------

namespace {

// Three records of 32 bytes from 128 end at 224, exactly where the fault flags begin. Raising
// kMaxLuns or the record size would run into them.
constexpr size_t kLunRecordsAt = 128;
constexpr size_t kLunRecordSize = 32;

// The image's faults, behind the last LUN record. Images written before them
// hold zeros there: no faults.
constexpr size_t kFaultFlagsAt = 224;
constexpr size_t kFailOpcodeAt = 225;
constexpr size_t kCutWritesAt = 228;
constexpr size_t kFailNthAt = 232;
constexpr size_t kHeldWritesAt = 236;
constexpr size_t kCacheSeedAt = 240;
constexpr size_t kWrapAtAt = 244;
constexpr size_t kBadFirstAt = 248;
constexpr size_t kBadLastAt = 252;
// The last field: its 4 bytes end at 260, which is kHeaderBytes. Another field behind it needs
// that constant raised.
constexpr size_t kSlowWritesAt = 256;
// Bits of the byte at kFaultFlagsAt. They tell whether a value is present, so a stored 0 differs
// from an absent one: a cut after 0 writes is a real cut.
constexpr uint8_t kFaultCut = 0x01;
constexpr uint8_t kFaultFail = 0x02;
constexpr uint8_t kFaultTorn = 0x04;
constexpr uint8_t kFaultReorder = 0x08;
constexpr uint8_t kFaultWrap = 0x10;
constexpr uint8_t kFaultBadSectors = 0x20;
constexpr uint8_t kFaultSlowWrites = 0x40;

// Bits of header byte 17.
constexpr uint8_t kOptionCipher = 0x01;
constexpr uint8_t kOptionUsb1 = 0x02;
constexpr uint8_t kOptionSelectBit5 = 0x04;

// Bits of byte 1 in a LUN record; byte 0 holds the LUN's flags unchanged.
constexpr uint8_t kLunCdrom = 0x01;
constexpr uint8_t kLunPrivateShown = 0x02;
constexpr uint8_t kLunWriteProtected = 0x04;
constexpr uint8_t kLunStatusBit6 = 0x08;

struct Region {
  uint64_t offset;
  uint64_t size;
};

// Every region must lie between the header and the data region, and no two may share a byte.
bool regions_fit(std::span<const Region> regions, uint64_t dataOffset) {
  for (size_t i = 0; i < regions.size(); ++i) {
    const Region& r = regions[i];
    // The offset is compared with dataOffset first so that the subtraction cannot go below zero.
    // Comparing the size with the room left also avoids offset + size, which could overflow on
    // values from a file.
    if (r.offset < kHeaderSize || r.offset > dataOffset || r.size > dataOffset - r.offset) {
      return false;
    }
    for (size_t j = 0; j < i; ++j) {
      const Region& o = regions[j];
      // Ends are exclusive, so regions may touch: 256 sectors from 0x1000 end at 0x21000, where
      // the memory region starts by default. The sums cannot overflow, as both regions have passed
      // the bounds check.
      if (r.offset < o.offset + o.size && o.offset < r.offset + r.size) return false;
    }
  }
  return true;
}

bool fail(std::string* error, const char* why) {
  if (error) *error = std::string("not a virtual drive image: ") + why;
  return false;
}

}  // namespace

std::optional<std::string> raw_geometry_problem(uint32_t sectorsPerPage, uint32_t pagesPerBlock) {
  // A power of two has a single bit set, which n & (n - 1) clears; 0 would pass that test and is
  // excluded separately.
  const auto power_of_two = [](uint32_t n) { return n != 0 && (n & (n - 1)) == 0; };
  if (!power_of_two(sectorsPerPage) || sectorsPerPage > kMaxRawSectorsPerPage)
    return "sectors per page must be a power of two from 1 to " +
           std::to_string(kMaxRawSectorsPerPage);
  // At the limit, 8 blocks of 4096 pages need 32768 bytes of page states, one per page, and the
  // gap before the raw flash has 61440.
  if (!power_of_two(pagesPerBlock) || pagesPerBlock > kMaxRawPagesPerBlock)
    return "pages per block must be a power of two from 1 to " +
           std::to_string(kMaxRawPagesPerBlock);
  // Both values can be within their own limits and still be too much together: 256 sectors by 4096
  // pages would make a block of 1048576 sectors.
  if (uint64_t{sectorsPerPage} * pagesPerBlock > kMaxRawSectorsPerBlock)
    return "a raw flash block may hold at most " + std::to_string(kMaxRawSectorsPerBlock) +
           " sectors";
  return std::nullopt;
}

// Rounds up to the next 1 MiB but never below kDataOffset. The default 2048 sectors end at
// 0x140000 and give 0x200000; 4096 sectors end at 0x240000 and give 0x300000.
uint64_t data_offset_after_raw_flash(uint32_t rawSectors) {
  const uint64_t end = kRawFlashOffset + uint64_t{rawSectors} * 512;
  const uint64_t aligned = (end + kDataAlignment - 1) / kDataAlignment * kDataAlignment;
  return std::max(kDataOffset, aligned);
}

void encode_header(const ImageHeader& h, std::span<uint8_t, kHeaderBytes> out) {
  // Clearing first makes gaps, unused LUN records and absent faults read as 0, whatever the buffer
  // held before.
  std::fill(out.begin(), out.end(), uint8_t{0});
  std::copy(std::begin(kImageMagic), std::end(kImageMagic), out.begin());
  store_le32(out, 8, kImageVersion);
  store_le32(out, 12, static_cast<uint32_t>(kHeaderSize));
  out[16] = static_cast<uint8_t>(h.family);
  out[17] = static_cast<uint8_t>((h.cipher ? kOptionCipher : 0) | (h.usb1 ? kOptionUsb1 : 0) |
                                 (h.rawSelectBit5 ? kOptionSelectBit5 : 0));
  store_le32(out, 20, h.fwVersion);
  store_le32(out, 24, h.totalSectors);
  store_le32(out, 28, h.ublockSectors);
  store_le64(out, 32, h.ublockOffset);
  store_le64(out, 40, h.memoryOffset);
  store_le64(out, 48, h.pageStateOffset);
  store_le64(out, 56, h.rawFlashOffset);
  store_le32(out, 64, h.rawBlocks);
  // Both fit 16 bits as long as the geometry has passed raw_geometry_problem, whose limits are 256
  // and 4096.
  store_le16(out, 68, static_cast<uint16_t>(h.rawSectorsPerPage));
  store_le16(out, 70, static_cast<uint16_t>(h.rawPagesPerBlock));
  store_le64(out, 72, h.dataOffset);
  store_le64(out, 80, h.attachGeneration);
  store_le64(out, 88, h.reloadCount);
  // LUNs past kMaxLuns are left out, and the count is cut the same way so that it matches the
  // records written below.
  out[96] = static_cast<uint8_t>(std::min(h.luns.size(), kMaxLuns));
  for (size_t i = 0; i < h.luns.size() && i < kMaxLuns; ++i) {
    const LunState& l = h.luns[i];
    const auto rec = out.subspan(kLunRecordsAt + kLunRecordSize * i, kLunRecordSize);
    rec[0] = l.flags;
    rec[1] = static_cast<uint8_t>(
        (l.cdrom ? kLunCdrom : 0) | (l.privateShown ? kLunPrivateShown : 0) |
        (l.writeProtected ? kLunWriteProtected : 0) | (l.statusBit6 ? kLunStatusBit6 : 0));
    store_le32(rec, 4, l.start);
    store_le32(rec, 8, l.publicSectors);
    store_le32(rec, 12, l.privateSectors);
    store_le32(rec, 16, l.privateStart);
  }
  const ImageFaults& f = h.faults;
  // Torn and reordered writes are stored only along with a power cut, as decode_header looks at
  // them only then.
  const bool torn = f.cutAfterWrites && f.cache.torn;
  const bool reorder = f.cutAfterWrites && f.cache.reorder != 0;
  out[kFaultFlagsAt] = static_cast<uint8_t>(
      (f.cutAfterWrites ? kFaultCut : 0) | (f.failure ? kFaultFail : 0) | (torn ? kFaultTorn : 0) |
      (reorder ? kFaultReorder : 0) | (f.wrapAt ? kFaultWrap : 0) |
      (f.badSectors ? kFaultBadSectors : 0) | (f.slowWritesMicros ? kFaultSlowWrites : 0));
  if (f.cutAfterWrites) store_le32(out, kCutWritesAt, *f.cutAfterWrites);
  // A seed without reordering is not stored, so it comes back as the default.
  if (reorder) {
    store_le32(out, kHeldWritesAt, f.cache.reorder);
    store_le32(out, kCacheSeedAt, f.cache.seed);
  }
  if (f.failure) {
    out[kFailOpcodeAt] = f.failure->opcode;
    store_le32(out, kFailNthAt, f.failure->nth);
  }
  if (f.wrapAt) store_le32(out, kWrapAtAt, *f.wrapAt);
  if (f.badSectors) {
    store_le32(out, kBadFirstAt, f.badSectors->first);
    store_le32(out, kBadLastAt, f.badSectors->last);
  }
  if (f.slowWritesMicros) store_le32(out, kSlowWritesAt, *f.slowWritesMicros);
}

// On any refusal the result is nullopt and error, if given, has the reason.
std::optional<ImageHeader> decode_header(std::span<const uint8_t, kHeaderBytes> in,
                                         std::string* error) {
  if (!std::equal(std::begin(kImageMagic), std::end(kImageMagic), in.begin())) {
    fail(error, "bad magic");
    return std::nullopt;
  }
  // The stored header size has to match too, since the region checks below count on kHeaderSize.
  if (load_le32(in, 8) != kImageVersion || load_le32(in, 12) != kHeaderSize) {
    fail(error, "unknown version");
    return std::nullopt;
  }
  ImageHeader h;
  // The byte is checked before the cast. A family numbered above TV7101 needs this bound raised.
  if (in[16] > static_cast<uint8_t>(Family::TV7101)) {
    fail(error, "unknown family");
    return std::nullopt;
  }
  h.family = static_cast<Family>(in[16]);
  h.cipher = (in[17] & kOptionCipher) != 0;
  h.usb1 = (in[17] & kOptionUsb1) != 0;
  h.rawSelectBit5 = (in[17] & kOptionSelectBit5) != 0;
  h.fwVersion = load_le32(in, 20);
  h.totalSectors = load_le32(in, 24);
  h.ublockSectors = load_le32(in, 28);
  h.ublockOffset = load_le64(in, 32);
  h.memoryOffset = load_le64(in, 40);
  h.pageStateOffset = load_le64(in, 48);
  h.rawFlashOffset = load_le64(in, 56);
  h.rawBlocks = load_le32(in, 64);
  h.dataOffset = load_le64(in, 72);
  h.attachGeneration = load_le64(in, 80);
  h.reloadCount = load_le64(in, 88);

  h.rawSectorsPerPage = load_le16(in, 68);
  h.rawPagesPerBlock = load_le16(in, 70);
  // Must come before the region sizes are computed: raw_pages and raw_sectors multiply in 32 bits,
  // and these limits keep them to at most 32768 pages and 524288 sectors.
  if (raw_geometry_problem(h.rawSectorsPerPage, h.rawPagesPerBlock) || h.rawBlocks != kRawBlocks ||
      h.ublockSectors != kUblockSectors) {
    fail(error, "unsupported geometry");
    return std::nullopt;
  }
  // The cap of 2^40 keeps file_size far from overflow: even 2^32 sectors add only 2^41 bytes.
  if (h.dataOffset % kDataAlignment != 0 || h.dataOffset > (uint64_t{1} << 40)) {
    fail(error, "bad data offset");
    return std::nullopt;
  }
  const Region regions[] = {
      {h.ublockOffset, uint64_t{h.ublockSectors} * 512},
      {h.memoryOffset, kMemorySize},
      {h.pageStateOffset, h.raw_pages()},
      {h.rawFlashOffset, uint64_t{h.raw_sectors()} * 512},
  };
  if (!regions_fit(regions, h.dataOffset)) {
    fail(error, "overlapping regions");
    return std::nullopt;
  }
  const size_t lunCount = in[96];
  // Checked before the loop, as a fourth record would be read out of the fault fields.
  if (lunCount > kMaxLuns) {
    fail(error, "too many LUNs");
    return std::nullopt;
  }
  for (size_t i = 0; i < lunCount; ++i) {
    const auto rec = in.subspan(kLunRecordsAt + kLunRecordSize * i, kLunRecordSize);
    LunState l;
    l.flags = rec[0];
    l.cdrom = (rec[1] & kLunCdrom) != 0;
    l.privateShown = (rec[1] & kLunPrivateShown) != 0;
    l.writeProtected = (rec[1] & kLunWriteProtected) != 0;
    l.statusBit6 = (rec[1] & kLunStatusBit6) != 0;
    l.start = load_le32(rec, 4);
    l.publicSectors = load_le32(rec, 8);
    l.privateSectors = load_le32(rec, 12);
    l.privateStart = load_le32(rec, 16);
    h.luns.push_back(l);
  }
  // From here on nothing is refused: a fault with an unusable value is left out and the image
  // still opens with the rest.
  const uint8_t faults = in[kFaultFlagsAt];
  if (faults & kFaultCut) {
    h.faults.cutAfterWrites = load_le32(in, kCutWritesAt);
    h.faults.cache.torn = (faults & kFaultTorn) != 0;
    if (faults & kFaultReorder) {
      // Clamped to the limit take_write_cache also applies, so a loaded value is not changed again
      // there.
      h.faults.cache.reorder = std::min(load_le32(in, kHeldWritesAt), kMaxHeldWrites);
      h.faults.cache.seed = load_le32(in, kCacheSeedAt);
    }
  }
  // Failures count from 1, so 0 names no command.
  if ((faults & kFaultFail) && load_le32(in, kFailNthAt) != 0)
    h.faults.failure = ImageFaults::Failure{in[kFailOpcodeAt], load_le32(in, kFailNthAt)};
  // A wrap at 0 would alias every sector to nothing: not a fault an image holds.
  if ((faults & kFaultWrap) && load_le32(in, kWrapAtAt) != 0)
    h.faults.wrapAt = load_le32(in, kWrapAtAt);
  // A range whose first sector lies behind its last covers nothing and is dropped; first equal to
  // last is one bad sector.
  if ((faults & kFaultBadSectors) && load_le32(in, kBadFirstAt) <= load_le32(in, kBadLastAt))
    h.faults.badSectors =
        ImageFaults::SectorRange{load_le32(in, kBadFirstAt), load_le32(in, kBadLastAt)};
  // A delay of 0 is the same as no fault, and longer ones are cut to kMaxSlowWriteMicros.
  if ((faults & kFaultSlowWrites) && load_le32(in, kSlowWritesAt) != 0)
    h.faults.slowWritesMicros = std::min(load_le32(in, kSlowWritesAt), kMaxSlowWriteMicros);
  return h;
}

}  // namespace ufdk::emu
