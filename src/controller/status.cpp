#include "controller/status.h"

#include <array>

#include "common/process_state.h"
#include "common/trace.h"
#include "controller/memory_map.h"
#include "controller/ublock.h"
#include "controller/ublock_layout.h"
#include "platform/host.h"
#include "transport/commands.h"
#include "transport/families.h"

namespace ufdk::controller {
namespace {

using transport::DeviceHandle;

constexpr uint8_t kLunShownByte = 1;
constexpr uint8_t kLunFlagsByte = 2;
constexpr uint8_t kPrivateShownFlag = 0x10;
constexpr uint8_t kWriteProtectedFlag = 0x80;

std::optional<ChipFamily> family() {
  return family_of(FWVersion());
}

// One byte of controller memory, read as the 512 bytes from its page.
std::optional<uint8_t> memory_byte(DeviceHandle& handle, memory_map::PageValue at) {
  // The index below is unchecked, so at.offset must stay under 512. The TV7101 write-protect byte
  // is page 0x0050, offset 2, which is address 0x0052.
  std::array<uint8_t, 512> memory{};
  if (!transport::ReadMemory(handle, at.page, memory)) return std::nullopt;
  return memory[at.offset];
}

std::optional<uint8_t> lun_status_flags(DeviceHandle& handle) {
  const auto status = ReadShownLunStatus(handle);
  if (!status) return std::nullopt;
  return status->flags;
}

}  // namespace

// Only the two bytes read are preset: a short answer reads them as 0.
std::optional<LunStatus> ReadShownLunStatus(DeviceHandle& handle) {
  std::array<uint8_t, 512> status;
  status[kLunShownByte] = 0;
  status[kLunFlagsByte] = 0;
  if (!transport::ReadLUNStatus(handle, status)) return std::nullopt;
  return LunStatus{status[kLunShownByte], status[kLunFlagsByte]};
}

uint8_t GetActiveLun(DeviceHandle& handle) {
  // This must come before family(), which reads the stored word and would otherwise judge by the
  // previous value.
  FWVersion() = transport::ReadFWVersion(handle);
  const auto f = family();
  if (f == ChipFamily::TV7140AA || f == ChipFamily::TV7101) return 0;
  if (!has_lun_records(f)) return kUnknownLun;
  // With three records the valid answers are 0, 1 and 2; a failed command and a shownLun of 3 both
  // give 0xFF.
  const auto status = ReadShownLunStatus(handle);
  // A LUN past the three records names nothing the block describes.
  return status && status->shownLun < kLunRecordCount ? status->shownLun : kUnknownLun;
}

std::optional<bool> ReadPrivateAreaShown(DeviceHandle& handle) {
  const auto f = family();
  if (f == ChipFamily::TV7140AA) {
    UBlockBuffer block{};
    if (!ReadMainSector(handle, block, "IsPrivateArea: ReadUBlock fail\n")) return std::nullopt;
    return ConstUBlockSector(block, FWVersion()).public_size() !=
           transport::ReadVisibleCapacity(handle);
  }
  if (has_lun_records(f)) {
    const auto flags = lun_status_flags(handle);
    if (!flags) {
      DbgTrace("IsPrivateArea: ReadLUNStatus fail\n");
      return std::nullopt;
    }
    return (*flags & kPrivateShownFlag) != 0;
  }
  if (f == ChipFamily::TV7101) {
    const auto shown = memory_byte(handle, memory_map::tv7101::kPrivateShown);
    if (!shown) {
      DbgTrace("IsPrivateArea: ReadMemory fail\n");
      return std::nullopt;
    }
    return *shown != 0;
  }
  return false;
}

bool IsPrivateArea(DeviceHandle& handle) {
  return ReadPrivateAreaShown(handle).value_or(false);
}

bool IsWriteProtect(DeviceHandle& handle) {
  const auto f = family();
  if (has_lun_records(f)) {
    const auto flags = lun_status_flags(handle);
    if (!flags) {
      DbgTrace("IsWriteProtect: ReadLUNStatus fail\n");
      return false;
    }
    return (*flags & kWriteProtectedFlag) != 0;
  }
  // A family without such a byte returns before the check below, so an empty value there can only
  // mean a failed read.
  std::optional<uint8_t> protectedByte;
  if (f == ChipFamily::TV7140AA)
    protectedByte = memory_byte(handle, memory_map::tv7140aa::kWriteProtect);
  else if (f == ChipFamily::TV7101)
    protectedByte = memory_byte(handle, memory_map::tv7101::kWriteProtect);
  else
    return false;
  if (!protectedByte) {
    DbgTrace("IsWriteProtect: ReadMemory fail\n");
    return false;
  }
  return *protectedByte != 0;
}

namespace {

// Controllers whose firmware byte (bits 8..15) is 1 have no engine; the others
// tell it in a memory bit. nullopt when the memory cannot be read.
std::optional<bool> engine_bit(DeviceHandle& handle, uint32_t fwWord) {
  if (((fwWord >> 8) & 0xFF) == 1) return false;
  const auto engine = memory_byte(handle, memory_map::kCipherEngine);
  if (!engine) {
    DbgTrace("IsAESEnable: ReadMemory fail\n");
    return std::nullopt;
  }
  return (*engine & memory_map::kCipherEngineBit) != 0;
}

}  // namespace

bool IsAESEnable(DeviceHandle& handle) {
  return engine_bit(handle, transport::ReadFWVersion(handle)).value_or(false);
}

std::optional<bool> ReadAesEnable(DeviceHandle& handle) {
  // A word of 0 is no firmware's: the read failed.
  const uint32_t word = transport::ReadFWVersion(handle);
  if (word == 0) return std::nullopt;
  return engine_bit(handle, word);
}

bool PrivateAreaEnciphered(DeviceHandle& handle) {
  return is_tv7122(FWVersion()) && IsAESEnable(handle);
}

std::optional<bool> ReadCdromFlag(DeviceHandle& handle, uint8_t lunIndex) {
  UBlockBuffer block{};
  if (!ReadMainSector(handle, block, "IsCDROM: ReadUBlock fail\n")) return std::nullopt;
  // An index above 2 or a family without a LUN table has no record and answers false, not nullopt.
  const auto record = ConstUBlockSector(block, FWVersion()).lun_record(lunIndex);
  return record && record->cdrom_flagged();
}

bool IsCDROM(DeviceHandle& handle, uint8_t lunIndex) {
  return ReadCdromFlag(handle, lunIndex).value_or(false);
}

bool IsCDROM(DeviceHandle& handle, uint8_t* foundIndex) {
  UBlockBuffer block{};
  if (!ReadMainSector(handle, block, "IsCDROM: ReadUBlock fail\n")) return false;
  const ConstUBlockSector sector(block, FWVersion());
  for (uint8_t i = 0; i < kLunRecordCount; ++i) {
    const auto record = sector.lun_record(i);
    if (record && record->cdrom_flagged()) {
      // A null pointer is accepted when only yes or no is wanted. When no CD-ROM is found the
      // caller's value stays untouched.
      if (foundIndex != nullptr) *foundIndex = i;
      return true;
    }
  }
  return false;
}

std::optional<bool> ReadPasswordSet(DeviceHandle& handle, uint8_t lunIndex) {
  constexpr const char* kFailure = "IsPasswordSet: ReadUBlock fail\n";
  UBlockBuffer block{};
  if (!ReadMainSector(handle, block, kFailure)) return std::nullopt;
  const ConstUBlockSector sector(block, FWVersion());
  const auto f = family();
  if (f == ChipFamily::TV7140AA || f == ChipFamily::TV7101) return sector.short_password_set();
  if (f == ChipFamily::TV7122) {
    const auto engine = ReadAesEnable(handle);
    if (!engine) return std::nullopt;
    if (*engine) {
      UBlockBuffer keys{};
      if (!ReadUBlock(handle, keys, kKeySectorIndex)) {
        DbgTrace("%s", kFailure);
        return std::nullopt;
      }
      return ConstKeySector(keys).marked();
    }
  }
  const auto record = sector.password_record_for_lun(lunIndex);
  return record && record->is_set();
}

bool IsPasswordSet(DeviceHandle& handle, uint8_t lunIndex) {
  return ReadPasswordSet(handle, lunIndex).value_or(false);
}

bool IsCDROMDrive(char letter) {
  return platform::host_for(letter).drive_type(letter) == platform::DriveType::CdRom;
}

namespace {

// Mode 0: the setting lives in the block (TV7140AA byte or the LUN's flags).
bool keep_protection_in_lun(DeviceHandle& handle, uint8_t protect, uint8_t lunIndex) {
  // The whole sector is read first because it is written back whole, and its other fields must
  // survive.
  UBlockBuffer block{};
  if (!ReadUBlock(handle, block, kMainSectorIndex)) return false;
  const uint32_t fw = FWVersion();
  const UBlockSector sector(block, fw);
  if (is_chip_aa(fw)) {
    sector.set_write_protect_byte(protect);
  } else if (has_lun_records(fw)) {
    if (const auto record = sector.lun_record(lunIndex)) record->set_write_protected(protect != 0);
  } else if (is_tv7101(fw)) {
    // The TV7101 keeps its byte through mode 1, so there is nothing to store here and the call
    // succeeds.
    return true;
  }
  return WriteUBlock(handle, block, kMainSectorIndex);
}

// Mode 1: only the TV7101 keeps a byte, and it holds the opposite of protect.
bool keep_protection_in_block_byte(DeviceHandle& handle, uint8_t protect) {
  if (!is_tv7101(FWVersion())) return true;
  UBlockBuffer block{};
  if (!ReadUBlock(handle, block, kMainSectorIndex)) return false;
  // Protect 1 stores 0 and protect 0 stores 1.
  UBlockSector(block, FWVersion()).set_write_protect_byte(protect == 1 ? 0 : 1);
  return WriteUBlock(handle, block, kMainSectorIndex);
}

}  // namespace

bool SetWriteProtection(DeviceHandle& handle, uint8_t protect, uint8_t mode, uint8_t lunIndex) {
  // If the drive refuses the command, the block is not touched and keeps its old setting. A false
  // from the steps below is different: the drive has already accepted the switch, and only the
  // record of it failed.
  if (!transport::_SCSI_VENDOR_WriteProtect_0xD8_0x0D(handle, protect)) return false;
  transport::WaitForMedium(handle);
  if (mode != 0) return keep_protection_in_block_byte(handle, protect);
  return keep_protection_in_lun(handle, protect, lunIndex);
}

}  // namespace ufdk::controller
