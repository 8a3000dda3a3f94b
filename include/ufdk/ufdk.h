/* UFDK: control of USB flash drives of one controller family.
 *
 * Every export is cdecl with an undecorated name. Drives are named by their
 * drive letter ('A'..'Z'; lower case is taken as upper case). Unless stated
 * otherwise an export returns 1 on success and 0 on failure. */
#ifndef UFDK_UFDK_H
#define UFDK_UFDK_H

#include <stddef.h>
#include <stdint.h>

/* UFDK_VERSION_MAJOR, _MINOR, _PATCH: the release these declarations belong
 * to, as UFDK_GetVersion answers at run time; UFDK_API_VERSION grows with
 * every release that adds calls. */
#include "ufdk/ufdk_version.h"

#if defined(_WIN32)
#define UFDK_CALL __cdecl
#if defined(UFDK_BUILDING)
#define UFDK_API __declspec(dllexport)
#else
#define UFDK_API
#endif
#else
#define UFDK_CALL
#define UFDK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records ----------------------------------------------------------- */

#pragma pack(push, 1)

/* One detected drive, as filled by UFDK_ScanSupportedDisk. */
typedef struct UFDK_DiskInfo {
  char Path[260];   /* "\\.\X:"; the letter is Path[4] */
  char Serial[26];  /* zero-terminated serial text, at most 25 characters */
  uint8_t DiskKind; /* UFDK_DISK_* */
  uint8_t LunIndex; /* 0..2 */
} UFDK_DiskInfo;

/* Identity record of UFDK_UpdateSysInfo; an empty field leaves the stored one. */
typedef struct UFDK_SysInfo {
  char VidText[5];
  char PidText[5];
  char VendorText[9];
  char ProductText[17];
  char RevisionText[5];
  char SerialText[25];
} UFDK_SysInfo;

/* One data LUN of UFDK_SetRemovableDrivePartitions. */
typedef struct UFDK_RemovablePartition {
  uint32_t TotalSectors;
  uint32_t PrivateSectors;
  char PasswordText[17];
  char HintText[33];
  char VolumeLabel[12];
} UFDK_RemovablePartition;

#pragma pack(pop)

#define UFDK_DISK_REMOVABLE_PROTECTED 2
#define UFDK_DISK_REMOVABLE 3
#define UFDK_DISK_CDROM 4

/* The DiskInfo layout callers rely on: 288 bytes, packed. A negative array
 * size stops the compile when it drifts. */
typedef char UFDK_DiskInfo_size_is_288[sizeof(UFDK_DiskInfo) == 288 ? 1 : -1];
typedef char UFDK_DiskInfo_Serial_at_260[offsetof(UFDK_DiskInfo, Serial) == 260 ? 1 : -1];
typedef char UFDK_DiskInfo_DiskKind_at_286[offsetof(UFDK_DiskInfo, DiskKind) == 286 ? 1 : -1];
typedef char UFDK_DiskInfo_LunIndex_at_287[offsetof(UFDK_DiskInfo, LunIndex) == 287 ? 1 : -1];

/* The RemovablePartition layout: 70 bytes, packed. */
typedef char UFDK_RemovablePartition_size_is_70[sizeof(UFDK_RemovablePartition) == 70 ? 1 : -1];
typedef char UFDK_RemovablePartition_PrivateSectors_at_4
    [offsetof(UFDK_RemovablePartition, PrivateSectors) == 4 ? 1 : -1];
typedef char UFDK_RemovablePartition_PasswordText_at_8
    [offsetof(UFDK_RemovablePartition, PasswordText) == 8 ? 1 : -1];
typedef char
    UFDK_RemovablePartition_HintText_at_25[offsetof(UFDK_RemovablePartition, HintText) == 25 ? 1
                                                                                             : -1];
typedef char UFDK_RemovablePartition_VolumeLabel_at_58
    [offsetof(UFDK_RemovablePartition, VolumeLabel) == 58 ? 1 : -1];

