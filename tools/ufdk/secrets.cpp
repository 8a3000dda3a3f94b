/*
 * Reads passwords and hints from a file or the terminal and overwrites them once they are done
 * with. A SecretFile supplies a bare descriptor, from which read_secret_line takes one line;
 * read_terminal_line prompts, turns echo off and, outside Windows, reads standard input through
 * the same function. While echo is off, the earlier terminal mode also sits in a file-level
 * variable, because a signal or console handler gets no other way to reach it. That variable must
 * be filled before the handler is installed, and the mode put back before the handler is removed.
 */
#include "secrets.h"

#include <atomic>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <iostream>

#include "tool.h"

namespace ufdk::tool {

void wipe_bytes(std::span<uint8_t> bytes) {
  volatile uint8_t* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  // Orders the compiler only and costs no instruction: the zeros are stored before whatever
  // follows, such as the release of the memory.
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void wipe(std::string& secret) {
  wipe_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(secret.data()), secret.size()));
  // Comes last, because clear sets size() to 0 and a wipe after it would cover no bytes.
  secret.clear();
}

SecretLines::~SecretLines() {
  for (auto& line : lines_) wipe(line);
}

void strip_line_end(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

namespace {

#if defined(_WIN32)
int read_byte(int fd, char& byte) {
  return ::_read(fd, &byte, 1);
}
#else
int read_byte(int fd, char& byte) {
  for (;;) {
    const auto got = ::read(fd, &byte, 1);
    // A signal that arrives before a byte does makes read fail with EINTR; without the retry that
    // would look like the end of the input.
    if (got >= 0 || errno != EINTR) return static_cast<int>(got);
  }
}
#endif

}  // namespace

SecretFile::SecretFile(const std::string& path) {
#if defined(_WIN32)
  // Binary mode keeps the C runtime from translating line ends and from taking a Ctrl-Z byte as
  // the end of the file.
  fd_ = ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
}

SecretFile::~SecretFile() {
  if (fd_ < 0) return;
#if defined(_WIN32)
  ::_close(fd_);
#else
  ::close(fd_);
#endif
}

bool read_secret_line(int fd, std::string& out) {
  out.clear();
  bool any = false;
  char byte = 0;
  while (read_byte(fd, byte) == 1) {
    // Tells an empty line, which returns true with `out` empty, from the end of the input.
    any = true;
    if (byte == '\n') break;
    // With room for 1024, the 1023rd character is still stored; at size 1023 only a newline is
    // accepted, and another byte throws.
    if (out.size() + 1 >= kSecretLineRoom) {
      wipe_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&byte), 1));
      throw ToolError("a password or hint line is longer than " +
                      std::to_string(kSecretLineRoom - 1) + " characters");
    }
    out.push_back(byte);
  }
  // When the input ends without a newline, this still holds the secret's last character.
  wipe_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&byte), 1));
  strip_line_end(out);
  return any;
}

#if defined(_WIN32)
namespace {
// A Ctrl-C while echo is off ends the process with the console as it was.
HANDLE g_input = INVALID_HANDLE_VALUE;
DWORD g_savedMode = 0;
BOOL WINAPI restore_console(DWORD) {
  SetConsoleMode(g_input, g_savedMode);
  return FALSE;  // the default handler ends the process
}
}  // namespace
#else
namespace {
// A signal while echo is off (Ctrl-C, a hang-up, kill) restores the terminal
// before the process ends as that signal would end it.
termios g_savedTerminal{};
constexpr int kRestoredSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

extern "C" void restore_terminal(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
  const char newline = '\n';
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, &newline, 1);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void catch_signals(bool on) {
  for (const int signal : kRestoredSignals) {
    struct sigaction action {};
    action.sa_handler = on ? restore_terminal : SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}
}  // namespace
#endif

bool read_terminal_line(const std::string& prompt, bool hidden, std::string& out) {
  std::cerr << prompt << std::flush;
#if defined(_WIN32)
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  const bool console = hidden && GetConsoleMode(in, &saved) != 0;
  if (console) {
    g_input = in;
    g_savedMode = saved;
    SetConsoleCtrlHandler(restore_console, TRUE);
    SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  const bool ok = static_cast<bool>(std::getline(std::cin, out));
  if (console) {
    SetConsoleMode(in, saved);
    SetConsoleCtrlHandler(restore_console, FALSE);
    std::cerr << '\n';
  }
#else
  termios saved{};
  const bool tty = hidden && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    g_savedTerminal = saved;
    catch_signals(true);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  bool ok = false;
  try {
    ok = read_secret_line(STDIN_FILENO, out);
  } catch (...) {
    // A line that is too long throws with echo still off. TCSAFLUSH also discards the rest of that
    // line, so it is not read as the next answer.
    if (tty) {
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
      catch_signals(false);
    }
    throw;
  }
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    catch_signals(false);
  }
#endif
  strip_line_end(out);
  return ok;
}

}  // namespace ufdk::tool
