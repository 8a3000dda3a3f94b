// Every export records the thread's last result: 0 after a success, the code
// of the cause after a failure. One table holds a success and the failures
// of each export; a second test checks that the table names every export of
// the symbol map.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define UFDK_DECLARE_TEST
#include "common/process_state.h"
#include "platform/host.h"
#include "protection/retry_limit.h"
#include "support/private_area.h"
#include "support/virtual_drive_fixture.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace ufdk {
namespace {

constexpr char kDisk = 'R';     // a data LUN, or the CD-ROM of a drive with one
constexpr char kBehind = 'S';   // the data LUN behind a CD-ROM
constexpr char kNothing = 'Q';  // no drive
constexpr uint8_t kReadFWVersion = 0xCA;
constexpr uint8_t kWriteUBlock = 0xD3;
constexpr uint32_t kErrorWriteProtect = 19;  // as the emulator and Windows number them
constexpr uint32_t kErrorBusy = 170;
constexpr const char* kPlainRecipe =
    R"({"hidden_sectors": 0, "luns": [{"sectors": "rest", "label": "A"}], "format": false})";

class LastResult;

struct Row {
  std::string exportName;
  std::string situation;
  std::function<void(LastResult&)> call;  // sets up what it needs, then calls the export once
  uint32_t expected;
  std::function<void(LastResult&)> after = nullptr;  // what must follow the check
};

class LastResult : public testing::VirtualDriveTest {
 protected:
  static std::vector<Row> rows();

  ~LastResult() override {
    detach_all();
    if (queue_ != nullptr) UFDK_DestroyMessageQueue(queue_);
  }

  UFDK_MessageQueue* queue() {
    if (queue_ == nullptr) queue_ = UFDK_CreateMessageQueue();
    return queue_;
  }

  // Waits for a job's final message, so that it leaves the drive before the next row.
  uint32_t final_message() {
    UFDK_Message message{};
    while (UFDK_GetMessage(queue(), &message, 5000) == 1)
      if (message.message < WM_HIDDEN_PROGRESS) return message.message;
    return 0;
  }

  void detach_all() {
    for (char letter : attached_) UFDK_DetachDrive(letter);
    attached_.clear();
  }

  std::shared_ptr<emu::VirtualDrive> disk(emu::Family family = emu::Family::TV7122) {
    return attach(kDisk, options_for(family), next_image());
  }

  std::shared_ptr<emu::VirtualDrive> cdrom_drive() {
    auto o = options_for(emu::Family::TV7122);
    o.cdromSectors = 64;
    return attach(kDisk, o, next_image());
  }

  // A data LUN with a private area behind the password "secret", and a
  // hidden store holding the file "kept".
  std::shared_ptr<emu::VirtualDrive> protected_disk(uint8_t triesLeft = 0) {
    auto d = disk();
    EXPECT_TRUE(testing::give_private_area(kDisk, 8192));
    EXPECT_EQ(UFDK_ChangePassword("", "secret", "hint", kDisk), 1);
    if (triesLeft != 0) {
      auto handle = transport::OpenUsb(kDisk);
      EXPECT_EQ(protection::WritePasswordTriesLeft(handle, 0, triesLeft), 0u);
    }
    return d;
  }

  std::shared_ptr<emu::VirtualDrive> disk_with_store() {
    auto d = disk();
    EXPECT_EQ(UFDK_InitHidden(0, kDisk), 1);
    EXPECT_EQ(
        UFDK_WriteDataToHidden(host_file("kept.bin", 3000).c_str(), "kept", 1, kDisk, nullptr), 1u);
    return d;
  }

  std::string host_file(const std::string& name, size_t bytes) {
    const auto path = temp_.file(name);
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'k');
    return path.string();
  }

  std::string next_image() { return "drive" + std::to_string(images_++) + ".img"; }

  int images_ = 0;
  UFDK_MessageQueue* queue_ = nullptr;
  UFDK_MessageQueue* made_ = nullptr;
};

