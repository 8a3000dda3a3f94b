#include "library_lines.h"

#if defined(_WIN32)

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, whose types it uses.
#include <delayimp.h>
#include <stdlib.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "exit_codes.h"
#include "json_output.h"
#include "tool.h"

namespace {

// UFDK.dll reads the variable once, in its attach. The tool delay-loads it,
// so the attach comes at the first call into it, after this has run. The
// DLL's getenv may read the C runtime's copy of the environment or the
// process's own: both are set.
void silence_library_lines() {
  ::SetEnvironmentVariableW(L"UFDK_LOAD_LINES", L"off");
  ::_putenv_s("UFDK_LOAD_LINES", "off");
}

// UFDK.dll is looked for beside the tool and in the system folders only:
// a UFDK.dll in the working directory (a drive's root, a download folder)
// or in a folder on the PATH would run as the tool.
void search_dlls_in_safe_folders_only() {
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

// "The specified module could not be found. (Windows error 126)"
std::string windows_error_text(DWORD error) {
  char text[256] = {};
  const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, text, sizeof text, nullptr);
  std::string sentence(text, length);
  while (!sentence.empty() &&
         (sentence.back() == '\n' || sentence.back() == '\r' || sentence.back() == ' '))
    sentence.pop_back();
  if (!sentence.empty()) sentence += " ";
  return sentence + "(Windows error " + std::to_string(error) + ")";
}

std::string load_failure_text(unsigned notice, const DelayLoadInfo& info) {
  const std::string dll = info.szDll ? info.szDll : "UFDK.dll";
  if (notice == dliFailLoadLib)
    return "cannot load " + dll + ": " + windows_error_text(info.dwLastError) +
           "; it belongs beside ufdk.exe";
  const std::string call = info.dlp.fImportByName && info.dlp.szProcName
                               ? std::string(info.dlp.szProcName)
                               : "#" + std::to_string(info.dlp.dwOrdinal);
  return dll + " has no " + call + ": it is older than this tool";
}

// The delay-load helper's answer to a DLL it cannot load or a call the DLL
// lacks, in place of raising an exception no one catches: one "ufdk: " line
// (and the --json error object), and the exit status of a failure.
FARPROC WINAPI report_load_failure(unsigned notice, PDelayLoadInfo info) {
  using namespace ufdk::tool;
  if ((notice != dliFailLoadLib && notice != dliFailGetProc) || info == nullptr) return nullptr;
  const std::string message = load_failure_text(notice, *info);
  std::cout.flush();
  std::cerr << "ufdk: " << message << std::endl;
  if (options().json) {
    const ExitStatusRow& row = exit_row(ExitCode::Failed);
    print_json({{"error", {{"code", row.toolCode}, {"name", row.toolName}, {"message", message}}}});
  }
  std::cout.flush();
  std::fflush(nullptr);
  // No exit handlers: one of them may call into the DLL again.
  std::_Exit(exit_status(ExitCode::Failed));
}

}  // namespace

// The helper reads its failure hook from this variable.
extern "C" {
PfnDliHook __pfnDliFailureHook2 = report_load_failure;
}

void ufdk::tool::take_back_stdout() {
  search_dlls_in_safe_folders_only();
  silence_library_lines();
}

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