/* ---- Window messages of the hidden-store jobs --------------------------- */

#define WM_HIDDEN_READ_OK 1625
#define WM_HIDDEN_READ_FAIL 1626
#define WM_HIDDEN_WRITE_OK 1627
#define WM_HIDDEN_WRITE_FAIL 1628
#define WM_HIDDEN_DELETE_OK 1629
#define WM_HIDDEN_DELETE_FAIL 1630
#define WM_HIDDEN_PROGRESS 1634
#define WM_HIDDEN_READ_STEP 1634  /* base: posted as base + step */
#define WM_HIDDEN_WRITE_STEP 1644 /* base: posted as base + step */
#define WM_HIDDEN_ERASE_STEP 1654 /* base: posted as base + step */

/* A window handle on Windows; a UFDK_MessageQueue* elsewhere (and on Windows too). */
typedef void* UFDK_Window;

/* ---- Result codes of the internal operations ---------------------------- */

#define TARVEX_ERROR_UNKNOWN_CHIP 3
#define TARVEX_ERROR_UBLOCK_READ 10
#define TARVEX_ERROR_INSUFFICIENT_RESOURCE 22
#define TARVEX_ERROR_UBLOCK_WRITE 24
#define TARVEX_ERROR_READ_FAIL 33
#define TARVEX_ERROR_WRITE_FAIL 34
#define TARVEX_ERROR_NOT_FOUND 36
#define TARVEX_ERROR_FORMAT_MBR 38
#define TARVEX_ERROR_FORMAT_PBR 39
#define TARVEX_ERROR_FORMAT_FAT 40
#define TARVEX_ERROR_OPEN_FILE 43
#define TARVEX_ERROR_NO_CDROM 60
#define TARVEX_ERROR_READ_HEADER 62
#define TARVEX_ERROR_NO_STORE 63
#define TARVEX_ERROR_NO_SPACE 64
#define TARVEX_ERROR_REARRANGE 65

/* ---- Library frame ------------------------------------------------------ */

UFDK_API uint32_t UFDK_CALL UFDK_GetVersion(uint32_t index);
/* The sample export prints a test line; a program that names its own test()
 * leaves UFDK_DECLARE_TEST undefined. */
#if defined(UFDK_DECLARE_TEST)
UFDK_API int32_t UFDK_CALL test(const char* text, int32_t number);
#endif

/* ---- Results of the calls ----------------------------------------------- */

/* Why the calling thread's last call failed: UFDK_RESULT_OK after a success.
 * Every call sets it, except these three, which leave it as it is. The codes
 * keep their numbers in every release. */
#define UFDK_RESULT_OK 0
#define UFDK_RESULT_NO_DRIVE 1            /* no drive at the letter */
#define UFDK_RESULT_NOT_SUPPORTED_DRIVE 2 /* no drive image, or no supported controller */
#define UFDK_RESULT_NO_PASSWORD 3
#define UFDK_RESULT_WRONG_PASSWORD 4
#define UFDK_RESULT_RETRY_LIMIT 5 /* the last allowed attempt failed: areas wiped */
#define UFDK_RESULT_WRITE_PROTECTED 6
#define UFDK_RESULT_TOO_SMALL 7 /* the drive or the area is too small */
#define UFDK_RESULT_STORE_FULL 8
#define UFDK_RESULT_FILE_NOT_FOUND 9
#define UFDK_RESULT_NAME_TOO_LONG 10
#define UFDK_RESULT_BAD_ARGUMENT 11
#define UFDK_RESULT_IO_ERROR 12 /* the device did not answer or refused */
#define UFDK_RESULT_BUSY 13
#define UFDK_RESULT_CANCELLED 14
#define UFDK_RESULT_NOT_SUPPORTED 15 /* on this family or configuration */
#define UFDK_RESULT_NO_STORE 16
#define UFDK_RESULT_STORE_UNSOUND 17
#define UFDK_RESULT_PASSWORD_TOO_LONG 18
#define UFDK_RESULT_WRONG_AREA_SHOWN 19
#define UFDK_RESULT_HOST_FILE_ERROR 20
#define UFDK_RESULT_NO_MEMORY 21
#define UFDK_RESULT_ACCESS_DENIED 22
#define UFDK_RESULT_LETTER_IN_USE 23
#define UFDK_RESULT_TIMED_OUT 24
#define UFDK_RESULT_FAILED 25 /* failed for a reason the library cannot tell */

