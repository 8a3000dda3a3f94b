/*
 * Turns one pass-through request into the fixed-size byte block of the platform's request
 * structure, field by field in little-endian, with the sense area placed behind the structure. The
 * block starts zeroed, so fields not stored here stay 0.
 */
#include "transport/sptd_request.h"

#include <algorithm>

#include "common/byte_order.h"

namespace ufdk::transport {

std::array<uint8_t, kSptdRequestSize> build_sptd_request(const PassThroughRequest& request,
                                                         uint32_t bufferAddress) {
  std::array<uint8_t, kSptdRequestSize> block{};
  // Length and address both hang on this flag, so a request without data never carries one without
  // the other.
  const bool hasData = request.direction != Direction::None && !request.buffer.empty();
  store_le16(block, sptd::Length, kSptdStructSize);
  block[sptd::TargetId] = 1;
  block[sptd::CdbLength] = 10;
  block[sptd::SenseInfoLength] = kSptdSenseLength;
  block[sptd::DataIn] = request.direction == Direction::FromDevice ? 1 : 0;
  store_le32(block, sptd::DataTransferLength,
             hasData ? static_cast<uint32_t>(request.buffer.size()) : 0);
  store_le32(block, sptd::TimeOutValue, request.timeoutSeconds);
  store_le32(block, sptd::DataBuffer, hasData ? bufferAddress : 0);
  store_le32(block, sptd::SenseInfoOffset, kSptdSenseOffset);
  std::copy(request.cdb.begin(), request.cdb.end(), block.begin() + sptd::CdbBytes);
  return block;
}

}  // namespace ufdk::transport
