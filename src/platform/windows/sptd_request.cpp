/*
 * Writes the 32-bit request block byte by byte in little-endian order, so the result does not
 * depend on the Windows headers or the width of a pointer in this build. Fields not written stay
 * zero, including status, path, LUN and the sense area.
 */
#include "platform/windows/sptd_request.h"

#include <algorithm>

#include "common/byte_order.h"

namespace ufdk::platform {

std::array<uint8_t, kSptdRequestSize> build_sptd_request(const PassThroughRequest& request,
                                                         uint32_t bufferAddress) {
  std::array<uint8_t, kSptdRequestSize> block{};
  const bool hasData = request.direction() != platform::Direction::None;
  store_le16(block, sptd::Length, kSptdStructSize);
  block[sptd::TargetId] = 1;
  block[sptd::CdbLength] = 10;
  block[sptd::SenseInfoLength] = kSptdSenseLength;
  block[sptd::DataIn] = request.direction() == platform::Direction::FromDevice ? 1 : 0;
  store_le32(block, sptd::DataTransferLength, static_cast<uint32_t>(request.length()));
  store_le32(block, sptd::TimeOutValue, request.timeoutSeconds);
  // Without data the address is dropped, whatever the caller passed.
  store_le32(block, sptd::DataBuffer, hasData ? bufferAddress : 0);
  store_le32(block, sptd::SenseInfoOffset, kSptdSenseOffset);
  // Fills bytes 28 to 37; the field's other 6 bytes stay zero.
  std::copy(request.cdb.begin(), request.cdb.end(), block.begin() + sptd::CdbBytes);
  return block;
}

}  // namespace ufdk::platform