UFDK_API uint32_t UFDK_CALL UFDK_GetLastResult(void);
/* A static English sentence for a code; "unknown result" for a code not listed. */
UFDK_API const char* UFDK_CALL UFDK_DescribeResult(uint32_t code);
/* The code's name, e.g. "UFDK_RESULT_WRONG_PASSWORD"; "UFDK_RESULT_UNKNOWN"
 * for a code not listed. */
UFDK_API const char* UFDK_CALL UFDK_ResultName(uint32_t code);

/* Routes the library's trace lines; a null handler drops them. Lines may come
 * from several threads at once. When it returns, no call of the previous
 * handler is under way on another thread and none follows, so its context
 * may be freed (a handler that sets a new one finishes its own call). */
typedef void(UFDK_CALL* UFDK_TraceHandler)(const char* line, void* context);
UFDK_API void UFDK_CALL UFDK_SetTraceHandler(UFDK_TraceHandler handler, void* context);

/* Attaches a device at a letter: target is a virtual drive image (or, on
 * Linux, a device path such as /dev/sdb). Its LUNs show at consecutive free
 * letters from letter on. */
UFDK_API int UFDK_CALL UFDK_AttachDrive(char letter, const char* target);
/* Takes away the device that shows at letter. */
UFDK_API int UFDK_CALL UFDK_DetachDrive(char letter);

/* The volume a letter shows, as the host reports it: its label and its file
 * system ("FAT12", "FAT16", "FAT32"). 0 when the letter shows no volume or a
 * buffer is too small (12 and 8 bytes are enough). */
UFDK_API int UFDK_CALL UFDK_GetVolumeInfo(char letter, char* label, uint32_t labelSize,
                                          char* fileSystem, uint32_t fileSystemSize);
/* 1 when label may be a FAT volume label: at most 11 printable ASCII
 * characters, none of "*+,./:;<=>?[\]| and the double quote, not starting with
 * a blank; the empty label (no label) is valid. */
UFDK_API int UFDK_CALL UFDK_IsValidVolumeLabel(const char* label);
/* Sets the label of the volume a letter shows; 0 without writing anything for
 * a label that UFDK_IsValidVolumeLabel refuses. */
UFDK_API int UFDK_CALL UFDK_SetVolumeLabel(char letter, const char* label);
/* Attaches every USB mass-storage disk or CD-ROM LUN not attached yet (on
 * Linux) at consecutive free letters from firstLetter on, in the order of the
 * USB topology; returns how many it attached. */
UFDK_API int UFDK_CALL UFDK_AttachUsbDrives(char firstLetter);
/* The controller family of the drive at a letter (UFDK_FAMILY_*); 0 when it
 * cannot be opened or belongs to no supported family. */
#define UFDK_FAMILY_TV7140AA 1
#define UFDK_FAMILY_TV7140AB 2
#define UFDK_FAMILY_TV7122 3
#define UFDK_FAMILY_TV7126 4
#define UFDK_FAMILY_TV7101 5
UFDK_API int UFDK_CALL UFDK_GetControllerFamily(char letter);
/* The wrong password attempts the drive still allows for the LUN a letter
 * shows (0: no limit), read without making one; *wipesPrivateArea is 1 when
 * running out would wipe the private area as well as the hidden area (its
 * data is not enciphered). 1 when read. */
