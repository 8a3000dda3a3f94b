/* Prints one marker line between the library's load and unload lines. */
#include <stdio.h>

#define UFDK_DECLARE_TEST
#include "ufdk/ufdk.h"

int main(void) {
  printf("main: version %u\n", (unsigned)UFDK_GetVersion(0));
  fflush(stdout);
  return test("abc", 7) == 35 ? 0 : 1;
}
