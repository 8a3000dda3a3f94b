// Copying a stored file out, deleting one, listing the names and one file's size.
#include <algorithm>
#include <vector>

#include "common/call_cancel.h"
#include "common/result_codes.h"
#include "hiddenstore/directory_walk.h"
#include "hiddenstore/store_format.h"
#include "hiddenstore/store_operations.h"
#include "hiddenstore/store_progress.h"
#include "ufdk/ufdk.h"

namespace ufdk::hiddenstore {
namespace {

struct StoredFile {
  int64_t index = -1;
  uint32_t size = 0;
  uint32_t start = 0;  // size and start stay 0 when the entry is unreadable
};

// Opens the store and finds the named file's entry; kNotFound when the store
// holds no such file.
uint32_t locate_file(HiddenArea& area, std::string_view name, HiddenStoreHeader& h,
                     StoredFile& file) {
  if (const uint32_t code = PrepareHiddenStore(area, h)) return code;
  file.index = FindHiddenEntry(area, h, name);
  if (file.index == kEntryLookupFailed) return kReadFail;
  if (file.index < 0) return kNotFound;
  // An entry that cannot be read has no size to copy: it is no empty file.
  return ReadHiddenEntry(area, file.index, &file.size, &file.start);
}

}  // namespace

bool valid_store_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxLookupNameBytes) return false;
  const auto first = static_cast<uint8_t>(name[0]);
  if (first == kDeletedMark) return false;
  return name.find('\0') == std::string_view::npos;
}

uint32_t ReadHiddenFile(HiddenArea& area, const char* targetPath, std::string_view name,
                        MessageSink* window) {
  return ReadHiddenFile(
      area, [targetPath] { return platform::create_target_file(targetPath); }, name, window);
}

uint32_t ReadHiddenFile(HiddenArea& area, const SinkOpener& openTarget, std::string_view name,
                        MessageSink* window) {
  HiddenStoreHeader h;
  StoredFile file;
  if (const uint32_t code = locate_file(area, name, h, file)) return code;
  const uint32_t size = file.size;
  const uint32_t start = file.start;
  const uint32_t fs = sectors_for_bytes(size);
  const auto target = openTarget();
  if (!target) return kOpenFile;
  auto buffer = TransferBuffer::allocate(transfer_chunk_sectors(fs));
  if (!buffer) return kInsufficientResource;
  const uint32_t chunk = buffer->sectors();
  const uint32_t first = h.DirSectors + start;
  uint32_t done = 0;
  uint32_t remaining = fs;
  while (remaining > 0) {
    // A read-out asked to end stops between chunks; the target, not committed,
    // is left as it was.
    if (call_cancel_asked()) return kCallCancelled;
    if (remaining <= chunk) {
      // The last piece: exactly the bytes left of the file, and no progress step.
      if (!area.read(first + done, remaining, buffer->sectors_span(remaining))) return kReadFail;
      const size_t tail = size - size_t{done} * kSectorSize;
      if (!target->write(buffer->bytes().first(tail))) return kWriteFail;
      return target->commit() ? kOk : kWriteFail;
    }
    if (!area.read(first + done, chunk, buffer->bytes())) return kReadFail;
    if (!target->write(buffer->bytes())) return kWriteFail;
    remaining -= chunk;
    done += chunk;
    post_step(window, WM_HIDDEN_READ_STEP, progress_step(done, fs));
  }
  return target->commit() ? kOk : kWriteFail;
}

// Every counted copy goes, so the name never reads back as another copy (one
// left by a replacement that stopped before it retired the old one).
uint32_t DeleteHiddenFile(HiddenArea& area, std::string_view name, MessageSink* window) {
  if (area.write_protected()) area.lift_write_protection();
  HiddenStoreHeader h;
  if (const uint32_t code = PrepareHiddenStore(area, h)) return code;
  const NameCopies found = FindEveryHiddenEntry(area, h, name);
  if (found.readFailed || found.copies.empty()) return kNotFound;
  for (const SlotGroup& copy : found.copies) {
    if (const uint32_t code = EraseHiddenEntry(area, copy.index, h, copy.sectors(), copy.start(),
                                               window, EraseMode::Deletion))
      return code;
  }
  return kOk;
}