UFDK_API int UFDK_CALL UFDK_GetPasswordTriesLeft(char letter, uint32_t* triesLeft,
                                                 uint32_t* wipesPrivateArea);
/* What guards the private area of the LUN a letter shows, as the drive keeps
 * it (docs/security.md says against whom):
 *   UFDK_PROTECTION_NONE: a CD-ROM's letter; it keeps no password, and the
 *     password calls through it answer 0;
 *   UFDK_PROTECTION_PLAIN_TEXT: the password is stored in the drive in plain
 *     text and the private data is plain (TV7140AA, TV7140AB, TV7101, TV7126,
 *     TV7122 without its cipher engine);
 *   UFDK_PROTECTION_ENCIPHERED: the private area is enciphered; the password
 *     unwraps its key (TV7122 with the engine).
 * LongestPassword and LongestHint are what the drive keeps (8 and 8 on
 * TV7140AA and TV7101, else 16 and 32). 1 when told. */
#define UFDK_PROTECTION_NONE 0
#define UFDK_PROTECTION_PLAIN_TEXT 1
#define UFDK_PROTECTION_ENCIPHERED 2
typedef struct UFDK_Protection {
  uint32_t Kind;
  uint32_t LongestPassword;
  uint32_t LongestHint;
} UFDK_Protection;
UFDK_API int UFDK_CALL UFDK_GetProtection(char letter, UFDK_Protection* protection);
/* Progress of the long calls made on this thread (formats, divisions, the
 * CD-ROM image): after every area write, sink gets the sectors written since
 * it was set. A null sink stops it. Jobs on other threads report nothing. */
typedef void(UFDK_CALL* UFDK_WriteProgressSink)(uint64_t sectorsWritten, void* context);
UFDK_API void UFDK_CALL UFDK_SetWriteProgressSink(UFDK_WriteProgressSink sink, void* context);
/* Why the device attached at a letter cannot be opened for commands (for
 * example the group that grants access to its node), why the last
 * UFDK_AttachDrive of an image at the letter failed (the system's reason, or
 * an image whose length does not match its header), or that the image there
 * opened for reading only and refuses writes, as text; 0 when none of these,
 * or when the letter has no device. */
UFDK_API int UFDK_CALL UFDK_GetDriveAccessProblem(char letter, char* text, uint32_t size);

/* ---- Provisioning ------------------------------------------------------- */

/* The recipe is the JSON of docs/provisioning.md. */
typedef void(UFDK_CALL* UFDK_ProgressCallback)(const char* step, uint64_t done, uint64_t total,
                                               void* context);
/* 1 when the recipe is sound; else 0 and message gets a sentence naming the
 * field ("luns[0].label: ..."), cut to messageSize. Relative sources are read
 * from baseDir (null: the current folder). With a letter (not 0) the recipe is
 * also held to the drive attached there, which is only read: its flash, its
 * family's passwords and texts, its CD-ROM. */
UFDK_API int UFDK_CALL UFDK_CheckRecipe(const char* recipeJson, const char* baseDir, char letter,
                                        char* message, uint32_t messageSize);
/* Provisions the drive at letter: every step of the recipe, then the
 * verification; 1 only when all of it passed. secrets holds a password line
 * and a hint line for each LUN with a private part (null or "" when there is
 * none); serial may be null or "" (the drive keeps its own). progress (may
 * be null) is called at each step's start and as bytes move, in bytes, 0/0
 * where a step has no size. resultJson gets the drive's record (null with
 * resultSize 0: none); a record that does not fit is cut, terminated, and the
 * call fails with UFDK_RESULT_BAD_ARGUMENT after doing its work. While the
 * call runs, resultJson holds the record so far from each step's end on, so
 * progress can read how the steps before the current one ended. */
