// The store's file operations: writing a host file in, copying a stored file
// out, deleting, listing and sizing. Each opens the store afresh, works on its
// copy of the header and writes the changed counters back. Results are 0 or a
// result code; progress goes to window when one is given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "hiddenstore/hidden_area.h"
#include "platform/host_file.h"

namespace ufdk::hiddenstore {

using SourceOpener = std::function<std::unique_ptr<platform::ByteSource>()>;
using SinkOpener = std::function<std::unique_ptr<platform::ByteSink>()>;

// A name the store can hold and find again: not empty, not starting with a
// state mark (0x00 end, 0xE5 deleted), no zero byte, at most 1024 bytes.
bool valid_store_name(std::string_view name);

// 0 or 22, 33, 34, 43, 62, 63, 64, 65.
uint32_t WriteDatatoHidden(HiddenArea& area, const char* sourcePath, std::string_view name,
                           MessageSink* window);
uint32_t WriteDatatoHidden(HiddenArea& area, const SourceOpener& openSource, std::string_view name,
                           MessageSink* window);

// 0 or 22, 33, 34, 36, 43, 62, 63.
uint32_t ReadHiddenFile(HiddenArea& area, const char* targetPath, std::string_view name,
                        MessageSink* window);
uint32_t ReadHiddenFile(HiddenArea& area, const SinkOpener& openTarget, std::string_view name,
                        MessageSink* window);

// 0 or 22, 33, 34, 36, 62, 63.
uint32_t DeleteHiddenFile(HiddenArea& area, std::string_view name, MessageSink* window);

// The live names back to back, each followed by a zero byte, in directory
// order; names that do not fit are left out. 0 or 33, 36, 62, 63.
uint32_t ListHiddenFiles(HiddenArea& area, std::span<uint8_t> buffer);

// The same names, and each one's size in bytes in `sizes`, stopping at the
// first name that does not fit either; `stored` counts every name the listing
// would give. 0 or 33, 62, 63 (an empty store is no failure here).
struct ListedFiles {
  uint32_t listed = 0;
  uint32_t stored = 0;
};
uint32_t ListHiddenFilesWithSizes(HiddenArea& area, std::span<uint8_t> names,
                                  std::span<uint32_t> sizes, ListedFiles& out);

inline constexpr int32_t kSectorsHeaderUnreadable = -2;
inline constexpr int32_t kSectorsNoStore = -3;
// 0 and the file's sector count; -2 (unreadable), -3 (no store) or 36 (no such file).
int32_t GetHiddenFileSectors(HiddenArea& area, std::string_view name, uint32_t& sectors);

}  // namespace ufdk::hiddenstore
