/* Provisions one virtual drive from a recipe: the recipe checked, a bad one
 * refused by its field's name, a drive too small refused without a write,
 * then the drive provisioned and its serial read back.
 *   provision_one IMAGE SMALL_IMAGE */
#include <stdio.h>
#include <string.h>
#include <ufdk/ufdk.h>

static const char* kRecipe =
    "{\"hidden_sectors\": 2048,"
    " \"luns\": [{\"sectors\": 40000, \"private_sectors\": 8000, \"label\": \"ACME\"},"
    "            {\"sectors\": \"rest\", \"label\": \"ACME DATA\"}],"
    " \"identity\": {\"vendor\": \"ACME\"}}";
static const char* kBadRecipe =
    "{\"hidden_sectors\": 2048, \"luns\": [{\"sectors\": \"rest\", \"label\": \"much too long\"}]}";

static void UFDK_CALL show_step(const char* step, uint64_t done, uint64_t total, void* context) {
  const char** last = (const char**)context;
  (void)done;
  (void)total;
  if (*last == NULL || strcmp(*last, step) != 0) printf("  %s\n", step);
  *last = step;
}

static int fail(const char* what) {
  uint32_t code = UFDK_GetLastResult();
  fprintf(stderr, "%s: %s (%s)\n", what, UFDK_DescribeResult(code), UFDK_ResultName(code));
  return 1;
}

int main(int argc, char** argv) {
  char message[256];
  static char record[65536];
  char serial[32] = {0};
  const char* last = NULL;
  if (argc != 3) {
    fprintf(stderr, "usage: provision_one IMAGE SMALL_IMAGE\n");
    return 2;
  }
  if (UFDK_CheckRecipe(kRecipe, NULL, 0, message, sizeof message) != 1) return fail(message);
  if (UFDK_CheckRecipe(kBadRecipe, NULL, 0, message, sizeof message) != 0) return 1;
  printf("refused: %s\n", message);

  /* The small drive is only read: the division does not fit its flash. */
  if (UFDK_AttachDrive('K', argv[2]) != 1) return fail("attach the small drive");
  if (UFDK_CheckRecipe(kRecipe, NULL, 'K', message, sizeof message) != 0) return 1;
  printf("small drive refused (%s): %s\n", UFDK_ResultName(UFDK_GetLastResult()), message);
  UFDK_DetachDrive('K');

  if (UFDK_AttachDrive('E', argv[1]) != 1) return fail("attach");
  if (UFDK_ProvisionDrive('E', kRecipe, NULL, "Secret-01\nthe usual\n", "SN000042", show_step,
                          &last, record, sizeof record) != 1) {
    fprintf(stderr, "%s\n", record);
    return fail("provision");
  }
  /* The recipe has no CD-ROM: the first data LUN shows at E:. */
  if (UFDK_ReadSerialNumber(serial, 'E') != 1) return fail("read the serial");
  printf("provisioned, serial %s\n", serial);
  UFDK_DetachDrive('E');
  return strcmp(serial, "SN000042") == 0 ? 0 : 1;
}
