#include "transport/commands.h"

#include <array>

#include "common/byte_order.h"
#include "common/failure_cause.h"
#include "common/process_state.h"
#include "common/trace.h"
#include "common/write_progress.h"
#include "controller/memory_map.h"
#include "transport/families.h"

namespace ufdk::transport {
namespace {

constexpr uint32_t kShortTimeout = 2;
constexpr uint32_t kDataTimeout = 5;
constexpr uint32_t kMemoryTimeout = 6;
// A flush may write back a whole cache.
constexpr uint32_t kFlushTimeout = 30;

// Opcode shared by a group of commands; byte 1 selects the operation, such as 0x04 in
// ActivePrivateZone or 0x0F in ReplugUSB.
constexpr uint8_t kVendor = 0xD8;

// Starts from zeros, so bytes a caller does not set go out as 0.
Cdb cdb_of(uint8_t opcode, uint8_t byte1 = 0) {
  Cdb cdb{};
  cdb[0] = opcode;
  cdb[1] = byte1;
  return cdb;
}

// A refused command is the call's cause unless something went wrong before.
void note_refusal(const PassThroughStatus& status) {
  switch (status.refusal) {
    case platform::Refusal::kBusy:
      return note_failure(Result::kBusy);
    case platform::Refusal::kWriteProtected:
      return note_failure(Result::kWriteProtected);
    case platform::Refusal::kOther:
      break;
  }
  note_failure(Result::kIoError);
}

// Sends one request; on failure passes "<name>: SPTD fail, code:%d\n".
bool send_or_trace(DeviceHandle& handle, const PassThroughRequest& request, const char* logName) {
  const PassThroughStatus status = handle.send(request);
  if (!status.ok) note_refusal(status);
  if (!status.ok) DbgTrace("%s: SPTD fail, code:%d\n", logName, static_cast<int>(status.errorCode));
  return status.ok;
}

bool send_no_data(DeviceHandle& handle, const Cdb& cdb, const char* logName) {
  return send_or_trace(handle, PassThroughRequest::no_data(cdb, kShortTimeout), logName);
}

bool send_in(DeviceHandle& handle, const Cdb& cdb, std::span<uint8_t> buffer, uint32_t timeout,
             const char* logName) {
  return send_or_trace(handle, PassThroughRequest::from_device(cdb, buffer, timeout), logName);
}

bool send_out(DeviceHandle& handle, const Cdb& cdb, std::span<const uint8_t> buffer,
              uint32_t timeout, const char* logName) {
  return send_or_trace(handle, PassThroughRequest::to_device(cdb, buffer, timeout), logName);
}

// The two overloads let chunked_transfer take its direction from the buffer type: writable bytes
// are read from the device, const bytes are written to it.
PassThroughRequest data_request(const Cdb& cdb, std::span<uint8_t> chunk) {
  return PassThroughRequest::from_device(cdb, chunk, kDataTimeout);
}
PassThroughRequest data_request(const Cdb& cdb, std::span<const uint8_t> chunk) {
  return PassThroughRequest::to_device(cdb, chunk, kDataTimeout);
}

// A transfer in requests of at most 128 sectors; stops at the first failure.
// `cdb` carries the opcode bytes (0, 1) and byte 6; the loop sets 2..5, 7, 8.
// The buffer holds count sectors (the callers check it).
template <typename Byte, typename Failure>
bool chunked_transfer(DeviceHandle& handle, Cdb cdb, std::span<Byte> buffer, uint32_t address,
                      uint32_t count, Failure on_failure) {
  uint32_t done = 0;
  while (count != 0) {
    const uint32_t n = count < kMaxSectorsPerRequest ? count : kMaxSectorsPerRequest;
    store_be32(cdb, 2, address);
    cdb[7] = 0;
    cdb[8] = static_cast<uint8_t>(n);
    const auto chunk = buffer.subspan(size_t{done} * kSectorSize, size_t{n} * kSectorSize);
    const PassThroughStatus status = handle.send(data_request(cdb, chunk));
    if (!status.ok) {
      note_refusal(status);
      on_failure(status.errorCode, address, n);
      return false;
    }
    address += n;
    count -= n;
    done += n;
  }
  return true;
}

auto plain_failure(const char* logName) {
  return [logName](uint32_t code, uint32_t, uint32_t) {
    DbgTrace("%s: SPTD fail, code:%d\n", logName, static_cast<int>(code));
  };
}

// The standard READ(10)/WRITE(10) serve the TV7140AA chip as it reports itself.
bool uses_standard_data_commands() {
  return is_chip_aa(FWVersion());
}

}  // namespace

// The device writes the sector; only the word read from it is preset, so a
// short answer reads as 0 (zeroing all of it cost every call's queries a
// sector of stores).
uint32_t ReadFWVersion(DeviceHandle& handle) {
  std::array<uint8_t, kSectorSize> data;
  store_be32(data, 0, 0);
  // A failed request also gives 0, so 0 cannot be told from a device that answered it.
  if (!send_in(handle, cdb_of(0xCA), data, kShortTimeout, "ReadFWVersion")) return 0;
  return load_be32(data, 0);
}

bool ReadUBlockPage(DeviceHandle& handle, std::span<uint8_t, 512> buffer, uint8_t index) {
  Cdb cdb = cdb_of(0xD4);
  cdb[5] = index;
  return send_in(handle, cdb, buffer, kShortTimeout, "ReadUBlock");
}

bool WriteUBlockPage(DeviceHandle& handle, std::span<const uint8_t, 512> buffer, uint8_t index) {
  Cdb cdb = cdb_of(0xD3);
  cdb[5] = index;
  return send_out(handle, cdb, buffer, kShortTimeout, "WriteUBlock");
}

bool ReadMemory(DeviceHandle& handle, uint16_t address, std::span<uint8_t, 512> buffer) {
  Cdb cdb = cdb_of(0xC0);
  store_be16(cdb, 2, address);
  return send_in(handle, cdb, buffer, kMemoryTimeout, "ReadMemory");
}

// The value travels in the command itself, so there is no data phase and each call changes one
// byte, while ReadMemory fetches 512.
bool WriteMemory(DeviceHandle& handle, uint16_t address, uint8_t value) {
  Cdb cdb = cdb_of(0xC1);
  store_be16(cdb, 2, address);
  cdb[4] = value;
  return send_no_data(handle, cdb, "WriteMemory");
}

bool ReadAbs(DeviceHandle& handle, std::span<uint8_t> buffer, uint32_t sectorAddress,
             uint32_t count) {
  // chunked_transfer slices the buffer without testing it, so a short one has to be refused here.
  // A larger one is accepted and its tail left alone.
  if (buffer.size() < size_t{count} * kSectorSize) return false;
  return chunked_transfer(handle, cdb_of(0xC4), buffer, sectorAddress, count,
                          plain_failure("ReadAbs"));
}

bool WriteAbs(DeviceHandle& handle, std::span<const uint8_t> buffer, uint32_t sectorAddress,
              uint32_t count) {
  if (buffer.size() < size_t{count} * kSectorSize) return false;
  Cdb cdb = cdb_of(0xC3);
  cdb[6] = 0x07;
  return chunked_transfer(handle, cdb, buffer, sectorAddress, count, plain_failure("WriteAbs"));
}

bool ReadHeader(DeviceHandle& handle, uint32_t pageAddress, std::span<uint8_t, 512> buffer) {
  Cdb cdb = cdb_of(0xCE);
  store_be32(cdb, 2, pageAddress);
  return send_in(handle, cdb, buffer, kMemoryTimeout, "ReadHeader");
}

// The step goes in byte 1, the block number big-endian in bytes 4 and 5, and the unit in byte 6.
bool EraseAbs(DeviceHandle& handle, uint16_t block, uint8_t unit, uint8_t step) {
  Cdb cdb = cdb_of(0xC5, step);
  store_be16(cdb, 4, block);
  cdb[6] = unit;
  return send_no_data(handle, cdb, "EraseAbs");
}

bool USBReadData(DeviceHandle& handle, std::span<uint8_t> buffer, uint32_t lba, uint32_t count) {
  if (buffer.size() < size_t{count} * kSectorSize) return false;
  // Both forms can share the loop because READ(10) also keeps its address in bytes 2 to 5 and its
  // length in 7 and 8.
  const Cdb cdb = uses_standard_data_commands() ? cdb_of(0x28, 0x00) : cdb_of(kVendor, 0x07);
  return chunked_transfer(
      handle, cdb, buffer, lba, count, [](uint32_t code, uint32_t address, uint32_t n) {
        DbgTrace("USBReadData: SPTD fail, code:%d, dwAddr:%d, dwCount:%d\n", static_cast<int>(code),
                 static_cast<int>(address), static_cast<int>(n));
      });
}

bool USBWriteData(DeviceHandle& handle, std::span<const uint8_t> buffer, uint32_t lba,
                  uint32_t count) {
  if (buffer.size() < size_t{count} * kSectorSize) return false;
  const Cdb cdb = uses_standard_data_commands() ? cdb_of(0x2A, 0x00) : cdb_of(kVendor, 0x08);
  const bool written =
      chunked_transfer(handle, cdb, buffer, lba, count, plain_failure("USBWriteData"));
  // Progress is reported once, for the full count, after the last piece. A transfer that stops
  // midway reports nothing, even though earlier pieces were written.
  if (written) ReportSectorsWritten(count);
  return written;
}

bool ReadLUNStatus(DeviceHandle& handle, std::span<uint8_t, 512> buffer) {
  return send_in(handle, cdb_of(kVendor, 0x02), buffer, kShortTimeout, "ReadLUNStatus");
}

bool SynchronizeCache(DeviceHandle& handle) {
  return send_or_trace(handle, PassThroughRequest::no_data(cdb_of(0x35), kFlushTimeout),
                       "SynchronizeCache");
}

// True says only that the request went through. A caller that goes on to use the medium waits and
// then checks which area is shown, as the wipe code does.
bool ActivePrivateZone(DeviceHandle& handle) {
  return send_no_data(handle, cdb_of(kVendor, 0x04), "ActivePrivateZone");
}

namespace {

// The routine loaded before a reload on firmware 0x28060200, in its order.
void load_reload_routine(DeviceHandle& handle) {
  namespace mm = controller::memory_map;
  // One request per byte: the area is filled with 0xFF before its first four bytes get their
  // values at the end.
  for (uint16_t address = mm::kReloadArea; address < mm::kReloadArea + mm::kReloadAreaSize;
       ++address)
    WriteMemory(handle, address, 0xFF);
  WriteMemory(handle, mm::kReloadGate, 0x5A);
  constexpr std::array<uint8_t, 25> kRoutine = {
      0x90, 0x00, 0x60, 0x74, 0x00, 0xF0, 0x90, 0xA0, 0x08, 0xE0, 0x44, 0x01, 0xF0,
      0x90, 0x40, 0x2E, 0x74, 0x02, 0xF0, 0x12, 0x0E, 0xA6, 0x02, 0x05, 0x5C};
  uint16_t address = mm::kReloadRoutine;
  // Byte i of the routine goes to kReloadRoutine + i, between the two writes to the gate.
  for (uint8_t byte : kRoutine) WriteMemory(handle, address++, byte);
  WriteMemory(handle, mm::kReloadGate, 0xA5);
  // Offsets 3, 2, 1 and 0 are written in falling order, so the area's first byte changes last.
  WriteMemory(handle, static_cast<uint16_t>(mm::kReloadArea + 3), 0x50);
  WriteMemory(handle, static_cast<uint16_t>(mm::kReloadArea + 2), 0xFF);
  WriteMemory(handle, static_cast<uint16_t>(mm::kReloadArea + 1), 0xBC);
  WriteMemory(handle, mm::kReloadArea, 0x3F);
}

constexpr uint32_t kReloadSettleMs = 5000;

}  // namespace

bool ReloadUBlock(DeviceHandle& handle) {
  // The routine has to be in place before the reload command is sent, and only this firmware gets
  // it.
  if (FWVersion() == kFirmwareTv7122v0200) load_reload_routine(handle);
  Cdb cdb = cdb_of(kVendor, 0x10);
  cdb[2] = 0x20;
  const bool ok = send_no_data(handle, cdb, "ReloadUBlock");
  // Done whether or not the command succeeded: even a failed reload leaves the handle closed and
  // costs the five-second wait.
  handle.close();
  handle.sleep_ms(kReloadSettleMs);
  return ok;
}

// Unlike ReloadUBlock, this neither closes the handle nor waits; both are left to the caller.
bool ReplugUSB(DeviceHandle& handle) {
  return send_no_data(handle, cdb_of(kVendor, 0x0F), "ReplugUSB");
}

bool USBDriveRefresh(DeviceHandle& handle) {
  return send_no_data(handle, cdb_of(kVendor, 0x0B), "USBDriveRefresh");
}

// The state goes into byte 2 as given, with no range test.
bool _SCSI_VENDOR_WriteProtect_0xD8_0x0D(DeviceHandle& handle, uint8_t state) {
  Cdb cdb = cdb_of(kVendor, 0x0D);
  cdb[2] = state;
  return send_no_data(handle, cdb, "_SCSI_VENDOR_WriteProtect_0xD8_0x0D");
}

bool _SCSI_StartStopUnit_0x1B(DeviceHandle& handle, uint8_t control) {
  Cdb cdb = cdb_of(0x1B);
  cdb[4] = control;
  return send_no_data(handle, cdb, "_SCSI_StartStopUnit_0x1B");
}

uint32_t ReadVisibleCapacity(DeviceHandle& handle) {
  std::array<uint8_t, 8> data{};
  if (!send_in(handle, cdb_of(0x25), data, kShortTimeout, "ReadVisibleCapacity")) return 0;
  // The device reports the address of its last sector, so the count is one more: 0xFFFF gives
  // 65536. A last address of 0xFFFFFFFF wraps to 0, the value also returned on failure.
  return load_be32(data, 0) + 1;
}

// Sleeps once, then asks up to ten times with no pause between the polls. It returns without
// saying whether the medium came back, so a caller that depends on it must check for itself.
void WaitForMedium(DeviceHandle& handle) {
  constexpr uint32_t kSettleMs = 100;
  constexpr int kCapacityPolls = 10;
  handle.sleep_ms(kSettleMs);
  for (int poll = 0; poll < kCapacityPolls; ++poll)
    if (ReadVisibleCapacity(handle) != 0) break;
}

bool SendWriteCapacity(DeviceHandle& handle, uint32_t publicSize, uint32_t privateSize) {
  const uint32_t fw = FWVersion();
  Cdb cdb = cdb_of(kVendor, 0x0A);
  // The same two big-endian sizes travel differently: here inside the command, in bytes 2 to 5 and
  // 6 to 9, on a TV7101 as eight bytes of data. Other families get false and nothing is sent.
  if (is_chip_aa(fw)) {
    store_be32(cdb, 2, publicSize);
    store_be32(cdb, 6, privateSize);
    return send_no_data(handle, cdb, "WriteCapacity");
  }
  if (is_tv7101(fw)) {
    std::array<uint8_t, 8> sizes{};
    store_be32(sizes, 0, publicSize);
    store_be32(sizes, 4, privateSize);
    return send_out(handle, cdb, sizes, kShortTimeout, "WriteCapacity");
  }
  return false;
}

}  // namespace ufdk::transport