uint32_t ListHiddenFiles(HiddenArea& area, std::span<uint8_t> buffer) {
  HiddenStoreHeader h;
  if (const uint32_t code = PrepareHiddenStore(area, h)) return code;
  DirectoryCursor cursor(area, h.DirSectors);
  uint64_t total = 0;
  bool copied = false;
  const auto visit = [&](const SlotGroup& group) {
    if (group.deleted || group.name_length() > kMaxLookupNameBytes) return WalkStep::Continue;
    const uint32_t length = group.name_length();
    if (buffer.size() < total + length + 1) return WalkStep::Stop;
    const auto name = rebuild_name(cursor, group);
    if (!name) return WalkStep::Fail;
    // Each name takes NameLength bytes and a zero byte; a rebuilt name that
    // comes out shorter is padded with zeros.
    const auto out = buffer.subspan(static_cast<size_t>(total), size_t{length} + 1);
    std::fill(out.begin(), out.end(), uint8_t{0});
    std::copy_n(name->begin(), std::min<size_t>(name->size(), length), out.begin());
    total += length + 1;
    copied = true;
    return WalkStep::Continue;
  };
  const WalkResult walk = walk_directory(cursor, visit, counted_end(h));
  if (walk.end == WalkEnd::ReadFail || walk.end == WalkEnd::VisitFail) return kReadFail;
  if (!copied) return kNotFound;
  buffer.back() = 0;
  return kOk;
}

uint32_t ListHiddenFilesWithSizes(HiddenArea& area, std::span<uint8_t> names,
                                  std::span<uint32_t> sizes, ListedFiles& out) {
  out = {};
  HiddenStoreHeader h;
  if (const uint32_t code = PrepareHiddenStore(area, h)) return code;
  DirectoryCursor cursor(area, h.DirSectors);
  uint64_t total = 0;
  bool full = false;
  const auto visit = [&](const SlotGroup& group) {
    if (group.deleted || group.name_length() > kMaxLookupNameBytes) return WalkStep::Continue;
    ++out.stored;
    const uint32_t length = group.name_length();
    full = full || out.listed >= sizes.size() || names.size() < total + length + 1;
    if (full) return WalkStep::Continue;
    const auto name = rebuild_name(cursor, group);
    if (!name) return WalkStep::Fail;
    // As in the plain listing: NameLength bytes and a zero byte.
    const auto to = names.subspan(static_cast<size_t>(total), size_t{length} + 1);
    std::fill(to.begin(), to.end(), uint8_t{0});
    std::copy_n(name->begin(), std::min<size_t>(name->size(), length), to.begin());
    total += length + 1;
    sizes[out.listed++] = group.size();
    return WalkStep::Continue;
  };
  const WalkResult walk = walk_directory(cursor, visit, counted_end(h));
  if (walk.end == WalkEnd::ReadFail || walk.end == WalkEnd::VisitFail) return kReadFail;
  if (total < names.size()) names[static_cast<size_t>(total)] = 0;
  return kOk;
}

int32_t GetHiddenFileSectors(HiddenArea& area, std::string_view name, uint32_t& sectors) {
  HiddenStoreHeader h;
  switch (PrepareHiddenStore(area, h)) {
    case kOk:
      break;
    case kNoStore:
      return kSectorsNoStore;
    default:
      return kSectorsHeaderUnreadable;
  }
  const int64_t found = FindHiddenEntry(area, h, name);
  // A directory that cannot be read does not say the file is not there.
  if (found == kEntryLookupFailed) return kSectorsHeaderUnreadable;
  if (found < 0) return static_cast<int32_t>(kNotFound);
  uint32_t size = 0;
  // An unreadable entry is a failed read, not a file of 0 sectors.
  if (ReadHiddenEntry(area, found, &size, nullptr) != kOk) return kSectorsHeaderUnreadable;
  sectors = sectors_for_bytes(size);
  return 0;
}

}  // namespace ufdk::hiddenstore
