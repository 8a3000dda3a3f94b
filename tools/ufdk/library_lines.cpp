#include "library_lines.h"

#if defined(_WIN32)

// The Windows tool links the static core, which prints neither line.
void ufdk::tool::take_back_stdout() {}

#else

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kStdout = 1;
int caller_stdout = -1;  // a copy of the caller's descriptor 1, -1 when it was closed

void point_stdout_at_null() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || null == kStdout) return;
  ::dup2(null, kStdout);
  ::close(null);
}

// Runs before any shared library's constructors: the executable's pre-init
// array is the only code that does. Only system calls here; the C library
// is not set up yet.
void hide_load_line(int, char**, char**) {
  caller_stdout = ::fcntl(kStdout, F_DUPFD_CLOEXEC, 3);
  point_stdout_at_null();
}

[[gnu::used,
  gnu::section(".preinit_array")]] void (*const hide_load_line_entry)(int, char**,
                                                                      char**) = hide_load_line;

// Registered in main, so it runs before the library's destructors print.
void hide_unload_line() {
  std::fflush(stdout);
  point_stdout_at_null();
}

}  // namespace

void ufdk::tool::take_back_stdout() {
  std::fflush(stdout);  // the load line, into the null device
  if (caller_stdout >= 0) {
    ::dup2(caller_stdout, kStdout);
    ::close(caller_stdout);
    caller_stdout = -1;
  } else {
    ::close(kStdout);
  }
  // The buffering was chosen for the null device at the first print.
  if (::isatty(kStdout)) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::atexit(hide_unload_line);
}

#endif
