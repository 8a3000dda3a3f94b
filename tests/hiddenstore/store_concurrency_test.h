// Store writes from several writers on one drive: each writer has its own
// files, and after all of them every file must read back whole.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hiddenstore/device_area.h"
#include "hiddenstore/memory_area.h"
#include "hiddenstore/store_check.h"
#include "support/virtual_drive_fixture.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace ufdk::testing {

class StoreConcurrency : public VirtualDriveTest {
 protected:
  static constexpr int kFilesEach = 40;

  void SetUp() override {
    auto o = options_for(emu::Family::TV7122);
    o.hiddenSectors = 4096;
    ASSERT_TRUE(attach('E', o));
    ASSERT_EQ(UFDK_InitHidden(0, 'E'), 1);
  }
  std::string name(int writer, int k) const {
    return "w" + std::to_string(writer) + "-" + std::to_string(k);
  }
  std::vector<uint8_t> bytes(int writer, int k) const {
    return hiddenstore::testing::pattern(size_t(1 + k % 3) * 512 + 7,
                                         static_cast<uint8_t>(writer * 40 + k));
  }
  // A second name for the drive: a hard link to its image, attached at `letter`.
  bool attach_hard_link(char letter) {
    const auto link = temp_.file("link.img");
    std::error_code error;
    std::filesystem::create_hard_link(temp_.file("E.img"), link, error);
    return !error && UFDK_AttachDrive(letter, link.string().c_str()) == 1;
  }
  // Writes the writer's files; the number that reported success.
  int write_all(int writer, char letter = 'E') {
    int ok = 0;
    for (int k = 0; k < kFilesEach; ++k) {
      const auto path = temp_.file(name(writer, k)).string();
      {
        const auto data = bytes(writer, k);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()),
                   static_cast<std::streamsize>(data.size()));
      }
      ok += UFDK_WriteDataToHidden(path.c_str(), name(writer, k).c_str(), 1, letter, nullptr) == 1;
    }
    return ok;
  }
  void expect_every_file(int writers) {
    for (int w = 0; w < writers; ++w) {
      for (int k = 0; k < kFilesEach; ++k) {
        const auto path = temp_.file("out").string();
        ASSERT_EQ(UFDK_ReadDataFromHidden(path.c_str(), name(w, k).c_str(), 1, 'E', nullptr), 1u)
            << name(w, k);
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), bytes(w, k))
            << name(w, k);
      }
    }
    transport::DeviceHandle handle = transport::OpenUsb('E');
    hiddenstore::DeviceHiddenArea area(handle);
    const auto check = hiddenstore::CheckHiddenStore(area);
    EXPECT_EQ(check.code, 0u);
    for (const auto& p : check.problems) ADD_FAILURE() << p;
    EXPECT_EQ(check.files.size(), size_t(writers * kFilesEach));
  }
};

}  // namespace ufdk::testing
