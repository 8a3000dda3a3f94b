// SHA-256 of files and byte runs, as lower-case hex, for verification and
// the report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace ufdk::provision {

std::string sha256_hex(std::span<const uint8_t> bytes);

// A digest fed piece by piece, for areas too large to hold at once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  bool update(std::span<const uint8_t> bytes);
  // Empty when any step failed.
  std::string hex();

 private:
  struct Context;
  Context* context_;
};
// nullopt when the file cannot be read.
std::optional<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace ufdk::provision
