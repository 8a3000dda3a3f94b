// The hidden area of an open drive, reached through the controller operations.
// It holds the drive's store lock while it lives: one store operation at a
// time per drive.
#pragma once

#include <memory>

#include "hiddenstore/hidden_area.h"
#include "hiddenstore/store_lock.h"
#include "transport/device_handle.h"

namespace ufdk::hiddenstore {

class DeviceHiddenArea final : public HiddenArea {
 public:
  explicit DeviceHiddenArea(transport::DeviceHandle& handle)
      : key_(store_drive_key(handle.letter())), lock_(lock_store_of(key_)), handle_(handle) {
    // Every transfer asks the main sector for the area's place: read once.
    handle_.remember_ublock_sectors_at_once();
  }

  uint32_t capacity() override;
  bool read(uint32_t firstSector, uint32_t count, std::span<uint8_t> buffer) override;
  bool write(uint32_t firstSector, uint32_t count, std::span<const uint8_t> buffer) override;
  bool synchronize() override;
  bool write_protected() override;
  void lift_write_protection() override;
  std::string drive_key() const override { return key_; }

 private:
  std::string key_;
  std::unique_ptr<platform::ScanLock> lock_;
  transport::DeviceHandle& handle_;
};

}  // namespace ufdk::hiddenstore