UFDK_API int UFDK_CALL UFDK_ProvisionDrive(char letter, const char* recipeJson, const char* baseDir,
                                           const char* secrets, const char* serial,
                                           UFDK_ProgressCallback progress, void* context,
                                           char* resultJson, uint32_t resultSize);
/* From any thread: the run on letter stops at its next safe point (between
 * steps, between stored files) and answers 0 with UFDK_RESULT_CANCELLED. 1
 * when a run was asked to stop; 0 with UFDK_RESULT_NO_DRIVE when none is on
 * the letter. */
UFDK_API int UFDK_CALL UFDK_CancelProvision(char letter);
/* From any thread: the long call now running on the drive behind letter (any
 * of its letters) ends at its next safe point and answers its failure value
 * with UFDK_RESULT_CANCELLED. The long calls are UFDK_FormatDisk and
 * UFDK_FormatPrivateDisk (between writes; a format that has begun writing
 * leaves no volume: the area's master boot record is cleared),
 * UFDK_WriteToCDROM (between chunks; once a chunk is written the area's
 * first 64 KiB and a reached UDF anchor are cleared, so no whole image is
 * left; UFDK_RESULT_IO_ERROR when that clearing fails) and the store's write
 * and read jobs (a write before its entry is stored, the store as before; a
 * read-out between chunks, no target file made). A call past its last safe
 * point finishes. 1 when a call was asked; 0 with UFDK_RESULT_NO_DRIVE when
 * none is running on the drive. */
UFDK_API int UFDK_CALL UFDK_CancelCall(char letter);

/* ---- Hidden area -------------------------------------------------------- */

UFDK_API uint32_t UFDK_CALL UFDK_GetHiddenAreaSize(char letter);
UFDK_API int UFDK_CALL UFDK_ReadHiddenAreaSectors(uint8_t* buffer, uint32_t startSector,
                                                  uint32_t count, char letter);
UFDK_API int UFDK_CALL UFDK_WriteHiddenAreaSectors(const uint8_t* buffer, uint32_t startSector,
                                                   uint32_t count, char letter);

/* ---- Hidden-area file store -------------------------------------------- */

/* Creates an empty store of storeSectors sectors at the start of the hidden
 * area (0, or more than the area: the whole area). Stored files are lost. */
UFDK_API int UFDK_CALL UFDK_InitHidden(uint32_t storeSectors, char letter);
/* The stored names back to back, each followed by a zero byte; names that do
 * not fit are left out and the buffer's last byte is set to 0. 0 when no name
 * was copied. */
UFDK_API int UFDK_CALL UFDK_GetDataList(uint8_t* buffer, uint32_t bufferSize, char letter);
/* A stored file's size in sectors; 0xFFFFFFFF when the drive cannot be opened,
 * 0xFFFFFFFE when the store cannot be read, 0xFFFFFFFD when there is none, 36
 * for a name not stored. The second argument is not used. */
UFDK_API uint32_t UFDK_CALL UFDK_GetFileSize(const char* name, uint32_t unused, char letter);
/* The stored names and their sizes from one walk of the directory: names as
 * UFDK_GetDataList gives them (then an empty name, when there is room), and
 * sizes[i] the i-th listed name's size in bytes. Listing stops at the first
 * name that does not fit names or sizes; *listed (may be null) gets how many
 * were listed and *stored (may be null) how many the store holds, so a caller
 * can tell that its buffers were too small. 1 when the store was walked, an
 * empty one too; 0 on failure (UFDK_GetLastResult tells why). Since 2.1. */
UFDK_API int UFDK_CALL UFDK_GetDataListWithSizes(uint8_t* names, uint32_t namesSize,
                                                 uint32_t* sizes, uint32_t sizesCount,
                                                 uint32_t* listed, uint32_t* stored, char letter);

