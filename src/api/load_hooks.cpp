// Load and unload lines of the shared library; the static core (the tool)
// goes without them so its own output stays clean.
#include <cstdio>

namespace {

struct LibraryLifetime {
  LibraryLifetime() {
    std::printf("Library be loaded!\n");
    std::fflush(stdout);
  }
  ~LibraryLifetime() {
    std::printf("Library be unloaded!\n");
    std::fflush(stdout);
  }
};

#if defined(_WIN32)
// On Windows the DLL's own attach and detach print the lines (see dll_main).
#else
const LibraryLifetime library_lifetime;
#endif

}  // namespace
