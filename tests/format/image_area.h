// An area over a sparse image file. Runs of zero sectors are punched out of
// the file instead of written, so that a formatter's zero-filled FATs cost
// no disk space and the file reads exactly as if they had been written.
#pragma once

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "format/area_writer.h"

namespace ufdk::testing {

class ImageArea : public format::AreaWriter {
 public:
  ImageArea(const std::filesystem::path& path, uint64_t sectors) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(sectors * 512)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ImageArea() override {
    if (fd_ >= 0) ::close(fd_);
  }
  ImageArea(const ImageArea&) = delete;
  ImageArea& operator=(const ImageArea&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  bool write(uint32_t sector, std::span<const uint8_t> data) override {
    size_t at = 0;
    while (at < data.size()) {
      const bool zero = is_zero(data.subspan(at, 512));
      size_t run = 512;
      while (at + run < data.size() && is_zero(data.subspan(at + run, 512)) == zero) run += 512;
      const off_t offset = static_cast<off_t>(uint64_t{sector} * 512 + at);
      if (zero) {
        if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset,
                        static_cast<off_t>(run)) != 0)
          return false;
      } else if (::pwrite(fd_, data.data() + at, run, offset) != static_cast<ssize_t>(run)) {
        return false;
      }
      at += run;
    }
    return true;
  }
  bool read(uint32_t sector, std::span<uint8_t> data) override {
    return ::pread(fd_, data.data(), data.size(), static_cast<off_t>(uint64_t{sector} * 512)) ==
           static_cast<ssize_t>(data.size());
  }
  bool private_area() const override { return false; }

 private:
  static bool is_zero(std::span<const uint8_t> s) {
    return std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; });
  }
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace ufdk::testing
