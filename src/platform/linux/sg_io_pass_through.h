// The pass-through on Linux: one SG_IO request on the LUN's SCSI device
// (/dev/sgN, or /dev/sdX where no generic node exists).
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/pass_through.h"

namespace ufdk::platform::sg {

inline constexpr size_t kSenseLength = 32;

// The request as the kernel receives it; `data` is the buffer data-in lands
// in (a bounce buffer of the request's length); data-out goes from the request.
sg_io_hdr build_sg_io_header(const platform::PassThroughRequest& request, std::span<uint8_t> data,
                             std::span<uint8_t, kSenseLength> sense);

struct SgOutcome {
  platform::PassThroughStatus status;
  size_t bytesIn = 0;  // data-in bytes the device actually transferred
};

// The ioctl's own result decides: a request fails when the call fails or the
// host adapter or driver report that the command did not complete. The SCSI
// status and the sense data never make a request fail.
SgOutcome judge_sg_io(const sg_io_hdr& header, int ioctlErrno);

struct SenseSummary {
  bool valid = false;
  uint8_t key = 0, asc = 0, ascq = 0;
};
// Fixed (0x70/0x71) and descriptor (0x72/0x73) formats; diagnostics only.
SenseSummary decode_sense(std::span<const uint8_t> sense);

// Sends SG_IO; answers 0 or the errno of the failed call.
using SgIoctl = std::function<int(int fd, sg_io_hdr& header)>;
int system_sg_ioctl(int fd, sg_io_hdr& header);

class SgIoPassThrough final : public platform::PassThrough {
 public:
  // Takes the descriptor over; `node` names it in trace lines.
  SgIoPassThrough(int fd, std::string node, SgIoctl ioctl = system_sg_ioctl);
  ~SgIoPassThrough() override;
  SgIoPassThrough(const SgIoPassThrough&) = delete;
  SgIoPassThrough& operator=(const SgIoPassThrough&) = delete;

  platform::PassThroughStatus send(const platform::PassThroughRequest& request) override;

 private:
  void trace_outcome(const platform::PassThroughRequest& request, const sg_io_hdr& header,
                     int ioctlErrno, std::span<const uint8_t> sense) const;

  int fd_;
  std::string node_;
  SgIoctl ioctl_;
};

}  // namespace ufdk::platform::sg
