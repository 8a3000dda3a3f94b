#include "platform/windows/sptd_block.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "transport/sptd_request.h"

namespace ufdk::platform::windows {
namespace {

namespace t = transport;

static_assert(IOCTL_SCSI_PASS_THROUGH_DIRECT == t::kIoctlScsiPassThroughDirect);
static_assert(offsetof(SptdBlock, sense) % 4 == 0);

#if defined(_WIN32) && !defined(_WIN64)
// The 32-bit structure is the one the drives' management software was built
// against: every field where the request table puts it.
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == t::kSptdStructSize);
static_assert(sizeof(SptdBlock) == t::kSptdRequestSize);
static_assert(offsetof(SptdBlock, sense) == t::kSptdSenseOffset);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Length) == t::sptd::Length);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, ScsiStatus) == t::sptd::ScsiStatus);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, PathId) == t::sptd::PathId);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TargetId) == t::sptd::TargetId);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Lun) == t::sptd::Lun);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, CdbLength) == t::sptd::CdbLength);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoLength) == t::sptd::SenseInfoLength);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataIn) == t::sptd::DataIn);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength) ==
              t::sptd::DataTransferLength);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TimeOutValue) == t::sptd::TimeOutValue);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == t::sptd::DataBuffer);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset) == t::sptd::SenseInfoOffset);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == t::sptd::CdbBytes);
#endif

}  // namespace

SptdBlock build_sptd_block(const transport::PassThroughRequest& request) {
  SptdBlock block;
  std::memset(&block, 0, sizeof block);
  // Commands without data go as to-device with no buffer; the platform's
  // third direction is never used.
  const bool hasData = request.direction != t::Direction::None && !request.buffer.empty();
  SCSI_PASS_THROUGH_DIRECT& s = block.sptd;
  s.Length = static_cast<USHORT>(sizeof(SCSI_PASS_THROUGH_DIRECT));
  s.PathId = 0;
  s.TargetId = 1;
  s.Lun = 0;
  s.CdbLength = static_cast<UCHAR>(request.cdb.size());
  s.SenseInfoLength = t::kSptdSenseLength;
  s.DataIn =
      request.direction == t::Direction::FromDevice ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
  s.DataTransferLength = hasData ? static_cast<ULONG>(request.buffer.size()) : 0;
  s.TimeOutValue = request.timeoutSeconds;
  s.DataBuffer = hasData ? request.buffer.data() : nullptr;
  s.SenseInfoOffset = static_cast<ULONG>(offsetof(SptdBlock, sense));
  std::copy(request.cdb.begin(), request.cdb.end(), s.Cdb);
  return block;
}

}  // namespace ufdk::platform::windows
