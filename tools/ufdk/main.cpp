#include "ufdk/ufdk.h"
int main() { return UFDK_GetVersion(0) == 2 ? 0 : 1; }
