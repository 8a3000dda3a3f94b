// Passwords and hints the tool reads: kept only as long as a verb needs them
// and overwritten before their memory goes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ufdk::tool {

// Overwrites bytes through a volatile pointer, so the compiler keeps the stores.
void wipe_bytes(std::span<uint8_t> bytes);

// Overwrites a secret's bytes, then empties it.
void wipe(std::string& secret);

// A fixed text field of a C API record (a password in a partition record).
template <size_t N>
void wipe_field(char (&field)[N]) {
  wipe_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(field), N));
}

// Lines read as secrets, wiped together when the owner goes.
class SecretLines {
 public:
  SecretLines() = default;
  SecretLines(const SecretLines&) = delete;
  SecretLines& operator=(const SecretLines&) = delete;
  ~SecretLines();
  std::string& add() { return lines_.emplace_back(); }
  std::vector<std::string>& lines() { return lines_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Drops the "\n" or "\r\n" a line read from a file or a pipe may end with.
void strip_line_end(std::string& line);

// One line from the terminal after `prompt` on standard error, without echo
// when `hidden`; the terminal is restored even when reading fails.
bool read_terminal_line(const std::string& prompt, bool hidden, std::string& out);

}  // namespace ufdk::tool