/* The jobs: a path and a name of at most 259 bytes each. With wait != 0 the
 * job runs on the caller's thread and the result is 1 (done), 0 (failed) or
 * 0xFFFFFFFF (the drive could not be opened); progress is still posted. With
 * wait == 0 the result is 1 when the job was started, and the job posts its
 * progress and one final message (WM_HIDDEN_*_OK or _FAIL) to window. A null
 * window gets nothing. */
UFDK_API uint32_t UFDK_CALL UFDK_WriteDataToHidden(const char* sourcePath, const char* name,
                                                   uint32_t wait, char letter, UFDK_Window window);
UFDK_API uint32_t UFDK_CALL UFDK_ReadDataFromHidden(const char* targetPath, const char* name,
                                                    uint32_t wait, char letter, UFDK_Window window);
UFDK_API uint32_t UFDK_CALL UFDK_DeleteDataInHidden(const char* name, uint32_t wait, char letter,
                                                    UFDK_Window window);

/* The store held against its own invariants (counters against the directory,
 * every entry's data inside the data region and apart from the others).
 * Problems make a store unsound; notes are what an interrupted job leaves and
 * the store copes with. */
typedef struct UFDK_StoreCheck {
  uint32_t Code;  /* 0 when walked; TARVEX_ERROR_READ_HEADER, _NO_STORE or _READ_FAIL */
  uint32_t Sound; /* 1 when walked and without problems */
  uint32_t Files; /* live files */
  uint32_t DirSectors, DataCapacity, AllocatedSectors, UsedSectors, NextFreeSector;
  uint32_t SlotsInUse, SlotLimit;
  uint32_t Problems, Notes;
} UFDK_StoreCheck;
/* Fills check; report (may be null) receives "problem: ..." and "note: ..."
 * lines, cut to reportSize with a terminator. 1 when check was filled, 0 when
 * the drive could not be opened or check is null. */
UFDK_API int UFDK_CALL UFDK_CheckHiddenStore(char letter, UFDK_StoreCheck* check, char* report,
                                             uint32_t reportSize);

/* ---- Message queues (a window where there are no windows) ---------------- */

typedef struct UFDK_MessageQueue UFDK_MessageQueue;

typedef struct UFDK_Message {
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
} UFDK_Message;

/* A queue to pass as the window of the jobs (cast to UFDK_Window). Posting
 * never blocks the job and keeps order; posts to a destroyed queue are
 * dropped, UFDK_GetMessage on it returns 0 and UFDK_MessageQueueFd -1, and a
 * thread waiting in UFDK_GetMessage when it is destroyed gets 0 at once. */
UFDK_API UFDK_MessageQueue* UFDK_CALL UFDK_CreateMessageQueue(void);
UFDK_API void UFDK_CALL UFDK_DestroyMessageQueue(UFDK_MessageQueue* queue);
/* Takes the oldest message: 1 when one was taken, 0 on time-out (timeoutMs 0
 * polls, a negative timeoutMs waits without limit). */
UFDK_API int UFDK_CALL UFDK_GetMessage(UFDK_MessageQueue* queue, UFDK_Message* out, int timeoutMs);
/* A descriptor that is readable while a message waits (for poll, epoll and
 * event loops); -1 where the platform has none. Do not read or close it. */
UFDK_API int UFDK_CALL UFDK_MessageQueueFd(UFDK_MessageQueue* queue);

/* ---- Device information ------------------------------------------------- */

UFDK_API int UFDK_CALL UFDK_GetSysInfo(char letter, char* vidText, char* pidText);
UFDK_API int UFDK_CALL UFDK_UpdateSysInfo(const UFDK_SysInfo* info, char letter);
UFDK_API int UFDK_CALL UFDK_ReadSerialNumber(char* serial, char letter);
UFDK_API int UFDK_CALL UFDK_WriteSerialNumber(const char* serial, char letter);

/* ---- Disk scan, related letters, safe removal ---------------------------- */

