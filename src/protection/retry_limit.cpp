#include "protection/retry_limit.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "common/failure_cause.h"
#include "common/process_state.h"
#include "common/result_codes.h"
#include "controller/area_access.h"
#include "controller/capacity.h"
#include "controller/status.h"
#include "controller/ublock.h"
#include "controller/ublock_layout.h"
#include "protection/password.h"
#include "protection/secret_bytes.h"
#include "transport/commands.h"
#include "transport/families.h"

namespace ufdk::protection {
namespace {

using controller::kMainSectorIndex;
using controller::UBlockSector;
using transport::DeviceHandle;

constexpr uint8_t kErasedByte = 0xFF;

using SectorWriter = std::function<bool(std::span<const uint8_t>, uint32_t start, uint32_t count)>;

// 0xFF over sectors [0, size), 128 at a time; false when any write failed.
bool fill_area(uint32_t size, const SectorWriter& write) {
  constexpr uint32_t kChunk = transport::kMaxSectorsPerRequest;
  const std::vector<uint8_t> erased(size_t{kChunk} * transport::kSectorSize, kErasedByte);
  bool written = true;
  for (uint32_t start = 0; start < size; start += std::min(kChunk, size - start)) {
    const uint32_t count = std::min(kChunk, size - start);
    written =
        write(std::span(erased).first(size_t{count} * transport::kSectorSize), start, count) &&
        written;
  }
  return written;
}

// A write-protected drive refuses the wipe's writes: protection is lifted
// around the wipe and put back after it.
class ProtectionLifted {
 public:
  ProtectionLifted(DeviceHandle& handle, uint8_t lunIndex)
      : handle_(handle), lun_(lunIndex), lifted_(controller::IsWriteProtect(handle)) {
    if (lifted_) controller::SetWriteProtection(handle_, 0, 0, lun_);
  }
  ~ProtectionLifted() {
    if (lifted_) controller::SetWriteProtection(handle_, 1, 0, lun_);
  }
  ProtectionLifted(const ProtectionLifted&) = delete;
  ProtectionLifted& operator=(const ProtectionLifted&) = delete;

 private:
  DeviceHandle& handle_;
  uint8_t lun_;
  bool lifted_;
};

// The area switch as the drive takes it: the command, a settling wait, and
// the capacity polled until the drive reports its medium again.
void show_other_area(DeviceHandle& handle) {
  transport::ActivePrivateZone(handle);
  transport::WaitForMedium(handle);
}

// A TV7126 addresses the area it shows from sector 0, so the hidden area is
// reached only with the public area shown and a private area only while it is
// shown. `wipe` runs with the wanted area shown, switched to and back around
// it; false, with nothing written, when the drive will not show it.
bool wipe_with_area_shown(DeviceHandle& handle, bool privateArea,
                          const std::function<bool()>& wipe) {
  const bool switchFirst =
      is_tv7126(FWVersion()) && controller::IsPrivateArea(handle) != privateArea;
  if (switchFirst) {
    show_other_area(handle);
    if (controller::IsPrivateArea(handle) != privateArea) return false;
  }
  const bool wiped = wipe();
  if (switchFirst) show_other_area(handle);
  return wiped;
}

}  // namespace

// Sector 0 holds plain-text passwords on most families.
using SecretBlock = SecretBytes<controller::kUBlockSectorSize>;

uint32_t ReadPasswordTriesLeft(DeviceHandle& handle, uint8_t lunIndex, uint8_t& count) {
  SecretBlock block;
  if (!controller::ReadUBlock(handle, block.span(), kMainSectorIndex)) return kUBlockRead;
  const auto tries = UBlockSector(block.span(), FWVersion()).password_tries_left(lunIndex);
  if (!tries) return kUBlockRead;
  count = *tries;
  return kOk;
}

uint32_t WritePasswordTriesLeft(DeviceHandle& handle, uint8_t lunIndex, uint8_t count) {
  SecretBlock block;
  if (!controller::ReadUBlock(handle, block.span(), kMainSectorIndex)) return kUBlockRead;
  if (!UBlockSector(block.span(), FWVersion()).set_password_tries_left(lunIndex, count))
    return kUBlockRead;
  if (!controller::WriteUBlock(handle, block.span(), kMainSectorIndex)) return kUBlockWrite;
  return kOk;
}

bool HandleWrongPassword(DeviceHandle& handle, uint8_t lunIndex) {
  uint8_t triesLeft = 0;
  ReadPasswordTriesLeft(handle, lunIndex, triesLeft);
  if (triesLeft == 0) return true;  // no limit
  if (triesLeft > 1) {
    WritePasswordTriesLeft(handle, lunIndex, static_cast<uint8_t>(triesLeft - 1));
    return true;
  }
  // The last allowed attempt has failed; the count stays at 1.
  note_failure(Result::kRetryLimit);
  const ProtectionLifted unprotected(handle, lunIndex);
  WipeHiddenArea(handle);
  // The password goes only once the private data it guards is gone. A TV7126
  // with the engine bit keeps its private data plain: it is wiped too. An
  // enciphered area is made unreadable instead: its key is forgotten.
  if (controller::PrivateAreaEnciphered(handle))
    ForgetDataKey(handle, lunIndex);
  else if (WipePrivateArea(handle, lunIndex))
    ClearPassword(handle, lunIndex);
  return true;
}

bool WipeHiddenArea(DeviceHandle& handle) {
  return wipe_with_area_shown(handle, false, [&] {
    const uint32_t size = controller::_UFDReadHiddenCapacity(handle);
    // A size the flash cannot hold is the drive's own nonsense: nothing to wipe by it.
    if (!controller::area_fits_flash(handle, size)) return false;
    return fill_area(size, [&](std::span<const uint8_t> sectors, uint32_t start, uint32_t count) {
      return controller::USBWriteHiddenData(handle, sectors, start, count);
    });
  });
}

bool WipePrivateArea(DeviceHandle& handle, uint8_t lunIndex) {
  return wipe_with_area_shown(handle, true, [&] {
    const uint32_t size = controller::ReadPrivateCapacity(handle, lunIndex);
    if (!controller::area_fits_flash(handle, size)) return false;
    return fill_area(size, [&](std::span<const uint8_t> sectors, uint32_t start, uint32_t count) {
      return controller::USBWritePrivateData(handle, sectors, start, count, lunIndex);
    });
  });
}

}  // namespace ufdk::protection
