// A store on an in-memory area with one-line put/get/list/remove.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hiddenstore/memory_area.h"
#include "hiddenstore/store_check.h"
#include "hiddenstore/store_format.h"
#include "hiddenstore/store_operations.h"

namespace ufdk::hiddenstore::testing {

// Wraps the store functions around a MemoryArea so that a test can write, read, list and delete in
// one line each. The constructor creates the store, and every call works on the public area
// member, whose request log, failure hook and raw sectors tests use directly. No header is cached:
// header() reads it anew, so a copy taken earlier goes stale after the next write or delete.
class StoreOnArea {
 public:
  explicit StoreOnArea(uint32_t areaSectors, uint32_t storeSectors = 0) : area(areaSectors) {
    EXPECT_EQ(InitHiddenStore(area, storeSectors), 0u);
    // Drops the requests made by creation, so a test sees only its own.
    area.requests.clear();
  }

  uint32_t put(const std::string& name, const std::vector<uint8_t>& bytes,
               MessageSink* window = nullptr) {
    return WriteDatatoHidden(
        area, [&] { return std::make_unique<MemorySource>(bytes); }, name, window);
  }
  uint32_t put_sectors(const std::string& name, uint32_t sectors, uint8_t seed = 1) {
    return put(name, pattern(size_t{sectors} * kSectorSize, seed));
  }
  std::optional<std::vector<uint8_t>> get(const std::string& name, MessageSink* window = nullptr) {
    std::vector<uint8_t> out;
    const uint32_t code = ReadHiddenFile(
        area, [&] { return std::make_unique<MemorySink>(out); }, name, window);
    if (code != 0) return std::nullopt;
    return out;
  }
  uint32_t remove(const std::string& name, MessageSink* window = nullptr) {
    return DeleteHiddenFile(area, name, window);
  }
  std::vector<std::string> names() {
    // The 0xAA filler shows where the listing stopped writing. A stored name that begins with that
    // byte would end the loop below early.
    std::vector<uint8_t> buffer(64 * 1024, 0xAA);
    std::vector<std::string> out;
    if (ListHiddenFiles(area, buffer) != 0) return out;
    // Zero must stop the walk too, since the listing also puts a 0 in the buffer's last byte.
    for (size_t at = 0; at < buffer.size() && buffer[at] != 0xAA && buffer[at] != 0;) {
      const std::string name(reinterpret_cast<const char*>(&buffer[at]));
      out.push_back(name);
      at += name.size() + 1;
    }
    return out;
  }
  HiddenStoreHeader header() {
    HiddenStoreHeader h;
    EXPECT_EQ(OpenHiddenStore(area, h), 0u);
    return h;
  }
  // Fails the test with the checker's findings when the store is not sound.
  void expect_sound() {
    const StoreCheck check = CheckHiddenStore(area);
    EXPECT_EQ(check.code, 0u);
    for (const auto& p : check.problems) ADD_FAILURE() << p;
  }

  MemoryArea area;
};

}  // namespace ufdk::hiddenstore::testing
