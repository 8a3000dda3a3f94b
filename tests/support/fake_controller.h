// A small controller model over the scripted transport, for unit tests of the
// controller layer: identification word, configuration sectors by index,
// 64 KiB of memory, LUN status, the shown capacity, data sectors by lba, and
// raw flash pages with headers and erase for the USB 1 path. Every request is
// still recorded by the script.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/process_state.h"
#include "common/byte_order.h"
#include "support/scripted_transport.h"

namespace ufdk::testing {

using Sector = std::array<uint8_t, 512>;

class FakeController {
 public:
  explicit FakeController(uint32_t fwVersion) : fw(fwVersion) { install(); }
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  transport::DeviceHandle handle(char letter = 'E') { return scripted_handle(script, letter); }

  // --- state ---
  std::shared_ptr<Script> script = std::make_shared<Script>();
  uint32_t fw;
  std::vector<uint8_t> memory = std::vector<uint8_t>(65536, 0);
  std::map<uint8_t, Sector> ublock;  // by the index the page command carries
  Sector lunStatus{};
  uint32_t visibleCapacity = 1000;   // 0: READ CAPACITY fails
  std::map<uint32_t, Sector> data;   // by lba
  std::map<uint32_t, Sector> flash;  // raw flash by sector; absent = erased (0xFF)
  std::map<uint32_t, bool> pageWritten;
  uint32_t sectorsPerPage = 4, sectorsPerBlock = 32;
  int corruptRawWrites = 0;  // the next n raw write requests store one byte wrong
  std::vector<uint8_t> protectCommands;
  std::set<uint16_t> unreadableMemory;  // ReadMemory at these addresses fails

  // --- setup helpers ---
  void put_be32(uint16_t address, uint32_t value) { store_be32(memory, address, value); }
  void put_be16(uint16_t address, uint16_t value) { store_be16(memory, address, value); }
  Sector& main_sector(uint8_t unit) { return ublock[unit]; }

  // Puts the configuration block behind raw flash: block numbers, geometry and
  // the USB 1 bit the family's IsUSB1 reads.
  void use_flash(uint16_t u0, uint16_t alternate, uint8_t g18, uint8_t g19, uint8_t g20,
                 uint8_t g21, uint8_t g24, uint8_t g31 = 0) {
    put_be16(0x01C4, u0);
    put_be16(0x01C6, alternate);
    memory[0x7000 + 18] = g18;
    memory[0x7000 + 19] = g19;
    memory[0x7000 + 20] = g20;
    memory[0x7000 + 21] = g21;
    memory[0x7000 + 24] = g24;
    memory[0x7000 + 31] = g31;
    const uint16_t usb = (fw >> 16) == 0x2807 ? 0x8000 : 0x4000;
    memory[usb + 14] |= 0x10;
    sectorsPerPage = 1u << (g18 + g19 + g20 + g21);
    sectorsPerBlock = sectorsPerPage << g24;
  }
  // Programs page p of block b; each sector of the page filled with `fill + k`.
  void program_page(uint16_t block, uint32_t page, uint8_t fill) {
    const uint32_t first = block * sectorsPerBlock + page * sectorsPerPage;
    for (uint32_t k = 0; k < sectorsPerPage; ++k) {
      Sector s;
      s.fill(static_cast<uint8_t>(fill + k));
      flash[first + k] = s;
    }
    pageWritten[first / sectorsPerPage] = true;
  }
  Sector flash_sector(uint32_t sector) const {
    const auto it = flash.find(sector);
    if (it != flash.end()) return it->second;
    Sector erased;
    erased.fill(0xFF);
    return erased;
  }

  // The next `times` requests with CDB byte 0 `opcode` (and byte 1 `subcode`
  // when >= 0) fail with `error` and move no data.
  void fail(uint8_t opcode, int subcode = -1, int times = 1, uint32_t error = 31) {
    failures_.push_back({opcode, subcode, times, error});
  }