std::vector<Row> LastResult::rows() {
  using T = LastResult;
  static uint8_t sectors[512 * 4];
  static uint32_t sizes[4];
  static char text[64];
  static uint32_t a, b, c, d;
  static UFDK_DiskInfo records[25];
  static UFDK_StoreCheck check;
  static UFDK_Protection protection;
  static const UFDK_RemovablePartition none{};
  std::string longName(300, 'n');
  return {
      // The design's exports.
      {"UFDK_InitHidden", "done", [](T& t) { t.disk(), UFDK_InitHidden(0, kDisk); }, 0},
      {"UFDK_InitHidden", "no drive", [](T&) { UFDK_InitHidden(0, kNothing); },
       UFDK_RESULT_NO_DRIVE},
      {"UFDK_GetHiddenAreaSize", "read", [](T& t) { t.disk(), UFDK_GetHiddenAreaSize(kDisk); }, 0},
      {"UFDK_GetHiddenAreaSize", "no supported controller",
       [](T& t) {
         auto o = t.options_for(emu::Family::TV7122);
         o.fwVersion = 0x12345678;
         t.attach(kDisk, o, t.next_image());
         UFDK_GetHiddenAreaSize(kDisk);
       },
       UFDK_RESULT_NOT_SUPPORTED_DRIVE},
      {"UFDK_ReadHiddenAreaSectors", "read",
       [](T& t) { t.disk(), UFDK_ReadHiddenAreaSectors(sectors, 0, 1, kDisk); }, 0},
      {"UFDK_ReadHiddenAreaSectors", "no buffer",
       [](T& t) { t.disk(), UFDK_ReadHiddenAreaSectors(nullptr, 0, 1, kDisk); },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_ReadHiddenAreaSectors", "the device fails a command",
       [](T& t) {
         t.disk()->fail_nth_command(kReadFWVersion, 1);
         UFDK_ReadHiddenAreaSectors(sectors, 0, 1, kDisk);
       },
       UFDK_RESULT_IO_ERROR},
      {"UFDK_WriteHiddenAreaSectors", "written",
       [](T& t) { t.disk(), UFDK_WriteHiddenAreaSectors(sectors, 0, 4, kDisk); }, 0},
      {"UFDK_WriteHiddenAreaSectors", "the device is busy",
       [](T& t) {
         t.disk()->fail_nth_command(kReadFWVersion, 1, {}, kErrorBusy);
         UFDK_WriteHiddenAreaSectors(sectors, 0, 4, kDisk);
       },
       UFDK_RESULT_BUSY},
      {"UFDK_WriteDataToHidden", "stored",
       [](T& t) {
         t.disk(), UFDK_InitHidden(0, kDisk);
         UFDK_WriteDataToHidden(t.host_file("a.bin", 600).c_str(), "a", 1, kDisk, nullptr);
       },
       0},
      {"UFDK_WriteDataToHidden", "store full",
       [](T& t) {
         t.disk(), UFDK_InitHidden(8, kDisk);
         UFDK_WriteDataToHidden(t.host_file("big.bin", 64 * 512).c_str(), "big", 1, kDisk, nullptr);
       },
       UFDK_RESULT_STORE_FULL},
      {"UFDK_WriteDataToHidden", "name too long",
       [longName](T& t) {
         t.disk_with_store();
         UFDK_WriteDataToHidden(t.host_file("a.bin", 10).c_str(), longName.c_str(), 1, kDisk,
                                nullptr);
       },
       UFDK_RESULT_NAME_TOO_LONG},
      {"UFDK_WriteDataToHidden", "a job started, whatever it meets",
       [](T& t) {
         t.disk();  // no store: the job fails later, on its own thread
         UFDK_WriteDataToHidden(t.host_file("a.bin", 10).c_str(), "a", 0, kDisk,
                                reinterpret_cast<UFDK_Window>(t.queue()));
       },
       0, [](T& t) { EXPECT_EQ(t.final_message(), uint32_t{WM_HIDDEN_WRITE_FAIL}); }},
      {"UFDK_GetDataList", "listed",
       [](T& t) { t.disk_with_store(), UFDK_GetDataList(sectors, sizeof sectors, kDisk); }, 0},
      {"UFDK_GetDataList", "no store", [](T& t) { t.disk(), UFDK_GetDataList(sectors, 64, kDisk); },
       UFDK_RESULT_NO_STORE},
      {"UFDK_GetDataListWithSizes", "listed",
       [](T& t) {
         t.disk_with_store(),
             UFDK_GetDataListWithSizes(sectors, sizeof sectors, sizes, 4, nullptr, nullptr, kDisk);
       },
       0},
      {"UFDK_GetDataListWithSizes", "no store",
       [](T& t) {
         t.disk(), UFDK_GetDataListWithSizes(sectors, 64, sizes, 4, nullptr, nullptr, kDisk);
       },
       UFDK_RESULT_NO_STORE},
      {"UFDK_GetDataListWithSizes", "no sizes array",
       [](T& t) {
         t.disk_with_store(),
             UFDK_GetDataListWithSizes(sectors, 64, nullptr, 4, nullptr, nullptr, kDisk);
       },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_CheckPasswdExist", "none set: the answer is no",
       [](T& t) { t.disk(), UFDK_CheckPasswdExist(kDisk); }, 0},
      {"UFDK_CheckPasswdExist", "no drive", [](T&) { UFDK_CheckPasswdExist(kNothing); },
       UFDK_RESULT_NO_DRIVE},
      {"UFDK_GetHints", "copied",
       [](T& t) { t.protected_disk(), UFDK_GetHints(text, sizeof text, kDisk); }, 0},
      {"UFDK_GetHints", "no buffer", [](T& t) { t.disk(), UFDK_GetHints(nullptr, 8, kDisk); },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_CheckPassword", "right",
       [](T& t) { t.protected_disk(), UFDK_CheckPassword("secret", kDisk); }, 0},
      {"UFDK_CheckPassword", "wrong",
       [](T& t) { t.protected_disk(3), UFDK_CheckPassword("guess", kDisk); },
       UFDK_RESULT_WRONG_PASSWORD},
      {"UFDK_CheckPassword", "the last allowed attempt",
       [](T& t) { t.protected_disk(1), UFDK_CheckPassword("guess", kDisk); },
       UFDK_RESULT_RETRY_LIMIT},
      {"UFDK_CheckPassword", "none set", [](T& t) { t.disk(), UFDK_CheckPassword("x", kDisk); },
       UFDK_RESULT_NO_PASSWORD},
      {"UFDK_GetPartitionSize", "read",
       [](T& t) { t.disk(), UFDK_GetPartitionSize(&a, &b, &c, kDisk); }, 0},
      {"UFDK_GetPartitionSize", "an output missing",
       [](T& t) { t.disk(), UFDK_GetPartitionSize(&a, nullptr, &c, kDisk); },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_GetCDROMLetter", "none found is an answer", [](T&) { UFDK_GetCDROMLetter(text); }, 0},
      {"UFDK_GetCDROMLetter", "no buffer", [](T&) { UFDK_GetCDROMLetter(nullptr); },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_GetRemovalLetter", "found", [](T& t) { t.disk(), UFDK_GetRemovalLetter(text); }, 0},
      {"UFDK_GetRemovalLetter", "no buffer", [](T&) { UFDK_GetRemovalLetter(nullptr); },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_ReadDataFromHidden", "copied out",
       [](T& t) {
         t.disk_with_store();
         UFDK_ReadDataFromHidden(t.temp_.file("out.bin").string().c_str(), "kept", 1, kDisk,
                                 nullptr);
       },
       0},
      {"UFDK_ReadDataFromHidden", "not stored",
       [](T& t) {
         t.disk_with_store();
         UFDK_ReadDataFromHidden(t.temp_.file("out.bin").string().c_str(), "other", 1, kDisk,
                                 nullptr);
       },
       UFDK_RESULT_FILE_NOT_FOUND},
      {"UFDK_DeleteDataInHidden", "deleted",
       [](T& t) { t.disk_with_store(), UFDK_DeleteDataInHidden("kept", 1, kDisk, nullptr); }, 0},
      {"UFDK_DeleteDataInHidden", "no path or name",
       [](T& t) { t.disk_with_store(), UFDK_DeleteDataInHidden(nullptr, 1, kDisk, nullptr); },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_RefreshCDROM", "refreshed", [](T& t) { t.cdrom_drive(), UFDK_RefreshCDROM(kDisk); },
       0},
      {"UFDK_RefreshCDROM", "not a CD-ROM", [](T& t) { t.disk(), UFDK_RefreshCDROM(kDisk); },
       UFDK_RESULT_NOT_SUPPORTED},
      {"UFDK_ChangePassword", "changed",
       [](T& t) { t.protected_disk(), UFDK_ChangePassword("secret", "new", "h", kDisk); }, 0},
      {"UFDK_ChangePassword", "wrong old password",
       [](T& t) { t.protected_disk(), UFDK_ChangePassword("guess", "new", "h", kDisk); },
       UFDK_RESULT_WRONG_PASSWORD},
      {"UFDK_WriteSerialNumber", "written",
       [](T& t) { t.disk(), UFDK_WriteSerialNumber("SN1", kDisk); }, 0},
      {"UFDK_WriteSerialNumber", "the device refuses: write protected",
       [](T& t) {
         t.disk()->fail_nth_command(kWriteUBlock, 1, {}, kErrorWriteProtect);
         UFDK_WriteSerialNumber("SN1", kDisk);
       },
       UFDK_RESULT_WRITE_PROTECTED},
      {"UFDK_ReadSerialNumber", "read", [](T& t) { t.disk(), UFDK_ReadSerialNumber(text, kDisk); },
       0},
      {"UFDK_ReadSerialNumber", "no buffer",
       [](T& t) { t.disk(), UFDK_ReadSerialNumber(nullptr, kDisk); }, UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_WriteToCDROM", "written",
       [](T& t) {
         t.cdrom_drive();
         UFDK_WriteToCDROM(t.host_file("cd.iso", 2048).c_str(), 0, kDisk);
       },
       0},
      {"UFDK_WriteToCDROM", "image larger than the area",
       [](T& t) {
         t.cdrom_drive();
         UFDK_WriteToCDROM(t.host_file("cd.iso", 65 * 512).c_str(), 0, kDisk);
       },
       UFDK_RESULT_TOO_SMALL},
      {"UFDK_WriteToCDROM", "no image file",
       [](T& t) {
         t.cdrom_drive();
         UFDK_WriteToCDROM(t.temp_.file("missing.iso").string().c_str(), 0, kDisk);
       },
       UFDK_RESULT_FILE_NOT_FOUND},
      {"UFDK_WriteToCDROM", "no CD-ROM area",
       [](T& t) {
         t.disk();
         UFDK_WriteToCDROM(t.host_file("cd.iso", 2048).c_str(), 0, kDisk);
       },
       UFDK_RESULT_NOT_SUPPORTED},
      {"UFDK_SettingPartitionSize", "divided",
       [](T& t) { t.disk(), UFDK_SettingPartitionSize(0, 0, 2048, kDisk); }, 0},
      {"UFDK_SettingPartitionSize", "more than the flash",
       [](T& t) { t.disk(), UFDK_SettingPartitionSize(0, 0, 1u << 20, kDisk); },
       UFDK_RESULT_TOO_SMALL},
      {"UFDK_SettingPartitionSize", "a CD-ROM where the family keeps none",
       [](T& t) {
         t.disk(emu::Family::TV7101);
         UFDK_SettingPartitionSize(1024, 0, 2048, kDisk);
       },
       UFDK_RESULT_NOT_SUPPORTED},
      {"UFDK_GetSysInfo", "read", [](T& t) { t.disk(), UFDK_GetSysInfo(kDisk, text, text + 8); },
       0},
      {"UFDK_GetSysInfo", "no buffer",
       [](T& t) { t.disk(), UFDK_GetSysInfo(kDisk, text, nullptr); }, UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_GetRelatedLetter", "none: the letter itself",
       [](T& t) { t.disk(), UFDK_GetRelatedLetter(kDisk); }, 0},
      {"UFDK_GetRelatedLetter", "no drive", [](T&) { UFDK_GetRelatedLetter(kNothing); },
       UFDK_RESULT_NO_DRIVE},
      {"UFDK_GetFileSize", "stored",
       [](T& t) { t.disk_with_store(), UFDK_GetFileSize("kept", 0, kDisk); }, 0},
      {"UFDK_GetFileSize", "not stored",
       [](T& t) { t.disk_with_store(), UFDK_GetFileSize("other", 0, kDisk); },
       UFDK_RESULT_FILE_NOT_FOUND},
      {"UFDK_GetFileSize", "name too long",
       [longName](T& t) { t.disk_with_store(), UFDK_GetFileSize(longName.c_str(), 0, kDisk); },
       UFDK_RESULT_NAME_TOO_LONG},
      {"UFDK_GetFileSize", "no store", [](T& t) { t.disk(), UFDK_GetFileSize("kept", 0, kDisk); },
       UFDK_RESULT_NO_STORE},
      {"UFDK_DoSafeRemove", "removed", [](T& t) { t.disk(), UFDK_DoSafeRemove(kDisk); }, 0},
      {"UFDK_DoSafeRemove", "no drive", [](T&) { UFDK_DoSafeRemove(kNothing); },
       UFDK_RESULT_NO_DRIVE},
      {"UFDK_CheckRemovalArrival", "a CD-ROM and its data LUN",
       [](T& t) { t.cdrom_drive(), UFDK_CheckRemovalArrival(kDisk); }, 0},
      {"UFDK_CheckRemovalArrival", "no drive", [](T&) { UFDK_CheckRemovalArrival(kNothing); },
       UFDK_RESULT_NO_DRIVE},
      {"UFDK_FormatPrivateDisk", "formatted",
       [](T& t) { t.protected_disk(), UFDK_FormatPrivateDisk(kDisk); }, 0},
      {"UFDK_FormatPrivateDisk", "no drive", [](T&) { UFDK_FormatPrivateDisk(kNothing); },
       UFDK_RESULT_NO_DRIVE},
      {"UFDK_FormatDisk", "formatted", [](T& t) { t.disk(), UFDK_FormatDisk(kDisk, 0); }, 0},
      {"UFDK_FormatDisk", "the device fails a command",
       [](T& t) {
         t.disk()->fail_nth_command(kReadFWVersion, 1);
         UFDK_FormatDisk(kDisk, 0);
       },
       UFDK_RESULT_IO_ERROR},
      {"UFDK_LoginPrivateArea", "logged in",
       [](T& t) { t.protected_disk(), UFDK_LoginPrivateArea(kDisk, "secret"); }, 0},
      {"UFDK_LoginPrivateArea", "wrong password",
       [](T& t) { t.protected_disk(), UFDK_LoginPrivateArea(kDisk, "guess"); },
       UFDK_RESULT_WRONG_PASSWORD},
      {"UFDK_LoginPrivateArea", "already shown",
       [](T& t) {
         t.protected_disk(), UFDK_LoginPrivateArea(kDisk, "secret");
         UFDK_LoginPrivateArea(kDisk, "secret");
       },
       UFDK_RESULT_WRONG_AREA_SHOWN},
      {"UFDK_LogoutPrivateArea", "logged out",
       [](T& t) {
         t.protected_disk(), UFDK_LoginPrivateArea(kDisk, "secret");
         UFDK_LogoutPrivateArea(kDisk);
       },
       0},
      {"UFDK_LogoutPrivateArea", "public area shown already",
       [](T& t) { t.protected_disk(), UFDK_LogoutPrivateArea(kDisk); },
       UFDK_RESULT_WRONG_AREA_SHOWN},
      {"UFDK_SetRemovableDrivePartitions", "divided",
       [](T& t) {
         t.disk();
         UFDK_GetRemovableDrivePartitions(&a, &b, &c, &d, kDisk);
         UFDK_RemovablePartition first{a, 0, "", "", "ONE"};
         UFDK_SetRemovableDrivePartitions(&first, &none, kDisk);
       },
       0, [](T&) { Lun0Label() = Lun1Label() = kNoNameLabel; }},  // the labels stay with the thread
      {"UFDK_SetRemovableDrivePartitions", "sizes that do not add up",
       [](T& t) {
         t.disk();
         UFDK_RemovablePartition first{12345, 0, "", "", "ONE"};
         UFDK_SetRemovableDrivePartitions(&first, &none, kDisk);
       },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_GetRemovableDrivePartitions", "read",
       [](T& t) { t.disk(), UFDK_GetRemovableDrivePartitions(&a, &b, &c, &d, kDisk); }, 0},
      {"UFDK_GetRemovableDrivePartitions", "no drive",
       [](T&) { UFDK_GetRemovableDrivePartitions(&a, &b, &c, &d, kNothing); },
       UFDK_RESULT_NO_DRIVE},
      {"UFDK_GetCDROMPartitionSize", "read",
       [](T& t) { t.cdrom_drive(), UFDK_GetCDROMPartitionSize(&a, kBehind); }, 0},
      {"UFDK_GetCDROMPartitionSize", "no output",
       [](T& t) { t.disk(), UFDK_GetCDROMPartitionSize(nullptr, kDisk); },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_UpdateSysInfo", "written",
       [](T& t) {
         t.disk();
         UFDK_SysInfo info{"ABCD", "1234", "", "", "", ""};
         UFDK_UpdateSysInfo(&info, kDisk);
       },
       0},
      {"UFDK_UpdateSysInfo", "an ID that is no number",
       [](T& t) {
         t.disk();
         UFDK_SysInfo info{"XYZ", "1234", "", "", "", ""};
         UFDK_UpdateSysInfo(&info, kDisk);
       },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_GetVersion", "in the table", [](T&) { UFDK_GetVersion(0); }, 0},
      {"UFDK_GetVersion", "past the table", [](T&) { UFDK_GetVersion(4); },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_ScanSupportedDisk", "found",
       [](T& t) { t.disk(), UFDK_ScanSupportedDisk(records, nullptr); }, 0},
      {"UFDK_ScanSupportedDisk", "no records", [](T&) { UFDK_ScanSupportedDisk(nullptr, nullptr); },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_IsPrivateArea", "public shown: the answer is no",
       [](T& t) { t.disk(), UFDK_IsPrivateArea(kDisk); }, 0},
      {"UFDK_IsPrivateArea", "the device fails a command",
       [](T& t) {
         t.disk()->fail_nth_command(kReadFWVersion, 1);
         UFDK_IsPrivateArea(kDisk);
       },
       UFDK_RESULT_IO_ERROR},
      {"test", "printed",
       [](T&) {
         ::testing::internal::CaptureStdout();
         test("x", 1);
         ::testing::internal::GetCapturedStdout();
       },
       0},

      // The extension calls.
      {"UFDK_SetTraceHandler", "set", [](T&) { UFDK_SetTraceHandler(nullptr, nullptr); }, 0},
      {"UFDK_AttachDrive", "attached", [](T& t) { t.disk(); }, 0},
      {"UFDK_AttachDrive", "no such image",
       [](T& t) { UFDK_AttachDrive(kDisk, t.temp_.file("missing.img").string().c_str()); },
       UFDK_RESULT_FILE_NOT_FOUND},
      {"UFDK_AttachDrive", "a file that is no drive image",
       [](T& t) { UFDK_AttachDrive(kDisk, t.host_file("plain.txt", 4096).c_str()); },
       UFDK_RESULT_NOT_SUPPORTED_DRIVE},
      {"UFDK_AttachDrive", "the letter shows a drive",
       [](T& t) {
         t.disk();
         const auto other = t.temp_.file("other.img");
         emu::VirtualDrive::create(other, t.options_for(emu::Family::TV7122), nullptr);
         UFDK_AttachDrive(kDisk, other.string().c_str());
       },
       UFDK_RESULT_LETTER_IN_USE},
      {"UFDK_AttachDrive", "no letter", [](T&) { UFDK_AttachDrive('1', "x.img"); },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_DetachDrive", "detached",
       [](T& t) {
         t.disk(), UFDK_DetachDrive(kDisk);
         t.attached_.clear();
       },
       0},
      {"UFDK_DetachDrive", "no drive", [](T&) { UFDK_DetachDrive(kNothing); },
       UFDK_RESULT_NO_DRIVE},
      {"UFDK_AttachUsbDrives", "no letter", [](T&) { UFDK_AttachUsbDrives('#'); },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_GetDriveAccessProblem", "none for a virtual drive",
       [](T& t) { t.disk(), UFDK_GetDriveAccessProblem(kDisk, text, sizeof text); }, 0},
      {"UFDK_GetDriveAccessProblem", "no buffer",
       [](T& t) { t.disk(), UFDK_GetDriveAccessProblem(kDisk, nullptr, 8); },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_GetVolumeInfo", "read",
       [](T& t) {
         t.disk(), UFDK_FormatDisk(kDisk, 0);
         UFDK_GetVolumeInfo(kDisk, text, 12, text + 16, 8);
       },
       0},
      {"UFDK_GetVolumeInfo", "a label buffer too small",
       [](T& t) {
         t.disk(), UFDK_FormatDisk(kDisk, 0), UFDK_SetVolumeLabel(kDisk, "LONGLABEL");
         UFDK_GetVolumeInfo(kDisk, text, 4, text + 16, 8);
       },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_IsValidVolumeLabel", "not valid is an answer",
       [](T&) { UFDK_IsValidVolumeLabel("a*b"); }, 0},
      {"UFDK_IsValidVolumeLabel", "no label", [](T&) { UFDK_IsValidVolumeLabel(nullptr); },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_SetVolumeLabel", "set",
       [](T& t) { t.disk(), UFDK_FormatDisk(kDisk, 0), UFDK_SetVolumeLabel(kDisk, "MINE"); }, 0},
      {"UFDK_SetVolumeLabel", "a label FAT refuses",
       [](T& t) { t.disk(), UFDK_FormatDisk(kDisk, 0), UFDK_SetVolumeLabel(kDisk, "a*b"); },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_GetControllerFamily", "told", [](T& t) { t.disk(), UFDK_GetControllerFamily(kDisk); },
       0},
      {"UFDK_GetControllerFamily", "no drive", [](T&) { UFDK_GetControllerFamily(kNothing); },
       UFDK_RESULT_NO_DRIVE},
      {"UFDK_GetPasswordTriesLeft", "read",
       [](T& t) { t.protected_disk(3), UFDK_GetPasswordTriesLeft(kDisk, &a, &b); }, 0},
      {"UFDK_GetPasswordTriesLeft", "an output missing",
       [](T& t) { t.disk(), UFDK_GetPasswordTriesLeft(kDisk, &a, nullptr); },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_GetProtection", "told",
       [](T& t) { t.protected_disk(), UFDK_GetProtection(kDisk, &protection); }, 0},
      {"UFDK_GetProtection", "no record",
       [](T& t) { t.disk(), UFDK_GetProtection(kDisk, nullptr); }, UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_GetProtection", "no drive", [](T&) { UFDK_GetProtection(kNothing, &protection); },
       UFDK_RESULT_NO_DRIVE},
      {"UFDK_CheckRecipe", "sound",
       [](T&) { UFDK_CheckRecipe(kPlainRecipe, nullptr, 0, text, sizeof text); }, 0},
      {"UFDK_CheckRecipe", "a field refused",
       [](T&) {
         UFDK_CheckRecipe(R"({"hidden_sectors": 0, "luns": [{"sectors": "rest", "label": "a:b"}]})",
                          nullptr, 0, text, sizeof text);
       },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_CheckRecipe", "the drive too small",
       [](T& t) {
         t.disk();
         UFDK_CheckRecipe(
             R"({"hidden_sectors": 0, "luns": [{"sectors": 4000000000, "label": "A"}]})", nullptr,
             kDisk, text, sizeof text);
       },
       UFDK_RESULT_TOO_SMALL},
      {"UFDK_ProvisionDrive", "passed",
       [](T& t) {
         t.disk();
         UFDK_ProvisionDrive(kDisk, kPlainRecipe, nullptr, nullptr, "SN1", nullptr, nullptr,
                             nullptr, 0);
       },
       0},
      {"UFDK_ProvisionDrive", "no drive",
       [](T&) {
         UFDK_ProvisionDrive(kNothing, kPlainRecipe, nullptr, nullptr, "SN1", nullptr, nullptr,
                             nullptr, 0);
       },
       UFDK_RESULT_NO_DRIVE},
      {"UFDK_CancelProvision", "a run asked to stop",
       [](T& t) {
         t.disk();
         // The run waits in its first step's progress until the stop is asked.
         struct Gate {
           std::promise<void> started, asked;
           std::shared_future<void> go = asked.get_future().share();
         } gate;
         std::thread run([&] {
           UFDK_ProvisionDrive(
               kDisk, kPlainRecipe, nullptr, nullptr, nullptr,
               [](const char*, uint64_t, uint64_t, void* context) {
                 auto* g = static_cast<Gate*>(context);
                 static std::atomic<bool> once{false};
                 if (!once.exchange(true)) g->started.set_value();
                 g->go.wait();
               },
               &gate, nullptr, 0);
         });
         gate.started.get_future().wait();
         UFDK_CancelProvision(kDisk);
         gate.asked.set_value();
         run.join();
       },
       0},
      {"UFDK_CancelProvision", "no run", [](T&) { UFDK_CancelProvision(kDisk); },
       UFDK_RESULT_NO_DRIVE},
      {"UFDK_CancelCall", "a call asked to end",
       [](T& t) {
         t.disk();
         // The format waits in its first write's progress until the end is asked.
         struct Gate {
           std::promise<void> started, asked;
           std::shared_future<void> go = asked.get_future().share();
           bool once = false;
         } gate;
         std::thread format([&] {
           UFDK_SetWriteProgressSink(
               [](uint64_t, void* context) {
                 auto* g = static_cast<Gate*>(context);
                 if (g->once) return;
                 g->once = true;
                 g->started.set_value();
                 g->go.wait();
               },
               &gate);
           UFDK_FormatDisk(kDisk, 0);
           UFDK_SetWriteProgressSink(nullptr, nullptr);
         });
         gate.started.get_future().wait();
         UFDK_CancelCall(kDisk);
         gate.asked.set_value();
         format.join();
       },
       0},
      {"UFDK_CancelCall", "no call", [](T&) { UFDK_CancelCall(kDisk); }, UFDK_RESULT_NO_DRIVE},
      {"UFDK_SetWriteProgressSink", "set", [](T&) { UFDK_SetWriteProgressSink(nullptr, nullptr); },
       0},
      {"UFDK_CheckHiddenStore", "walked",
       [](T& t) { t.disk_with_store(), UFDK_CheckHiddenStore(kDisk, &check, text, sizeof text); },
       0},
      {"UFDK_CheckHiddenStore", "no record",
       [](T& t) { t.disk(), UFDK_CheckHiddenStore(kDisk, nullptr, text, sizeof text); },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_CreateMessageQueue", "made", [](T& t) { t.made_ = UFDK_CreateMessageQueue(); }, 0,
       [](T& t) { UFDK_DestroyMessageQueue(t.made_); }},
      {"UFDK_DestroyMessageQueue", "gone", [](T&) { UFDK_DestroyMessageQueue(nullptr); }, 0},
      {"UFDK_GetMessage", "a job's progress",
       [](T& t) {
         t.disk_with_store();
         UFDK_WriteDataToHidden(t.host_file("b.bin", 600).c_str(), "b", 1, kDisk,
                                reinterpret_cast<UFDK_Window>(t.queue()));
         UFDK_Message message;
         UFDK_GetMessage(t.queue(), &message, 0);
       },
       0},
      {"UFDK_GetMessage", "nothing in time",
       [](T& t) {
         UFDK_Message message;
         while (UFDK_GetMessage(t.queue(), &message, 0) == 1) {
         }
       },
       UFDK_RESULT_TIMED_OUT},
      {"UFDK_GetMessage", "no queue", [](T&) { UFDK_GetMessage(nullptr, nullptr, 0); },
       UFDK_RESULT_BAD_ARGUMENT},
      {"UFDK_MessageQueueFd", "a descriptor", [](T& t) { UFDK_MessageQueueFd(t.queue()); }, 0},
      {"UFDK_MessageQueueFd", "no queue", [](T&) { UFDK_MessageQueueFd(nullptr); },
       UFDK_RESULT_BAD_ARGUMENT},
  };
}

// The calls that report on the last result leave it as it is.
const std::set<std::string> kReaders = {"UFDK_GetLastResult", "UFDK_DescribeResult",
                                        "UFDK_ResultName"};
// Calls that only set a route, free, or print.
const std::set<std::string> kCannotFail = {"UFDK_SetTraceHandler", "UFDK_SetWriteProgressSink",
                                           "UFDK_DestroyMessageQueue", "UFDK_CreateMessageQueue",
                                           "test"};

TEST_F(LastResult, EveryExportRecordsItsSuccessAndTheCauseOfItsFailure) {
  for (const auto& row : rows()) {
    UFDK_GetVersion(4);  // a stale failure that each call must replace
    row.call(*this);
    EXPECT_EQ(UFDK_GetLastResult(), row.expected)
        << row.exportName << " (" << row.situation << "): " << UFDK_ResultName(UFDK_GetLastResult())
        << ", expected " << UFDK_ResultName(row.expected);
    if (row.after) row.after(*this);
    detach_all();
  }
}

#if defined(UFDK_SYMBOL_MAP)
TEST_F(LastResult, TheTableCoversEveryExportOfTheSymbolMap) {
  std::ifstream map(UFDK_SYMBOL_MAP);
  ASSERT_TRUE(map) << UFDK_SYMBOL_MAP;
  std::stringstream text;
  text << map.rdbuf();
  const std::string withoutComments =
      std::regex_replace(text.str(), std::regex(R"(/\*[^*]*\*/)"), "");
  std::map<std::string, std::set<uint32_t>> covered;
  for (const auto& row : rows()) covered[row.exportName].insert(row.expected);
  const std::regex entry(R"(\s([A-Za-z_]\w*);)");
  size_t names = 0;
  for (std::sregex_iterator it(withoutComments.begin(), withoutComments.end(), entry), end;
       it != end; ++it) {
    const std::string name = (*it)[1];
    if (kReaders.count(name) != 0 || name.rfind("UFDK_2", 0) == 0) continue;  // a node's name
    ++names;
    const auto& codes = covered[name];
    EXPECT_FALSE(codes.empty()) << name << " has no row";
    const bool succeeds = codes.count(0) != 0;
    const bool fails = codes.size() > (succeeds ? 1u : 0u);
    // Attaching the machine's USB drives is not tried here: it would take real ones.
    EXPECT_TRUE(succeeds || name == "UFDK_AttachUsbDrives") << name << " succeeds in no row";
    EXPECT_TRUE(fails || kCannotFail.count(name) != 0) << name << " fails in no row";
  }
  // The design's, the extension calls, UFDK_GetProtection, UFDK_GetDataListWithSizes, the
  // provisioning calls and UFDK_CancelCall.
  EXPECT_EQ(names, 37u + 16u + 2u + 3u + 1u);
}
#endif

TEST_F(LastResult, ReadingTheResultLeavesIt) {
  UFDK_DetachDrive(kNothing);
  EXPECT_EQ(UFDK_GetLastResult(), uint32_t{UFDK_RESULT_NO_DRIVE});
  UFDK_DescribeResult(UFDK_RESULT_OK);
  UFDK_ResultName(UFDK_RESULT_OK);
  EXPECT_EQ(UFDK_GetLastResult(), uint32_t{UFDK_RESULT_NO_DRIVE});
}

TEST(ResultWords, EveryCodeHasItsOwnNameAndSentence) {
  std::set<std::string> names, sentences;
  for (uint32_t code = 0; code <= UFDK_RESULT_FAILED; ++code) {
    const std::string name = UFDK_ResultName(code);
    EXPECT_EQ(name.rfind("UFDK_RESULT_", 0), 0u) << code;
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_TRUE(sentences.insert(UFDK_DescribeResult(code)).second) << name;
  }
  EXPECT_STREQ(UFDK_ResultName(UFDK_RESULT_WRONG_PASSWORD), "UFDK_RESULT_WRONG_PASSWORD");
  EXPECT_STREQ(UFDK_ResultName(UFDK_RESULT_FAILED), "UFDK_RESULT_FAILED");
  for (const uint32_t unknown : {uint32_t{UFDK_RESULT_FAILED} + 1, 0xFFFFFFFFu}) {
    EXPECT_STREQ(UFDK_DescribeResult(unknown), "unknown result");
    EXPECT_STREQ(UFDK_ResultName(unknown), "UFDK_RESULT_UNKNOWN");
  }
}

TEST_F(LastResult, EachThreadHasItsOwn) {
  disk();
  std::array<uint32_t, 2> seen{};
  std::thread noDrive([&] {
    for (int i = 0; i < 200; ++i) {
      UFDK_IsPrivateArea(kNothing);
      seen[0] |= UFDK_GetLastResult() == UFDK_RESULT_NO_DRIVE ? 0 : 1;
    }
  });
  std::thread badArgument([&] {
    for (int i = 0; i < 200; ++i) {
      UFDK_GetVersion(9);
      seen[1] |= UFDK_GetLastResult() == UFDK_RESULT_BAD_ARGUMENT ? 0 : 1;
    }
  });
  for (int i = 0; i < 50; ++i) {
    UFDK_IsPrivateArea(kDisk);
    EXPECT_EQ(UFDK_GetLastResult(), 0u);
  }
  noDrive.join();
  badArgument.join();
  EXPECT_EQ(seen[0], 0u) << "another thread's result reached the no-drive thread";
  EXPECT_EQ(seen[1], 0u) << "another thread's result reached the bad-argument thread";
}

// A job that runs on its own thread tells its outcome by its final message;
// the call that started it succeeded.
TEST_F(LastResult, AJobStartedSucceedsAndItsFailureIsItsMessage) {
  disk_with_store();
  UFDK_MessageQueue* queue = UFDK_CreateMessageQueue();
  ASSERT_EQ(UFDK_ReadDataFromHidden(temp_.file("out.bin").string().c_str(), "other", 0, kDisk,
                                    reinterpret_cast<UFDK_Window>(queue)),
            1u);
  EXPECT_EQ(UFDK_GetLastResult(), 0u);
  UFDK_Message message{};
  uint32_t last = 0;
  while (UFDK_GetMessage(queue, &message, 5000) == 1) {
    last = message.message;
    if (last == WM_HIDDEN_READ_FAIL || last == WM_HIDDEN_READ_OK) break;
  }
  EXPECT_EQ(last, uint32_t{WM_HIDDEN_READ_FAIL});
  UFDK_DestroyMessageQueue(queue);
}

// A host whose every volume open runs out of memory, and whose device
// refuses every eject.
class StrainedHost final : public platform::Host {
 public:
  struct Device final : platform::RemovableDevice {
    bool eject() override { return false; }
  };
  std::unique_ptr<platform::PassThrough> open_volume(char, platform::OpenMode) override {
    throw std::bad_alloc();
  }
  platform::DriveType drive_type(char) override { return platform::DriveType::Removable; }
  std::optional<std::string> volume_label(char) override { return std::nullopt; }
  bool set_volume_label(char, std::string_view) override { return false; }
  std::optional<std::string> volume_file_system(char) override { return std::nullopt; }
  std::optional<uint32_t> storage_device_number(char) override { return 7; }
  std::unique_ptr<platform::RemovableDevice> find_removable_device(char) override {
    return std::make_unique<Device>();
  }
  void sleep_ms(uint32_t) override {}
};

TEST(LastResultOfAStrainedHost, NothingIsThrownAcrossTheApiAndTheCauseIsKept) {
  StrainedHost host;
  platform::override_host(&host);
  EXPECT_EQ(UFDK_IsPrivateArea('F'), 0);
  EXPECT_EQ(UFDK_GetLastResult(), uint32_t{UFDK_RESULT_NO_MEMORY});
  UFDK_DiskInfo records[25];
  EXPECT_EQ(UFDK_ScanSupportedDisk(records, nullptr), 0u);
  EXPECT_EQ(UFDK_GetLastResult(), uint32_t{UFDK_RESULT_NO_MEMORY});
  EXPECT_EQ(UFDK_DoSafeRemove('F'), 0);
  EXPECT_EQ(UFDK_GetLastResult(), uint32_t{UFDK_RESULT_BUSY});  // the host kept refusing
  platform::override_host(nullptr);
}

}  // namespace
}  // namespace ufdk
