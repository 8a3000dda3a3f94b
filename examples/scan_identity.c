/* Lists the supported drives and the identity of each.
 *   scan_identity [IMAGE]   (IMAGE: a virtual drive, attached at E:) */
#include <stdio.h>
#include <ufdk/ufdk.h>

int main(int argc, char** argv) {
  if (argc > 1 && UFDK_AttachDrive('E', argv[1]) != 1) {
    fprintf(stderr, "cannot attach %s\n", argv[1]);
    return 1;
  }
  UFDK_DiskInfo found[25];
  const uint32_t count = UFDK_ScanSupportedDisk(found, NULL);
  printf("%u supported drive(s)\n", count);
  for (uint32_t i = 0; i < count; ++i) {
    const char letter = found[i].Path[4];
    char vid[5] = {0}, pid[5] = {0};
    if (UFDK_GetSysInfo(letter, vid, pid) != 1) {
      fprintf(stderr, "%c: identity unreadable\n", letter);
      return 1;
    }
    printf("%c: USB %s:%s serial %s, hidden area %u sectors\n", letter, vid, pid, found[i].Serial,
           UFDK_GetHiddenAreaSize(letter));
  }
  return count > 0 ? 0 : 1;
}
