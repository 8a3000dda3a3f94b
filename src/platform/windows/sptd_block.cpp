/*
 * Turns a platform-neutral request into the structure the Windows direct pass-through ioctl takes,
 * and checks its layout at compile time. The block holds a pointer to the caller's data, not a
 * copy, so that buffer must stay alive until the ioctl returns. Sense data, by contrast, lands
 * inside the block itself, at an offset counted from its start.
 */
#include "platform/windows/sptd_block.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/windows/sptd_request.h"

namespace ufdk::platform::windows {
namespace {

static_assert(IOCTL_SCSI_PASS_THROUGH_DIRECT == kIoctlScsiPassThroughDirect);
// With the 4-byte filler the sense area starts at 44 + 4 = 48 in a 32-bit build and at 56 + 4 = 60
// in a 64-bit one, where the wider data pointer enlarges the structure.
static_assert(offsetof(SptdBlock, sense) % 4 == 0);

#if defined(_WIN32) && !defined(_WIN64)
// The 32-bit structure is the one the drives' management software was built
// against: every field where the request table puts it.
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == kSptdStructSize);
// 44 bytes of structure, 4 of filler and 32 of sense make 80.
static_assert(sizeof(SptdBlock) == kSptdRequestSize);
static_assert(offsetof(SptdBlock, sense) == kSptdSenseOffset);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Length) == sptd::Length);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, ScsiStatus) == sptd::ScsiStatus);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, PathId) == sptd::PathId);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TargetId) == sptd::TargetId);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Lun) == sptd::Lun);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, CdbLength) == sptd::CdbLength);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoLength) == sptd::SenseInfoLength);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataIn) == sptd::DataIn);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength) == sptd::DataTransferLength);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, TimeOutValue) == sptd::TimeOutValue);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == sptd::DataBuffer);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset) == sptd::SenseInfoOffset);
// The CDB field starts at 28 and has room for 16 bytes, which ends the structure at 44.
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == sptd::CdbBytes);
#endif

}  // namespace

namespace {

// The platform's structure has one non-const data pointer; it only reads data-out.
void* data_pointer(const PassThroughRequest& request) {
  // Data-in is tested first, as in direction() and length(), so pointer, direction and length
  // describe the same buffer even if both spans were set.
  if (!request.dataIn.empty()) return request.dataIn.data();
  if (!request.dataOut.empty()) return const_cast<uint8_t*>(request.dataOut.data());
  return nullptr;
}

}  // namespace

SptdBlock build_sptd_block(const platform::PassThroughRequest& request) {
  SptdBlock block;
  // Clears padding and the fields not set below, among them the last 6 of the 16 CDB bytes, since
  // a request fills just 10.
  std::memset(&block, 0, sizeof block);
  // Commands without data go as to-device with no buffer; the platform's
  // third direction is never used.
  SCSI_PASS_THROUGH_DIRECT& s = block.sptd;
  s.Length = static_cast<USHORT>(sizeof(SCSI_PASS_THROUGH_DIRECT));
  s.PathId = 0;
  // The same constant as in build_sptd_request; the two builders must agree.
  s.TargetId = 1;
  s.Lun = 0;
  s.CdbLength = static_cast<UCHAR>(request.cdb.size());
  // Announces 24 bytes although the sense area has 32, so the last 8 are not offered to the
  // driver.
  s.SenseInfoLength = kSptdSenseLength;
  s.DataIn =
      request.direction() == Direction::FromDevice ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
  s.DataTransferLength = static_cast<ULONG>(request.length());
  s.TimeOutValue = request.timeoutSeconds;
  s.DataBuffer = data_pointer(request);
  // An offset from the start of the block, not an address, so it stays right when the block is
  // copied on return.
  s.SenseInfoOffset = static_cast<ULONG>(offsetof(SptdBlock, sense));
  std::copy(request.cdb.begin(), request.cdb.end(), s.Cdb);
  return block;
}

}  // namespace ufdk::platform::windows