  // Requests with CDB byte 0 (and byte 1 when >= 0).
  std::vector<RecordedRequest> requests(uint8_t opcode, int subcode = -1) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : script->requests())
      if (r.cdb[0] == opcode && (subcode < 0 || r.cdb[1] == subcode)) out.push_back(r);
    return out;
  }

 private:
  using Status = platform::PassThroughStatus;
  static constexpr Status kOk{true, 0};

  static uint32_t lba_of(const RecordedRequest& r) { return load_be32(r.cdb, 2); }

  struct Failure {
    uint8_t opcode;
    int subcode;
    int times;
    uint32_t error;
  };
  std::vector<Failure> failures_;

  std::optional<uint32_t> injected_failure(const RecordedRequest& r) {
    for (auto& f : failures_) {
      if (f.times == 0 || f.opcode != r.cdb[0] || (f.subcode >= 0 && f.subcode != r.cdb[1]))
        continue;
      --f.times;
      return f.error;
    }
    return std::nullopt;
  }

  // Every rule first answers an injected failure.
  void on(uint8_t opcode, int subcode, Responder responder) {
    auto guarded = [this, responder = std::move(responder)](const RecordedRequest& r,
                                                            std::span<uint8_t> d) {
      if (const auto error = injected_failure(r)) return Status{false, *error};
      return responder(r, d);
    };
    if (subcode < 0)
      script->on(opcode, guarded);
    else
      script->on(opcode, static_cast<uint8_t>(subcode), guarded);
  }
  void on(uint8_t opcode, Responder responder) { on(opcode, -1, std::move(responder)); }

  void install() {
    FakeController& s = *this;
    s.on(0xCA, [this](const RecordedRequest&, std::span<uint8_t> d) {
      store_be32(d, 0, fw);
      return kOk;
    });
    s.on(0xD4, [this](const RecordedRequest& r, std::span<uint8_t> d) {
      const Sector& sector = ublock[r.cdb[5]];
      std::copy(sector.begin(), sector.end(), d.begin());
      return kOk;
    });
    s.on(0xD3, [this](const RecordedRequest& r, std::span<uint8_t>) {
      std::copy(r.dataOut.begin(), r.dataOut.end(), ublock[r.cdb[5]].begin());
      return kOk;
    });
    s.on(0xC0, [this](const RecordedRequest& r, std::span<uint8_t> d) {
      const uint16_t address = load_be16(r.cdb, 2);
      if (unreadableMemory.count(address) != 0) return Status{false, 31};
      for (size_t k = 0; k < d.size(); ++k) d[k] = memory[(address + k) & 0xFFFF];
      return kOk;
    });
    s.on(0xC1, [this](const RecordedRequest& r, std::span<uint8_t>) {
      memory[load_be16(r.cdb, 2)] = r.cdb[4];
      return kOk;
    });
    s.on(0xC4, [this](const RecordedRequest& r, std::span<uint8_t> d) {
      for (uint32_t k = 0; k < r.cdb[8]; ++k) {
        const Sector sector = flash_sector(lba_of(r) + k);
        std::copy(sector.begin(), sector.end(), d.begin() + k * 512);
      }
      return kOk;
    });
    s.on(0xC3, [this](const RecordedRequest& r, std::span<uint8_t>) {
      for (uint32_t k = 0; k < r.cdb[8]; ++k) {
        Sector sector;
        std::copy_n(r.dataOut.begin() + k * 512, 512, sector.begin());
        if (k == 0 && corruptRawWrites > 0) {
          sector[0] ^= 0xFF;
          --corruptRawWrites;
        }
        flash[lba_of(r) + k] = sector;
        pageWritten[(lba_of(r) + k) / sectorsPerPage] = true;
      }
      return kOk;
    });
    s.on(0xCE, [this](const RecordedRequest& r, std::span<uint8_t> d) {
      d[2] = pageWritten[lba_of(r)] ? 0x00 : 0xFF;
      return kOk;
    });
    s.on(0xC5, [this](const RecordedRequest& r, std::span<uint8_t>) {
      const uint32_t first = load_be16(r.cdb, 4) * sectorsPerBlock;
      for (uint32_t k = 0; k < sectorsPerBlock; ++k) {
        flash.erase(first + k);
        pageWritten[(first + k) / sectorsPerPage] = false;
      }
      return kOk;
    });
    auto read_data = [this](const RecordedRequest& r, std::span<uint8_t> d) {
      for (uint32_t k = 0; k < r.cdb[8]; ++k) {
        const Sector& sector = data[lba_of(r) + k];
        std::copy(sector.begin(), sector.end(), d.begin() + k * 512);
      }
      return kOk;
    };
    auto write_data = [this](const RecordedRequest& r, std::span<uint8_t>) {
      for (uint32_t k = 0; k < r.cdb[8]; ++k)
        std::copy_n(r.dataOut.begin() + k * 512, 512, data[lba_of(r) + k].begin());
      return kOk;
    };
    s.on(0xD8, 0x07, read_data);
    s.on(0x28, read_data);
    s.on(0xD8, 0x08, write_data);
    s.on(0x2A, write_data);
    s.on(0xD8, 0x02, [this](const RecordedRequest&, std::span<uint8_t> d) {
      std::copy(lunStatus.begin(), lunStatus.end(), d.begin());
      return kOk;
    });
    s.on(0xD8, 0x0D, [this](const RecordedRequest& r, std::span<uint8_t>) {
      protectCommands.push_back(r.cdb[2]);
      lunStatus[2] = static_cast<uint8_t>(r.cdb[2] ? (lunStatus[2] | 0x80) : (lunStatus[2] & 0x7F));
      return kOk;
    });
    s.on(0x25, [this](const RecordedRequest&, std::span<uint8_t> d) {
      if (visibleCapacity == 0) return Status{false, 31};
      store_be32(d, 0, visibleCapacity - 1);
      store_be32(d, 4, 512);
      return kOk;
    });
  }
};

// Family words as the emulator's defaults would report them.
inline constexpr uint32_t kFwTv7140aa = 0x16030801;
inline constexpr uint32_t kFwTv7140ab = 0x16031109;
inline constexpr uint32_t kFwTv7122 = 0x28060200;
inline constexpr uint32_t kFwTv7126 = 0x28070200;
inline constexpr uint32_t kFwTv7101 = 0x02010300;

// A drive of one family as the open step leaves it: FWVersion set and the
// block at the family's unit (16 on the TV7140s, 1 elsewhere).
struct FamilyDrive {
  explicit FamilyDrive(uint32_t fw) : fake(fw) {
    FWVersion() = fw;
    UBlockUnit() = (fw & 0xFFFF) == 0x0801 || (fw & 0xFFFF) == 0x1109 ? 16 : 1;
  }
  Sector& block() { return fake.main_sector(UBlockUnit()); }
  FakeController fake;
  transport::DeviceHandle handle = fake.handle();
};

}  // namespace ufdk::testing