/* Fills records (room for 25) with the supported drives C..Z in letter order;
 * returns how many. Only Path, Serial (each up to its terminator), DiskKind
 * and LunIndex are written. reserved, when not null, receives 0. */
UFDK_API uint32_t UFDK_CALL UFDK_ScanSupportedDisk(UFDK_DiskInfo* records, int32_t* reserved);
/* Store the letters of the found CD-ROM / removable-disk drives (room for 25,
 * no terminator); return how many. */
UFDK_API uint32_t UFDK_CALL UFDK_GetCDROMLetter(char* letters);
UFDK_API uint32_t UFDK_CALL UFDK_GetRemovalLetter(char* letters);
/* The other letter of the same device; letter itself when there is none; 0
 * when the drive cannot be opened. */
UFDK_API char UFDK_CALL UFDK_GetRelatedLetter(char letter);
/* 1 when the device shows another letter besides letter. */
UFDK_API int UFDK_CALL UFDK_CheckRemovalArrival(char letter);
/* Ejects the device behind letter (three attempts, 500 ms apart). */
UFDK_API int UFDK_CALL UFDK_DoSafeRemove(char letter);

/* ---- Passwords and the private area ------------------------------------ */

/* 1 when a password is set for the LUN the letter shows. */
UFDK_API int UFDK_CALL UFDK_CheckPasswdExist(char letter);
/* Copies at most maxLength bytes of the hint, without a terminator: pass a
 * zero-filled buffer. */
UFDK_API int UFDK_CALL UFDK_GetHints(char* hint, int32_t maxLength, char letter);
/* The password calls act on the data LUN a letter shows; through a CD-ROM's
 * letter they answer 0 and reach no data LUN's password.
 * 1 when the password is right; a refusal counts as a wrong attempt, and the
 * last allowed one wipes the hidden area and, where the private data is plain
 * (every family but the TV7122 with its engine), the private area, and
 * removes the password; on the TV7122 with its engine it forgets the private
 * area's key instead (a new one nobody knows, under the empty password), so
 * the enciphered data is unreadable and the password opens nothing. */
UFDK_API int UFDK_CALL UFDK_CheckPassword(const char* password, char letter);
/* Checks the old password (a refusal counts), then stores the new one and the
 * hint. A new password is stored whole or not at all: on TV7140AA and TV7101
 * one of more than 8 characters, on the others one of more than 16, is
 * refused with 0 and nothing written, so that a password once set is always
 * accepted typed the same way. A hint is cut to 8 (TV7140AA, TV7101) or 32
 * characters. */
UFDK_API int UFDK_CALL UFDK_ChangePassword(const char* oldPassword, const char* newPassword,
                                           const char* hint, char letter);
/* Shows the private area in place of the public one (label "LockedSpace").
 * 1 when the password is right and the drive now shows the private area; 0
 * when the private area was already shown, the password is wrong, or nothing
 * was switched (a CD-ROM letter, a switch the controller did not make). A
 * wrong password here counts toward the retry limit as in UFDK_CheckPassword. */
UFDK_API int UFDK_CALL UFDK_LoginPrivateArea(char letter, const char* password);
/* Shows the public area again: 1 when it is now shown; 0 when it already was
 * or the controller did not switch. */
UFDK_API int UFDK_CALL UFDK_LogoutPrivateArea(char letter);
/* 1 while the private area is shown. */
UFDK_API int UFDK_CALL UFDK_IsPrivateArea(char letter);

/* ---- Partitions and the CD-ROM area -------------------------------------- */

/* Sizes are in 512-byte sectors. Each call that changes the division formats
 * every new data area (its data is lost) and clears the passwords and hints;
 * the drive then re-attaches with the new layout. Write protection is
 * switched off once the request has passed its checks, and stays off. */

