/*
 * Runs the library's exported calls against one drive letter, in groups chosen by
 * run_export_group. Return values are ignored, so a refused call does not end its group and the
 * later calls still run. Only the CD-ROM and store groups need host files; they take the paths
 * from a Workspace, which creates its folder and input files when built and removes them when
 * destroyed. The Workspace must therefore outlive the groups that use it.
 */
#include "export_groups.h"

#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <vector>

#include "ufdk/ufdk.h"

namespace ufdk::fuzzing {
namespace {

constexpr char L = kDriveLetter;

void write_file(const std::filesystem::path& path, size_t bytes, char fill) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::vector<char> data(bytes, fill);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void scan_and_letters() {
  // The call takes no array length, so the array itself has to be large enough for whatever the
  // scan finds.
  std::array<UFDK_DiskInfo, 25> records{};
  int32_t reserved = 0;
  UFDK_ScanSupportedDisk(records.data(), &reserved);
  std::array<char, 26> letters{};
  UFDK_GetCDROMLetter(letters.data());
  UFDK_GetRemovalLetter(letters.data());
  UFDK_GetRelatedLetter(L);
  UFDK_CheckRemovalArrival(L);
  UFDK_DoSafeRemove(L);
}

void identity() {
  std::array<char, 8> vid{}, pid{};
  UFDK_GetSysInfo(L, vid.data(), pid.data());
  std::array<char, 64> serial{};
  UFDK_ReadSerialNumber(serial.data(), L);
  UFDK_SysInfo info{};
  // The record starts zeroed and the texts are short literals, since strcpy checks no lengths; a
  // longer text must still fit its field.
  std::strcpy(info.VidText, "1234");
  std::strcpy(info.PidText, "5678");
  std::strcpy(info.VendorText, "Vendor");
  std::strcpy(info.ProductText, "Product");
  std::strcpy(info.RevisionText, "1.00");
  std::strcpy(info.SerialText, "0123456789");
  UFDK_UpdateSysInfo(&info, L);
  UFDK_WriteSerialNumber("ABCDEF0123", L);
}

void capacities() {
  uint32_t a = 0, b = 0, c = 0, d = 0;
  UFDK_GetPartitionSize(&a, &b, &c, L);
  UFDK_GetCDROMPartitionSize(&a, L);
  UFDK_GetRemovableDrivePartitions(&a, &b, &c, &d, L);
  UFDK_GetHiddenAreaSize(L);
  std::array<char, 32> label{}, system{};
  UFDK_GetVolumeInfo(L, label.data(), static_cast<uint32_t>(label.size()), system.data(),
                     static_cast<uint32_t>(system.size()));
  UFDK_IsPrivateArea(L);
}

void passwords() {
  UFDK_CheckPasswdExist(L);
  std::array<char, 40> hint{};
  // Passes 39 for a 40-byte buffer, which keeps the last byte back for a terminator.
  UFDK_GetHints(hint.data(), static_cast<int32_t>(hint.size() - 1), L);
  UFDK_CheckPassword("secret", L);
  UFDK_ChangePassword("secret", "other", "a hint", L);
  // Logs in with the password the change above has just set, so the two calls must keep this
  // order.
  UFDK_LoginPrivateArea(L, "other");
  UFDK_IsPrivateArea(L);
  UFDK_LogoutPrivateArea(L);
}

void partitions() {
  UFDK_SettingPartitionSize(64, 0, 128, L);
  UFDK_RemovablePartition first{};
  first.TotalSectors = 20000;
  first.PrivateSectors = 4000;
  std::strcpy(first.PasswordText, "pw");
  std::strcpy(first.HintText, "hint");
  std::strcpy(first.VolumeLabel, "FIRST");
  // Left zeroed apart from size and label, so the second partition asks for no private sectors and
  // no password, unlike the first.
  UFDK_RemovablePartition second{};
  second.TotalSectors = 8000;
  std::strcpy(second.VolumeLabel, "SECOND");
  UFDK_SetRemovableDrivePartitions(&first, &second, L);
}

void cdrom(const Workspace& workspace) {
  UFDK_WriteToCDROM(workspace.cdrom_image().c_str(), 0, L);
  UFDK_RefreshCDROM(L);
}

void format() {
  UFDK_FormatDisk(L, 0);
  UFDK_FormatPrivateDisk(L);
}

void hidden_sectors() {
  UFDK_GetHiddenAreaSize(L);
  // Eight sectors of 512 bytes, matching the count of 8 passed below. The write sends back
  // whatever the read left in the buffer, with the 0x5A fill wherever nothing was stored.
  std::vector<uint8_t> buffer(8 * 512, 0x5A);
  UFDK_ReadHiddenAreaSectors(buffer.data(), 2, 8, L);
  UFDK_WriteHiddenAreaSectors(buffer.data(), 2, 8, L);
}

// Opens the store before using it and lists it twice, before and after the write, read and delete,
// so the listing code also meets a changed store. No queue is passed to the three data calls.
void store(const Workspace& workspace) {
  UFDK_InitHidden(0, L);
  std::array<uint8_t, 256> list{};
  UFDK_GetDataList(list.data(), static_cast<uint32_t>(list.size()), L);
  UFDK_GetFileSize("kept", 0, L);
  UFDK_WriteDataToHidden(workspace.source_file().c_str(), "new", 1, L, nullptr);
  UFDK_ReadDataFromHidden(workspace.target_file().c_str(), "kept", 1, L, nullptr);
  UFDK_DeleteDataInHidden("kept", 1, L, nullptr);
  UFDK_GetDataList(list.data(), static_cast<uint32_t>(list.size()), L);
}

}  // namespace

std::string_view group_name(ExportGroup group) {
  // The order must follow ExportGroup, because the enum value is the index. The remainder below
  // keeps an out-of-range value inside the array.
  constexpr std::array<std::string_view, kExportGroupCount> names = {
      "scan",  "identity", "capacities", "passwords", "partitions",
      "cdrom", "format",   "hidden",     "store"};
  return names[static_cast<uint8_t>(group) % kExportGroupCount];
}

Workspace::Workspace()
    : folder_(std::filesystem::temp_directory_path() /
              ("ufdk-fuzz-" + std::to_string(::getpid()))) {
  // The process id in the folder name keeps fuzzers running side by side out of each other's
  // files.
  std::filesystem::create_directories(folder_);
  write_file(cdrom_image(), 4 * 2048, 'C');
  // 3000 bytes is deliberately uneven: five full 512-byte sectors and 440 bytes over, so storing
  // it involves a partly filled last sector.
  write_file(source_file(), 3000, 'S');
}

Workspace::~Workspace() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(folder_, ignored);
}

void run_export_group(ExportGroup group, const Workspace& workspace) {
  // There is no default case, so a value outside the enum runs nothing. A new group needs a case
  // here, a name in group_name and a higher kExportGroupCount.
  switch (group) {
    case ExportGroup::ScanAndLetters:
      return scan_and_letters();
    case ExportGroup::Identity:
      return identity();
    case ExportGroup::Capacities:
      return capacities();
    case ExportGroup::Passwords:
      return passwords();
    case ExportGroup::Partitions:
      return partitions();
    case ExportGroup::Cdrom:
      return cdrom(workspace);
    case ExportGroup::Format:
      return format();
    case ExportGroup::HiddenSectors:
      return hidden_sectors();
    case ExportGroup::Store:
      return store(workspace);
  }
}

}  // namespace ufdk::fuzzing
