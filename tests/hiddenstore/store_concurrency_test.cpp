// Store operations on one drive from two threads at once.
#include "hiddenstore/store_concurrency_test.h"

#include <thread>

namespace ufdk::testing {
namespace {

// Puts two kinds of load on one drive: two threads that write at the same time, and deletes queued
// as background jobs while the calling thread writes. The writing and the final read-back come
// from the StoreConcurrency fixture.
TEST_F(StoreConcurrency, TwoThreadsWritingToOneDriveKeepEveryFile) {
  int done[2] = {0, 0};
  std::thread first([&] { done[0] = write_all(0); });
  std::thread second([&] { done[1] = write_all(1); });
  first.join();
  second.join();
  EXPECT_EQ(done[0], kFilesEach);
  EXPECT_EQ(done[1], kFilesEach);
  expect_every_file(2);
}

TEST_F(StoreConcurrency, TwoThreadsWritingThroughTwoLinksToOneImageKeepEveryFile) {
  ASSERT_TRUE(attach_hard_link('F'));
  int done[2] = {0, 0};
  std::thread first([&] { done[0] = write_all(0, 'E'); });
  std::thread second([&] { done[1] = write_all(1, 'F'); });
  first.join();
  second.join();
  EXPECT_EQ(done[0], kFilesEach);
  EXPECT_EQ(done[1], kFilesEach);
  expect_every_file(2);
  UFDK_DetachDrive('F');
}

// A background job and a waiting call on the same drive, interleaved.
TEST_F(StoreConcurrency, ABackgroundDeleteAndAForegroundWriteKeepTheStoreSound) {
  ASSERT_EQ(write_all(0), kFilesEach);
  UFDK_MessageQueue* queue = UFDK_CreateMessageQueue();
  for (int k = 0; k < kFilesEach; ++k)
    ASSERT_EQ(UFDK_DeleteDataInHidden(name(0, k).c_str(), 0, 'E', queue), 1u);
  EXPECT_EQ(write_all(1), kFilesEach);
  int deleted = 0;
  UFDK_Message m{};
  // Progress messages also arrive here, so k advances only on a message that ends a delete. A 10
  // second silence ends the loop with too low a count.
  for (int k = 0; k < kFilesEach && UFDK_GetMessage(queue, &m, 10000) == 1;) {
    if (m.message == WM_HIDDEN_DELETE_OK || m.message == WM_HIDDEN_DELETE_FAIL) {
      deleted += m.message == WM_HIDDEN_DELETE_OK;
      ++k;
    }
  }
  UFDK_DestroyMessageQueue(queue);
  EXPECT_EQ(deleted, kFilesEach);
  for (int k = 0; k < kFilesEach; ++k) EXPECT_EQ(UFDK_GetFileSize(name(0, k).c_str(), 0, 'E'), 36u);
  // Sizes are in sectors: k = 1 gives 2 * 512 + 7 = 1031 bytes, hence 3.
  for (int k = 0; k < kFilesEach; ++k)
    EXPECT_EQ(UFDK_GetFileSize(name(1, k).c_str(), 0, 'E'), uint32_t(2 + k % 3));
}

}  // namespace
}  // namespace ufdk::testing
