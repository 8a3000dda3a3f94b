#include "areas/cdrom_area.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/call_cancel.h"
#include "common/failure_cause.h"
#include "common/process_state.h"
#include "common/result_codes.h"
#include "common/trace.h"
#include "controller/status.h"
#include "controller/ublock.h"
#include "controller/ublock_layout.h"
#include "platform/host_file.h"
#include "transport/commands.h"
#include "transport/families.h"

namespace ufdk::areas {
namespace {

// An image larger than the area is refused: the area is too small, not full.
uint32_t too_small() {
  note_failure(Result::kTooSmall);
  return kNoSpace;
}

using transport::DeviceHandle;
using transport::kSectorSize;

constexpr uint32_t kRefreshPauseMs = 200;
constexpr int kRefreshCapacityReads = 4;
constexpr uint8_t kStartUnit = 1;

// A host file (the reader the store uses too; a regular file always has a
// size) or bytes already in memory.
class ImageFile final : public ImageSource {
 public:
  explicit ImageFile(std::unique_ptr<platform::ByteSource> file) : file_(std::move(file)) {}

  std::optional<uint64_t> size() override { return file_->size(); }
  std::optional<size_t> read(std::span<uint8_t> buffer) override { return file_->read(buffer); }

 private:
  std::unique_ptr<platform::ByteSource> file_;
};

// Whether the platform can tell the path's attributes: it names something.
bool path_exists(const char* path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

uint64_t sectors_for(uint64_t bytes) {
  return (bytes + kSectorSize - 1) / kSectorSize;
}

// A copy asked to end after its first chunk clears that chunk again: the
// image's first 64 KiB hold its system area and first volume descriptors
// (from byte 32 768 on), so the area then reads as no image at all rather
// than as a whole one over the tail of the old. The anchor a UDF reader looks
// for at byte 524 288 is cleared too once the copy has reached it. A clearing
// that fails leaves the area unknown: that is an I/O error, not a cancel.
constexpr uint32_t kUdfAnchorSector = 524288 / kSectorSize;
constexpr uint32_t kUdfAnchorSectors = 2048 / kSectorSize;

bool clear_sectors(DeviceHandle& handle, std::vector<uint8_t>& zeros, uint32_t sector,
                   uint32_t count) {
  if (transport::USBWriteData(handle, std::span(zeros).first(size_t{count} * kSectorSize), sector,
                              count))
    return true;
  DbgTrace("_UpdateCDROM: sectors from %d not cleared, ErrorCode:%d\n", static_cast<int>(sector),
           static_cast<int>(handle.last_error()));
  return false;
}

uint32_t abandon_copy(DeviceHandle& handle, const CdromArea& area, std::vector<uint8_t>& buffer,
                      uint32_t written) {
  std::fill(buffer.begin(), buffer.end(), uint8_t{0});
  const auto count =
      static_cast<uint32_t>(std::min<uint64_t>(area.sectors, buffer.size() / kSectorSize));
  bool cleared = clear_sectors(handle, buffer, area.start, count);
  if (written > kUdfAnchorSector)
    cleared = clear_sectors(handle, buffer, area.start + kUdfAnchorSector,
                            std::min(kUdfAnchorSectors, written - kUdfAnchorSector)) &&
              cleared;
  if (cleared) return kCallCancelled;
  // The cancel noted already is no longer the cause.
  clear_failure();
  note_failure(Result::kIoError);
  return kWriteFail;
}

}  // namespace

std::unique_ptr<ImageSource> open_image_file(const char* path) {
  auto file = platform::open_source_file(path);
  if (!file) return nullptr;
  return std::make_unique<ImageFile>(std::move(file));
}

uint32_t FindCDROMArea(DeviceHandle& handle, CdromArea& area) {
  const uint32_t fw = FWVersion();
  // Only the controllers with LUN records have a CD-ROM area.
  if (!has_lun_records(fw)) return kUnknownChip;
  uint8_t index = 0;
  if (!controller::IsCDROM(handle, &index)) return kNoCdrom;
  controller::UBlockBuffer block{};
  if (!controller::ReadUBlock(handle, block, controller::kMainSectorIndex)) return kUBlockRead;
  const auto record = controller::ConstUBlockSector(block, fw).lun_record(index);
  area.start = record->start();
  area.sectors = record->public_size();
  return kOk;
}

uint32_t CopyImageToCDROM(DeviceHandle& handle, ImageSource& image, const CdromArea& area) {
  const uint64_t areaEnd = uint64_t{area.start} + area.sectors;
  // Only an image known to fit is written: a stream without a size (a device,
  // a pipe) could run over the whole area and then be refused.
  const auto bytes = image.size();
  if (!bytes) {
    note_failure(Result::kNotSupported);
    return kNoSpace;
  }
  if (sectors_for(*bytes) > area.sectors) return too_small();
  std::vector<uint8_t> buffer(kImageChunkSize);
  uint32_t sector = area.start;
  for (;;) {
    // Between chunks: the safe point of a copy asked to end.
    if (call_cancel_asked())
      return sector == area.start ? kCallCancelled
                                  : abandon_copy(handle, area, buffer, sector - area.start);
    const auto got = image.read(buffer);
    if (!got) return kReadFail;
    if (*got == 0) return kOk;
    const auto count = static_cast<uint32_t>(sectors_for(*got));
    // The image grew after its size was taken: nothing goes past the area.
    if (sector + uint64_t{count} > areaEnd) return too_small();
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(*got),
              buffer.begin() + static_cast<std::ptrdiff_t>(size_t{count} * kSectorSize), 0);
    if (!transport::USBWriteData(handle, std::span(buffer).first(size_t{count} * kSectorSize),
                                 sector, count)) {
      DbgTrace("_UpdateCDROM: WriteData fail, ErrorCode:%d, LBA:%d, Count:%d\n",
               static_cast<int>(handle.last_error()), static_cast<int>(sector),
               static_cast<int>(count));
      return kWriteFail;
    }
    sector += count;
  }
}

uint32_t _UpdateCDROM(DeviceHandle& handle, const char* imagePath) {
  if (imagePath == nullptr || !path_exists(imagePath)) return kNotFound;
  CdromArea area;
  if (const uint32_t r = FindCDROMArea(handle, area); r != kOk) return r;
  const auto image = open_image_file(imagePath);
  if (!image) return kOpenFile;
  return CopyImageToCDROM(handle, *image, area);
}

uint32_t _UpdateCDROMFromBytes(DeviceHandle& handle, std::span<const uint8_t> image) {
  CdromArea area;
  if (const uint32_t r = FindCDROMArea(handle, area); r != kOk) return r;
  ImageFile bytes(std::make_unique<platform::SpanSource>(image));
  return CopyImageToCDROM(handle, bytes, area);
}

bool RefreshCDROMLun(DeviceHandle& handle) {
  transport::USBDriveRefresh(handle);
  for (int i = 0; i < kRefreshCapacityReads; ++i) {
    handle.sleep_ms(kRefreshPauseMs);
    transport::ReadVisibleCapacity(handle);
  }
  handle.sleep_ms(kRefreshPauseMs);
  transport::_SCSI_StartStopUnit_0x1B(handle, kStartUnit);
  return true;
}

}  // namespace ufdk::areas