/* A hidden area of hiddenSize, a CD-ROM of cdromSize (0: none) and one data
 * LUN of what the total leaves beside them and spareSize; with a password
 * set, the data LUN is all private area. 1 when the layout was written, every
 * new area formatted and the configuration reloaded. 0, with nothing
 * written, when the sizes do not fit, a CD-ROM is asked of a family without
 * one, a TV7140AA or TV7126 shows its private area, or a cipher-engine
 * TV7122 with a password has no data key loaded (log in first); 0 also when
 * a later step failed (the drive may then be divided anew in part). */
UFDK_API int UFDK_CALL UFDK_SettingPartitionSize(uint32_t cdromSize, uint32_t spareSize,
                                                 uint32_t hiddenSize, char letter);
/* The public area of the LUN shown, the CD-ROM and the hidden area. */
UFDK_API int UFDK_CALL UFDK_GetPartitionSize(uint32_t* publicSize, uint32_t* cdromSize,
                                             uint32_t* hiddenSize, char letter);
/* The CD-ROM size; 0 when there is none. */
UFDK_API int UFDK_CALL UFDK_GetCDROMPartitionSize(uint32_t* size, char letter);
/* Divides the space of the data LUNs anew: first and second must add up to
 * the present total (second->TotalSectors 0: one data LUN only; a first of
 * size 0 leaves second's part as the one data LUN). A LUN with a private
 * part gets its password and hint, and five wrong attempts. 1 when the
 * division was laid down and formatted, every password and allowance stored
 * and the configuration reloaded. 0, with nothing written, when the sizes do
 * not add up or a private part is larger than its LUN, when a private part
 * would land where the family keeps no password (TV7140AB: a second private
 * part behind a CD-ROM), when a TV7140AA would get public and private parts
 * of one size, or while a TV7140AA or TV7126 shows its private area; 0 also
 * when a later step failed. */
UFDK_API int UFDK_CALL UFDK_SetRemovableDrivePartitions(const UFDK_RemovablePartition* first,
                                                        const UFDK_RemovablePartition* second,
                                                        char letter);
/* The sizes of both data LUNs and of their private parts. */
UFDK_API int UFDK_CALL UFDK_GetRemovableDrivePartitions(uint32_t* lun0Size,
                                                        uint32_t* lun0PrivateSize,
                                                        uint32_t* lun1Size,
                                                        uint32_t* lun1PrivateSize, char letter);
/* Writes the image file into the CD-ROM area as it is; an image larger than
 * the area is refused. The second argument is not used. */
UFDK_API int UFDK_CALL UFDK_WriteToCDROM(const char* imagePath, uint32_t unused, char letter);
/* Makes the host read the CD-ROM LUN anew; only for a CD-ROM drive letter. */
UFDK_API int UFDK_CALL UFDK_RefreshCDROM(char letter);

/* ---- Formatting ---------------------------------------------------------- */

/* Formats the public area (privateArea 0) or the private area of the data
 * LUN the letter shows as FAT12/16 (below 512 MB) or FAT32, keeping the
 * volume's current label; write protection is switched off and stays off.
 * The drive then re-attaches. 1 when both formatting passes wrote the area
 * (below 16 MB the first pass leaves it to the second) and the drive
 * re-attached. 0 when the letter is a CD-ROM or its LUN cannot be told, the
 * configuration cannot be read (private area), the public area is out of
 * reach while a TV7140AA or TV7126 shows its private area, or a
 * cipher-engine TV7122 has no data key loaded for its private area
 * (UFDK_RESULT_WRONG_AREA_SHOWN: a password check or login loads it), or the
 * LUN has no private part (UFDK_RESULT_NOT_SUPPORTED) (all: nothing
 * written), or a pass or the re-attach failed. */
UFDK_API int UFDK_CALL UFDK_FormatDisk(char letter, uint32_t privateArea);
/* UFDK_FormatDisk of the private area. */
UFDK_API int UFDK_CALL UFDK_FormatPrivateDisk(char letter);

#ifdef __cplusplus
}
#endif

#endif /* UFDK_UFDK_H */
