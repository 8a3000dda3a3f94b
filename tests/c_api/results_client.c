/* A program with a test() of its own includes the header (which then leaves
 * the library's sample export undeclared), asks why calls failed, and prints
 * only its own lines when UFDK_LOAD_LINES=off. */
#include <stdio.h>
#include <string.h>

#include "ufdk/ufdk.h"

static int failures = 0;

/* Counts a failure and carries on, so one run reports each check that fails. */
static void expect(int condition, const char* what) {
  if (!condition) {
    printf("failed: %s\n", what);
    ++failures;
  }
}

/* Its parameter list differs from the export's (const char*, int), so a visible declaration of the
   export would conflict and stop the compile. */
int test(void) {
  return 7;
}

int main(void) {
  expect(test() == 7, "the program's own test()");
  expect(UFDK_GetVersion(0) == UFDK_VERSION_MAJOR && UFDK_GetVersion(1) == UFDK_VERSION_MINOR &&
             UFDK_GetVersion(2) == UFDK_VERSION_PATCH,
         "the version macros match UFDK_GetVersion");
  expect(UFDK_GetLastResult() == UFDK_RESULT_OK, "a success leaves 0");

  /* This failure sets the result that the next two checks read; a successful call in between could
     replace it. */
  expect(UFDK_GetVersion(4) == 0xFFFFFFFFu, "an index past the table");
  expect(UFDK_GetLastResult() == UFDK_RESULT_BAD_ARGUMENT, "a bad index is a bad argument");
  expect(UFDK_GetLastResult() == UFDK_RESULT_BAD_ARGUMENT, "reading the result keeps it");

  /* Needs a machine with no drive at Q. The result left here feeds the checks down to the repeated
     read. */
  expect(UFDK_DetachDrive('Q') == 0, "detaching a letter without a drive");
  expect(UFDK_GetLastResult() == UFDK_RESULT_NO_DRIVE, "no drive at the letter");
  expect(strcmp(UFDK_ResultName(UFDK_GetLastResult()), "UFDK_RESULT_NO_DRIVE") == 0,
         "the name of the result");
  expect(strcmp(UFDK_DescribeResult(UFDK_RESULT_NO_DRIVE),
                "No drive is attached at this letter.") == 0,
         "the sentence of the result");
  /* Would read 0 here if either lookup above had recorded its own success. */
  expect(UFDK_GetLastResult() == UFDK_RESULT_NO_DRIVE, "naming a result keeps it");
  /* Unknown codes must yield a string, since strcmp cannot take NULL. */
  expect(strcmp(UFDK_DescribeResult(9999), "unknown result") == 0, "an unknown code's sentence");
  expect(strcmp(UFDK_ResultName(9999), "UFDK_RESULT_UNKNOWN") == 0, "an unknown code's name");

  printf("results: %d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
