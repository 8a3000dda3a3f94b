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

// The longest secret line taken; each line's room is set aside before it is
// read, so no reallocation leaves a copy behind.
inline constexpr size_t kSecretLineRoom = 1024;

// Lines read as secrets, wiped together when the owner goes.
class SecretLines {
 public:
  SecretLines() { lines_.reserve(8); }
  SecretLines(const SecretLines&) = delete;
  SecretLines& operator=(const SecretLines&) = delete;
  ~SecretLines();
  std::string& add() {
    std::string& line = lines_.emplace_back();
    line.reserve(kSecretLineRoom);
    return line;
  }
  std::vector<std::string>& lines() { return lines_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// Drops the "\n" or "\r\n" a line read from a file or a pipe may end with.
void strip_line_end(std::string& line);

// A file of secrets opened for reading without stdio or a stream, whose
// buffers would keep a copy after the file is closed; closed when it goes.
class SecretFile {
 public:
  explicit SecretFile(const std::string& path);
  ~SecretFile();
  SecretFile(const SecretFile&) = delete;
  SecretFile& operator=(const SecretFile&) = delete;
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// One line from the descriptor into `out` (room set aside by SecretLines),
// read a byte at a time, so that nothing past the line is taken and no
// buffer but `out` holds it; the line end is dropped. False at the end of
// input with nothing read; throws when the line is longer than the room.
bool read_secret_line(int fd, std::string& out);

// One line from the terminal after `prompt` on standard error, without echo
// when `hidden`; the terminal is restored even when reading fails.
bool read_terminal_line(const std::string& prompt, bool hidden, std::string& out);

}  // namespace ufdk::tool
