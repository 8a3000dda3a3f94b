// SHA-256 of files and byte runs, as lower-case hex, for verification and
// the report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace ufdk::tool::provision {

std::string sha256_hex(std::span<const uint8_t> bytes);
// nullopt when the file cannot be read.
std::optional<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace ufdk::tool::provision
