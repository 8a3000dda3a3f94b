/* Loads UFDK.dll at run time, calls one export by name, and unloads it: the
 * load and unload lines come from the DLL's attach and detach. */
#include <stdio.h>
#include <windows.h>

typedef int(__cdecl* TestCall)(const char*, int);

int main(void) {
  HMODULE library;
  TestCall call;
  int result;
  printf("before load\n");
  fflush(stdout);
  library = LoadLibraryA("UFDK.dll");
  if (library == NULL) return 2;
  call = (TestCall)(void (*)(void))GetProcAddress(library, "test");
  if (call == NULL) return 3;
  result = call("x", -1);
  printf("\n");
  fflush(stdout);
  if (!FreeLibrary(library)) return 4;
  printf("after unload\n");
  fflush(stdout);
  return result == 35 ? 0 : 1;
}
