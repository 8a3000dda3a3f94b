/* Stores a file in the hidden area of a virtual drive and reads it back,
 * following both background jobs through a message queue.
 *   store_round_trip IMAGE FILE COPY */
#include <stdio.h>
#include <string.h>
#include <ufdk/ufdk.h>

/* Waits for the job's final message; progress comes before it. */
static int finish(UFDK_MessageQueue* queue, uint32_t ok, uint32_t fail) {
  UFDK_Message m;
  while (UFDK_GetMessage(queue, &m, 60000) == 1) {
    if (m.message == WM_HIDDEN_PROGRESS) printf("  step %u of 10\n", (unsigned)m.wParam);
    if (m.message == ok) return 1;
    if (m.message == fail) return 0;
  }
  return 0; /* no word for a minute */
}

static void print_trace(const char* line, void* context) {
  (void)context;
  fputs(line, stderr);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: store_round_trip IMAGE FILE COPY\n");
    return 2;
  }
  UFDK_SetTraceHandler(print_trace, NULL);
  if (UFDK_AttachDrive('E', argv[1]) != 1 || UFDK_InitHidden(0, 'E') != 1) {
    fprintf(stderr, "no store on %s\n", argv[1]);
    return 1;
  }
  UFDK_MessageQueue* queue = UFDK_CreateMessageQueue();
  if (queue == NULL) return 1;
  int done = UFDK_WriteDataToHidden(argv[2], "kept", 0, 'E', (UFDK_Window)queue) == 1 &&
             finish(queue, WM_HIDDEN_WRITE_OK, WM_HIDDEN_WRITE_FAIL);
  if (done) printf("stored as kept: %u sectors\n", UFDK_GetFileSize("kept", 0, 'E'));
  done = done && UFDK_ReadDataFromHidden(argv[3], "kept", 0, 'E', (UFDK_Window)queue) == 1 &&
         finish(queue, WM_HIDDEN_READ_OK, WM_HIDDEN_READ_FAIL);
  UFDK_DestroyMessageQueue(queue);
  UFDK_DetachDrive('E');
  if (!done) return 1;
  printf("read back into %s\n", argv[3]);
  return 0;
}
