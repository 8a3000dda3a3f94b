// The write, read-out and delete jobs: a parameter block owned by the job, run
// on a worker thread of its own or, when the caller waits, on the caller's
// thread; progress and the outcome are posted to the caller's window.
#pragma once

#include <cstdint>

#include "ufdk/ufdk.h"

namespace ufdk::hiddenstore {

// A path or name of the block holds at most 259 bytes and its zero terminator.
inline constexpr size_t kJobStringBytes = 260;

struct HiddenJobParams {
  char path[kJobStringBytes];  // write: the source file; read-out: the target file
  char name[kJobStringBytes];  // the stored name
  uint32_t wait;
  char letter;
  UFDK_Window window;
};

struct HiddenDeleteParams {
  char name[kJobStringBytes];
  uint32_t wait;
  char letter;
  UFDK_Window window;
};

// Job results: 1 done, 0 failed, kDriveNotOpened when the drive would not open.
inline constexpr uint32_t kDriveNotOpened = 0xFFFFFFFFu;

// Job procedures; each owns and frees its block on every path.
uint32_t WriteHiddenJob(HiddenJobParams* params);
uint32_t ReadHiddenJob(HiddenJobParams* params);
uint32_t DeleteHiddenJob(HiddenDeleteParams* params);

// The exports' launch: with wait != 0 the job's result; otherwise 1 when the
// worker thread was started. 0, with no job, for a missing or overlong string
// or a block that cannot be had.
uint32_t LaunchWriteJob(const char* sourcePath, const char* name, uint32_t wait, char letter,
                        UFDK_Window window);
uint32_t LaunchReadJob(const char* targetPath, const char* name, uint32_t wait, char letter,
                       UFDK_Window window);
uint32_t LaunchDeleteJob(const char* name, uint32_t wait, char letter, UFDK_Window window);

}  // namespace ufdk::hiddenstore
