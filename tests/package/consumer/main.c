/*
 * Exits with 0 when UFDK_GetVersion(0) returns 2, otherwise with 1.
 */
#include <ufdk/ufdk.h>

int main(void) { return UFDK_GetVersion(0) == 2 ? 0 : 1; }
