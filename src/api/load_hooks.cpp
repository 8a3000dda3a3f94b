// Load and unload lines of the shared library; the static core (the tests)
// goes without them. UFDK_LOAD_LINES=off in the environment silences them, for
// programs whose standard output is data (the tool: on Windows it sets it
// before its delay-loaded DLL attaches; on Linux it points standard output
// away while the library's constructor runs).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace {

// Read once, at load: nothing else of the library runs yet, and the unload
// line follows the load line's choice.
bool lines_wanted() {
  const char* setting = std::getenv("UFDK_LOAD_LINES");
  return setting == nullptr || std::strcmp(setting, "off") != 0;
}

bool print_lines = true;

void print_loaded() {
  print_lines = lines_wanted();
  if (!print_lines) return;
  std::printf("Library be loaded!\n");
  std::fflush(stdout);
}

void print_unloaded() {
  if (!print_lines) return;
  std::printf("Library be unloaded!\n");
  std::fflush(stdout);
}

#if !defined(_WIN32)
struct LibraryLifetime {
  LibraryLifetime() { print_loaded(); }
  ~LibraryLifetime() { print_unloaded(); }
};
const LibraryLifetime library_lifetime;
#endif

}  // namespace

#if defined(_WIN32)
// The DLL's own attach and detach print the lines. The runtime's entry point
// has run the static constructors before attach and runs the destructors after
// detach, and the C runtime the program shares is still up at both.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      print_loaded();
      break;
    case DLL_PROCESS_DETACH:
      print_unloaded();
      break;
    default:
      break;
  }
  return TRUE;
}
#endif
