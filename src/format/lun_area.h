// The area sink over a drive: the public or private area of one LUN, written
// and read through the area operations of the controller layer.
#pragma once

#include <cstdint>
#include <span>

#include "format/area_writer.h"
#include "transport/device_handle.h"

namespace ufdk::format {

// A write asked of a call being cancelled (call_cancel.h) is refused.
class LunArea final : public AreaWriter {
 public:
  LunArea(transport::DeviceHandle& handle, uint8_t lun, bool privateArea)
      : handle_(handle), lun_(lun), private_(privateArea) {}

  bool write(uint32_t sector, std::span<const uint8_t> data) override;
  bool write_zeros(uint32_t sector, std::span<const uint8_t> zeros) override;
  bool read(uint32_t sector, std::span<uint8_t> data) override;
  bool private_area() const override { return private_; }
  uint32_t visible_capacity() override;
  uint32_t last_error() const override { return handle_.last_error(); }

 private:
  transport::DeviceHandle& handle_;
  uint8_t lun_;
  bool private_;
};

// Area writes this thread has sent through a LunArea so far: a cancelled
// format tells from it whether it had begun to change the area.
uint64_t area_writes_sent();

// Writes a zero sector over the area's master boot record (sector `first`),
// also while a call is being cancelled: a host then finds no volume there.
bool clear_master_boot_record(transport::DeviceHandle& handle, uint8_t lun, bool privateArea,
                              uint32_t first);

// The controller's flash allocation unit (controller memory from address 0;
// the fixed unit when it cannot be read).
uint32_t read_allocation_unit(transport::DeviceHandle& handle);

// The formatters on a drive, with the arguments their callers pass.
uint32_t _UFD_DoFormat(transport::DeviceHandle& handle, std::string_view label, uint32_t choice,
                       uint32_t first, uint32_t areaSectors, uint8_t lun, uint8_t privateArea);
uint32_t SetupVolume(transport::DeviceHandle& handle, uint8_t lun, uint8_t fat16,
                     std::string_view label, uint32_t length, uint32_t first, uint32_t privateArea);

}  // namespace ufdk::format
