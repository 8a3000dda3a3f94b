#include "secrets.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <iostream>

namespace ufdk::tool {

void wipe(std::string& secret) {
  secure_wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(secret.data()), secret.size()));
  secret.clear();
}

SecretLines::~SecretLines() {
  for (auto& line : lines_) wipe(line);
}

void strip_line_end(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

bool read_terminal_line(const std::string& prompt, bool hidden, std::string& out) {
  std::cerr << prompt << std::flush;
#if defined(_WIN32)
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  const bool console = hidden && GetConsoleMode(in, &saved) != 0;
  if (console) SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  const bool ok = static_cast<bool>(std::getline(std::cin, out));
  if (console) {
    SetConsoleMode(in, saved);
    std::cerr << '\n';
  }
#else
  termios saved{};
  const bool tty = hidden && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool ok = static_cast<bool>(std::getline(std::cin, out));
  if (tty) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
#endif
  strip_line_end(out);
  return ok;
}

}  // namespace ufdk::tool
