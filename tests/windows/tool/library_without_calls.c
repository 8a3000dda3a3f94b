/* Stands in for a UFDK.dll that loads but lacks the calls the tool makes. */
__declspec(dllexport) int UFDK_NoSuchCall(void) {
  return 0;
}
