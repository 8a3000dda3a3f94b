#include "discovery/identity.h"

#include <algorithm>
#include <array>

#include "common/failure_cause.h"
#include "common/process_state.h"
#include "common/result_codes.h"
#include "common/trace.h"
#include "controller/memory_map.h"
#include "controller/ublock.h"
#include "controller/ublock_layout.h"
#include "transport/commands.h"
#include "transport/families.h"

namespace ufdk::discovery {
namespace {

using controller::ConstUBlockSector;
using controller::kMainSectorIndex;
using controller::UBlockBuffer;
using controller::UBlockSector;
using transport::DeviceHandle;

// Drops the leading zero bytes; zero bytes after the first other byte stay.
size_t copy_serial_text(std::span<const uint8_t, kSerialNumberLength> source,
                        std::span<char, kSerialNumberLength> serial) {
  const auto first = std::find_if(source.begin(), source.end(), [](uint8_t b) { return b != 0; });
  const auto n = static_cast<size_t>(source.end() - first);
  std::transform(first, source.end(), serial.begin(),
                 [](uint8_t b) { return static_cast<char>(b); });
  return n;
}

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

}  // namespace

uint32_t ReadSysInfo(DeviceHandle& handle, uint32_t& vidPid) {
  UBlockBuffer block{};
  if (!controller::ReadUBlock(handle, block, kMainSectorIndex)) return kUBlockRead;
  const ConstUBlockSector sector(block, FWVersion());
  vidPid = (uint32_t{sector.vendor_id()} << 16) | sector.product_id();
  return kOk;
}

uint32_t ReadSerialNumber(DeviceHandle& handle, std::span<char, kSerialNumberLength> serial,
                          size_t* length) {
  const auto family = family_of(FWVersion());
  if (!family) return kUnknownChip;
  UBlockBuffer source{};
  size_t offset = 0;
  if (family == ChipFamily::TV7101) {
    if (!controller::ReadUBlock(handle, source, kMainSectorIndex)) return kUBlockRead;
    const auto field = ConstUBlockSector(source, FWVersion()).serial_number();
    offset = static_cast<size_t>(field.data() - source.data());
  } else {
    const bool tv7140 = family == ChipFamily::TV7140AA || family == ChipFamily::TV7140AB;
    const controller::memory_map::PageValue where = tv7140
                                                        ? controller::memory_map::tv7140aa::kSerial
                                                        : controller::memory_map::tv7122::kSerial;
    if (!transport::ReadMemory(handle, where.page, source)) {
      DbgTrace("ReadSerialNumber: ReadMemory Fail\n");
      return kUBlockRead;
    }
    offset = where.offset;
  }
  const size_t n = copy_serial_text(
      std::span<const uint8_t>(source).subspan(offset).first<kSerialNumberLength>(), serial);
  if (length != nullptr) *length = n;
  return kOk;
}

uint32_t WriteSerialNumber(DeviceHandle& handle, std::string_view serial) {
  UBlockBuffer block{};
  if (!controller::ReadUBlock(handle, block, kMainSectorIndex)) return kUBlockRead;
  // A controller of no family gets its block back unchanged.
  if (const auto field = UBlockSector(block, FWVersion()).family_serial_number())
    controller::store_text(*field, serial.substr(0, std::min(serial.size(), kSerialNumberLength)));
  if (!controller::WriteUBlock(handle, block, kMainSectorIndex)) return kUBlockWrite;
  return kOk;
}

bool ParseIdText(std::string_view text, std::optional<uint16_t>& value) {
  if (text.empty()) return true;
  uint32_t v = 0;
  for (char c : text) {
    const auto digit = hex_digit(c);
    if (!digit) return false;
    v = v * 16 + static_cast<uint32_t>(*digit);
  }
  value = static_cast<uint16_t>(v);
  return true;
}

bool identity_texts_fit(const IdentityUpdate& update) {
  return update.vendor.size() <= kVendorTextLimit && update.product.size() <= kProductTextLimit &&
         update.revision.size() <= kRevisionTextLimit && update.serial.size() <= kSerialTextLimit;
}

bool UpdateSysInfo(DeviceHandle& handle, const IdentityUpdate& update) {
  const auto family = family_of(FWVersion());
  if (!keeps_identity_texts(family)) {
    DbgTrace("UpdateSysInfo: block layout holds other fields at the identity offsets\n");
    return false;
  }
  if (!identity_texts_fit(update)) {
    note_failure(Result::kNameTooLong);
    return false;
  }
  if (!keeps_product_text(family) && !update.product.empty()) {
    DbgTrace("UpdateSysInfo: no room for a product text, its bytes hold the password\n");
    return false;
  }
  UBlockBuffer block{};
  if (!controller::ReadUBlock(handle, block, kMainSectorIndex)) return false;
  const UBlockSector sector(block, FWVersion());
  if (update.vid) sector.set_vendor_id(*update.vid);
  if (update.pid) sector.set_product_id(*update.pid);
  if (!update.vendor.empty()) controller::store_text(sector.vendor_string(), update.vendor);
  if (!update.product.empty()) controller::store_text(sector.product_string(), update.product);
  if (!update.revision.empty())
    controller::store_text(sector.revision_string(), update.revision, UBlockSector::kRevisionPad);
  if (!update.serial.empty())
    controller::store_text(sector.serial_number().first<kSerialTextLimit>(), update.serial);
  return controller::WriteUBlock(handle, block, kMainSectorIndex);
}

}  // namespace ufdk::discovery
