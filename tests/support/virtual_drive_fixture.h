// Virtual drives in a per-test temporary directory, attached at letters and
// detached again when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ufdk/ufdk.h"
#include "ufdk_emu/virtual_drive.h"

namespace ufdk::testing {

class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "ufdk";
    for (char& c : name)
      if (c == '/') c = '_';
    // Numbered, so that a second folder in the same test never removes the
    // first one's files (a fixture's attached image among them).
    static std::atomic<unsigned> made{0};
    path_ = std::filesystem::temp_directory_path() /
            ("ufdk-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++) + "-" + name);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class VirtualDriveTest : public ::testing::Test {
 protected:
  ~VirtualDriveTest() override {
    // Runs before the members are destroyed, so letters are detached while their images still
    // exist.
    for (char letter : attached_) UFDK_DetachDrive(letter);
  }

  // Creates an image and attaches it at `letter`; fails the test on error.
  std::shared_ptr<emu::VirtualDrive> attach(char letter, const emu::CreateOptions& options,
                                            const std::string& name = "") {
    const auto image = temp_.file(name.empty() ? std::string(1, letter) + ".img" : name);
    std::string error;
    auto created = emu::VirtualDrive::create(image, options, &error);
    EXPECT_TRUE(created) << error;
    // Lets go of the creating object before the library attaches the same file.
    created.reset();
    if (UFDK_AttachDrive(letter, image.string().c_str()) != 1) {
      ADD_FAILURE() << "cannot attach " << image;
      return nullptr;
    }
    // Recorded only after success, so teardown detaches no letter this fixture failed to attach.
    attached_.push_back(letter);
    return emu::VirtualDrive::open(image, &error);
  }

  static emu::CreateOptions options_for(emu::Family family, uint32_t sectors = 65536) {
    emu::CreateOptions o;
    o.family = family;
    o.totalSectors = sectors;
    return o;
  }

  TempDir temp_;
  std::vector<char> attached_;
};

}  // namespace ufdk::testing
