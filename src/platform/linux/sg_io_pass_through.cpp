#include "platform/linux/sg_io_pass_through.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/secret_bytes.h"
#include "common/trace.h"

namespace ufdk::platform::sg {
namespace {

// Host adapter and driver codes of the SG_IO header (the kernel's values).
constexpr uint16_t kHostNoConnect = 0x01;
constexpr uint16_t kHostBusBusy = 0x02;
constexpr uint16_t kHostTimeOut = 0x03;
constexpr uint16_t kDriverSense = 0x08;
constexpr uint16_t kDriverTimeout = 0x06;
constexpr uint8_t kStatusGood = 0x00;

int dxfer_direction(const platform::PassThroughRequest& request) {
  switch (request.direction()) {
    case platform::Direction::FromDevice:
      return SG_DXFER_FROM_DEV;
    case platform::Direction::ToDevice:
      return SG_DXFER_TO_DEV;
    case platform::Direction::None:
      break;
  }
  return SG_DXFER_NONE;
}

// Maps the header to an errno value, 0 meaning the command completed. The host adapter is asked
// before the driver, so its code wins when both report something.
uint32_t transport_error(const sg_io_hdr& header) {
  if (header.host_status == kHostTimeOut) return ETIMEDOUT;
  if (header.host_status == kHostNoConnect) return ENODEV;
  if (header.host_status == kHostBusBusy) return EBUSY;
  if (header.host_status != 0) return EIO;
  // The sense bit just tells that sense data came back, so it is masked out: 0x08 becomes 0 and is
  // no error, while 0x0E becomes 0x06 and is a timeout.
  const uint16_t driver = header.driver_status & static_cast<uint16_t>(~kDriverSense);
  if (driver == kDriverTimeout) return ETIMEDOUT;
  if (driver != 0) return EIO;
  return 0;
}

platform::PassThroughStatus failed_with(uint32_t error) {
  return {false, error, error == EBUSY ? platform::Refusal::kBusy : platform::Refusal::kOther};
}

}  // namespace

// The header holds pointers, not copies: the command, the data buffers and the sense buffer must
// outlive the ioctl.
sg_io_hdr build_sg_io_header(const platform::PassThroughRequest& request, std::span<uint8_t> data,
                             std::span<uint8_t, kSenseLength> sense) {
  sg_io_hdr header{};
  header.interface_id = 'S';
  header.dxfer_direction = dxfer_direction(request);
  header.cmd_len = static_cast<unsigned char>(request.cdb.size());
  // SG_IO takes a non-const command pointer but only reads it.
  header.cmdp = const_cast<unsigned char*>(request.cdb.data());
  header.mx_sb_len = static_cast<unsigned char>(sense.size());
  header.sbp = sense.data();
  // A command without data takes neither branch and keeps the zero length and null pointer from
  // the initialisation.
  if (header.dxfer_direction == SG_DXFER_FROM_DEV) {
    header.dxfer_len = static_cast<unsigned int>(data.size());
    header.dxferp = data.data();
  } else if (header.dxfer_direction == SG_DXFER_TO_DEV) {
    header.dxfer_len = static_cast<unsigned int>(request.dataOut.size());
    // SG_IO takes a non-const data pointer but only reads data-out.
    header.dxferp = const_cast<uint8_t*>(request.dataOut.data());
  }
  // SG_IO counts in milliseconds, so 10 seconds become 10000.
  header.timeout = request.timeoutSeconds * 1000u;
  return header;
}

SgOutcome judge_sg_io(const sg_io_hdr& header, int ioctlErrno) {
  if (ioctlErrno != 0) return {failed_with(static_cast<uint32_t>(ioctlErrno)), 0};
  if (const uint32_t error = transport_error(header); error != 0) return {failed_with(error), 0};
  size_t bytesIn = 0;
  if (header.dxfer_direction == SG_DXFER_FROM_DEV) {
    const int resid = std::clamp(header.resid, 0, static_cast<int>(header.dxfer_len));
    bytesIn = header.dxfer_len - static_cast<unsigned int>(resid);
  }
  return {{true, 0}, bytesIn};
}

SenseSummary decode_sense(std::span<const uint8_t> sense) {
  if (sense.empty()) return {};
  // The top bit is a flag and not part of the format code, so 0xF0 is read as 0x70.
  const uint8_t responseCode = sense[0] & 0x7F;
  // With 0x70 in byte 0, 0x06 in byte 2, 0x28 in byte 12 and 0 in byte 13 the summary is 6/28/00.
  // Sense data cut short before bytes 12 or 13 still gives the key, with zeros for the rest.
  if ((responseCode == 0x70 || responseCode == 0x71) && sense.size() >= 3)
    return {true, static_cast<uint8_t>(sense[2] & 0x0F), sense.size() > 12 ? sense[12] : uint8_t{0},
            sense.size() > 13 ? sense[13] : uint8_t{0}};
  if ((responseCode == 0x72 || responseCode == 0x73) && sense.size() >= 2)
    return {true, static_cast<uint8_t>(sense[1] & 0x0F), sense.size() > 2 ? sense[2] : uint8_t{0},
            sense.size() > 3 ? sense[3] : uint8_t{0}};
  return {};
}

int system_sg_ioctl(int fd, sg_io_hdr& header) {
  return ::ioctl(fd, SG_IO, &header) == 0 ? 0 : errno;
}

SgIoPassThrough::SgIoPassThrough(int fd, std::string node, SgIoctl ioctl)
    : fd_(fd), node_(std::move(node)), ioctl_(std::move(ioctl)) {}

SgIoPassThrough::~SgIoPassThrough() {
  if (fd_ >= 0) ::close(fd_);
}

platform::PassThroughStatus SgIoPassThrough::send(const platform::PassThroughRequest& request) {
  std::array<uint8_t, kSenseLength> sense{};
  // Data-in lands in a buffer of our own: after a failed transfer the kernel
  // may hand back stale bytes, so only what the device sent reaches the caller.
  // It may hold a configuration sector, so it is wiped when it goes.
  SecretBuffer bounce(request.dataIn.size());
  sg_io_hdr header = build_sg_io_header(request, bounce.span(), std::span(sense));
  const int ioctlErrno = ioctl_(fd_, header);
  const SgOutcome outcome = judge_sg_io(header, ioctlErrno);
  // After a failure bytesIn is 0, so the caller's buffer is left as it was.
  if (outcome.bytesIn != 0) std::copy_n(bounce.begin(), outcome.bytesIn, request.dataIn.begin());
  if (ioctlErrno != 0 || !outcome.status.ok || header.status != kStatusGood)
    trace_outcome(
        request, header, ioctlErrno,
        std::span<const uint8_t>(sense.data(), std::min<size_t>(header.sb_len_wr, sense.size())));
  return outcome.status;
}

void SgIoPassThrough::trace_outcome(const platform::PassThroughRequest& request,
                                    const sg_io_hdr& header, int ioctlErrno,
                                    std::span<const uint8_t> sense) const {
  // Both trace lines read the first two command bytes, so a request needs at least two. After a
  // failed ioctl the header's fields are left out of the trace.
  if (ioctlErrno != 0) {
    DbgTrace("SG_IO: %s: CDB %02X %02X ioctl fail, errno:%d\n", node_.c_str(), request.cdb[0],
             request.cdb[1], ioctlErrno);
    return;
  }
  const SenseSummary summary = decode_sense(sense);
  DbgTrace(
      "SG_IO: %s: CDB %02X %02X status 0x%02X host 0x%02X driver 0x%02X sense %X/%02X/%02X"
      " resid %d\n",
      node_.c_str(), request.cdb[0], request.cdb[1], header.status, header.host_status,
      header.driver_status, summary.key, summary.asc, summary.ascq, header.resid);
}

}  // namespace ufdk::platform::sg
