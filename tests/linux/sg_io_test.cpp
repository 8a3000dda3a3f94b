// The SG_IO pass-through over a fake ioctl: what each request asks of the
// kernel, and how the kernel's answer becomes ok and an error code.
#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/linux/sg_io_pass_through.h"
#include "support/trace_capture.h"
#include "transport/commands.h"

#if defined(UFDK_HAVE_SGUTILS2)
#include <scsi/sg_lib.h>
#endif

namespace ufdk {
namespace {

using platform::Direction;
using platform::PassThroughRequest;
using platform::sg::SgIoPassThrough;

// What the fake kernel saw, and how it answers.
struct FakeKernel {
  // The header's pointers are only good during the call, so the CDB and the outgoing data are
  // copied here for the test to check later.
  struct Seen {
    int direction = 0;
    unsigned cmdLen = 0;
    std::vector<uint8_t> cdb;
    unsigned length = 0;
    bool hasBuffer = false;
    unsigned timeoutMs = 0;
    unsigned senseRoom = 0;
    std::vector<uint8_t> dataOut;
  };
  std::vector<Seen> seen;
  // A nonzero value makes the call fail before any answer field or data is written.
  int errnoToReturn = 0;
  uint8_t status = 0;
  uint16_t hostStatus = 0, driverStatus = 0;
  // Bytes of the requested length that were not transferred, so the valid count is the length
  // minus this.
  int resid = 0;
  std::vector<uint8_t> dataIn;  // written to the transfer buffer (all of it)
  std::vector<uint8_t> sense;

  // The returned function holds a pointer to this object, so the FakeKernel must stay in place for
  // as long as a pass-through uses it. Each call is recorded first, then it either fails or fills
  // in the answer.
  platform::sg::SgIoctl ioctl() {
    return [this](int, sg_io_hdr& h) {
      Seen s;
      s.direction = h.dxfer_direction;
      s.cmdLen = h.cmd_len;
      s.cdb.assign(h.cmdp, h.cmdp + h.cmd_len);
      s.length = h.dxfer_len;
      s.hasBuffer = h.dxferp != nullptr;
      s.timeoutMs = h.timeout;
      s.senseRoom = h.mx_sb_len;
      auto* data = static_cast<uint8_t*>(h.dxferp);
      // Only a data-out request has bytes worth keeping at this point, and a no-data request has
      // no buffer to read from.
      if (h.dxfer_direction == SG_DXFER_TO_DEV) s.dataOut.assign(data, data + h.dxfer_len);
      // Recording comes before the failure return, so failed requests appear in the list too.
      seen.push_back(s);
      if (errnoToReturn != 0) return errnoToReturn;
      // The copy ignores resid on purpose: stale bytes beyond the real transfer land in the
      // buffer, and the code under test has to sort them out. The length is capped by the request.
      if (h.dxfer_direction == SG_DXFER_FROM_DEV)
        std::copy_n(dataIn.begin(), std::min<size_t>(dataIn.size(), h.dxfer_len), data);
      h.status = status;
      h.host_status = hostStatus;
      h.driver_status = driverStatus;
      h.resid = resid;
      std::copy(sense.begin(), sense.end(), h.sbp);
      // The count tells the caller how much of the sense buffer is valid, and 0 means no sense.
      h.sb_len_wr = static_cast<unsigned char>(sense.size());
      return 0;
    };
  }
};

// The descriptor is -1 because the injected ioctl answers in place of a real device.
transport::DeviceHandle handle_over(FakeKernel& kernel) {
  return transport::DeviceHandle(std::make_unique<SgIoPassThrough>(-1, "/dev/sg9", kernel.ioctl()),
                                 nullptr, 'E');
}

TEST(SgIo, EachDirectionLengthAndTimeoutReachesTheKernel) {
  FakeKernel kernel;
  SgIoPassThrough device(-1, "/dev/sg9", kernel.ioctl());
  // The two lengths differ, so a mix-up of the buffers would show in the recorded length.
  std::vector<uint8_t> in(512), out(1024, 0x5A);
  platform::Cdb cdb{0xC0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

  struct Case {
    PassThroughRequest request;
    int expectedDirection;
    unsigned expectedLength;
  } cases[] = {
      {PassThroughRequest::from_device(cdb, in, 2), SG_DXFER_FROM_DEV, 512},
      {PassThroughRequest::to_device(cdb, out, 5), SG_DXFER_TO_DEV, 1024},
      {PassThroughRequest::no_data(cdb, 6), SG_DXFER_NONE, 0},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(device.send(c.request).ok);
    const auto& seen = kernel.seen.back();
    EXPECT_EQ(seen.direction, c.expectedDirection);
    EXPECT_EQ(seen.length, c.expectedLength);
    // The no-data request must carry a null pointer along with its zero length.
    EXPECT_EQ(seen.hasBuffer, c.expectedLength != 0);
    // Requests hold seconds and the SG header takes milliseconds, so 2 becomes 2000.
    EXPECT_EQ(seen.timeoutMs, c.request.timeoutSeconds * 1000);
    EXPECT_EQ(seen.cmdLen, 10u);
    EXPECT_EQ(seen.cdb, std::vector<uint8_t>(cdb.begin(), cdb.end()));
    EXPECT_EQ(seen.senseRoom, platform::sg::kSenseLength);
  }
  // Index 1 is the data-out case, the second entry of the table above.
  EXPECT_EQ(kernel.seen[1].dataOut, out);
}

TEST(SgIo, CommandFunctionsDriveTheBackendWithTheirOwnRequests) {
  FakeKernel kernel;
  kernel.dataIn = {0x28, 0x06, 0x01, 0x23};
  auto handle = handle_over(kernel);
  // The first four bytes of the reply are read with the highest byte first: 28 06 01 23 gives
  // 0x28060123.
  EXPECT_EQ(transport::ReadFWVersion(handle), 0x28060123u);
  ASSERT_EQ(kernel.seen.size(), 1u);
  EXPECT_EQ(kernel.seen[0].cdb[0], 0xCA);
  EXPECT_EQ(kernel.seen[0].direction, SG_DXFER_FROM_DEV);
  EXPECT_EQ(kernel.seen[0].length, 512u);
  EXPECT_EQ(kernel.seen[0].timeoutMs, 2000u);
}

TEST(SgIo, IoctlFailureIsTracedWithItsErrno) {
  FakeKernel kernel;
  // EPERM is 1 on Linux, which is the number both trace lines show: first the backend's, then the
  // command's own.
  kernel.errnoToReturn = EPERM;
  testing::TraceCapture trace;
  auto handle = handle_over(kernel);
  // A failed command yields version 0 rather than an error value.
  EXPECT_EQ(transport::ReadFWVersion(handle), 0u);
  EXPECT_TRUE(trace.contains("SG_IO: /dev/sg9: CDB CA 00 ioctl fail, errno:1\n"));
  EXPECT_TRUE(trace.contains("ReadFWVersion: SPTD fail, code:1\n"));
}

TEST(SgIo, CheckConditionCountsAsSuccessAndItsSenseIsTraced) {
  FakeKernel kernel;
  // Status 0x02 is CHECK CONDITION, and driver status 0x08 only says that sense data is present.
  // Neither makes the request fail, because the device did answer.
  kernel.status = 0x02;
  kernel.driverStatus = 0x08;
  // Fixed-format sense keeps the key in byte 2 and the ASC and ASCQ in bytes 12 and 13, here 5, 20
  // and 00, traced as 5/20/00.
  kernel.sense = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x20, 0x00};
  testing::TraceCapture trace;
  SgIoPassThrough device(-1, "/dev/sg9", kernel.ioctl());
  platform::Cdb cdb{0xD8, 0x02};
  const auto status = device.send(PassThroughRequest::no_data(cdb, 2));
  EXPECT_TRUE(status.ok);
  EXPECT_TRUE(trace.contains(
      "SG_IO: /dev/sg9: CDB D8 02 status 0x02 host 0x00 driver 0x08 sense 5/20/00 resid 0\n"));
}

TEST(SgIo, DataInKeepsOnlyTheBytesTheDeviceTransferred) {
  // A failed data-in hands back the kernel's stale buffer with the whole
  // length as residue: the caller's buffer must not receive it.
  FakeKernel kernel;
  kernel.status = 0x02;
  kernel.dataIn.assign(512, 0xEE);
  // 512 requested minus 512 residue leaves 0 valid bytes, so the 0x11 filling must survive
  // although the request counts as ok.
  kernel.resid = 512;
  SgIoPassThrough device(-1, "/dev/sg9", kernel.ioctl());
  std::vector<uint8_t> buffer(512, 0x11);
  EXPECT_TRUE(device.send(PassThroughRequest::from_device({0xC0}, buffer, 6)).ok);
  EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0x11));

  // A short transfer fills what came and leaves the rest.
  kernel.status = 0;
  // 512 - 100 = 412 bytes arrived, so indexes 0 to 411 are overwritten and index 412 is the first
  // left alone. The fake still writes all 512, so the ioctl's data cannot simply be left in the
  // caller's buffer.
  kernel.resid = 100;
  EXPECT_TRUE(device.send(PassThroughRequest::from_device({0xC0}, buffer, 6)).ok);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xEE), 412);
  EXPECT_EQ(buffer[412], 0x11);
}

// Host and driver errors mean the command was not completed, unlike a SCSI status, so ok is false
// and the code is an errno value chosen by the kind of failure.
TEST(SgIo, RequestsTheAdapterDidNotCompleteFail) {
  struct Case {
    uint16_t host, driver;
    uint32_t error;
  } cases[] = {
      {0x03, 0x00, ETIMEDOUT},  // host: timed out
      {0x01, 0x00, ENODEV},     // host: no connection (device gone)
      {0x07, 0x00, EIO},        // host: other error
      {0x00, 0x06, ETIMEDOUT},  // driver: timeout
      {0x00, 0x04, EIO},        // driver: error
  };
  for (const Case& c : cases) {
    FakeKernel kernel;
    kernel.hostStatus = c.host;
    kernel.driverStatus = c.driver;
    // The fake delivers a full block with residue 0. Only the host or driver status tells the
    // backend to withhold it from the caller.
    kernel.dataIn.assign(512, 0xEE);
    SgIoPassThrough device(-1, "/dev/sg9", kernel.ioctl());
    std::vector<uint8_t> buffer(512, 0x11);
    const auto status = device.send(PassThroughRequest::from_device({0xC0}, buffer, 6));
    EXPECT_FALSE(status.ok) << c.host << "/" << c.driver;
    EXPECT_EQ(status.errorCode, c.error) << c.host << "/" << c.driver;
    EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0x11));
  }
}

TEST(SgIo, SenseDecodingAgreesWithFixedAndDescriptorFormats) {
  // Response codes 0x70 and 0x71 are the fixed format, with the key in byte 2 and ASC/ASCQ in
  // bytes 12 and 13. Codes 0x72 and 0x73 are the descriptor format, with them in bytes 1 to 3. The
  // top bit is not part of the code, so 0xF1 reads as 0x71.
  const std::vector<std::vector<uint8_t>> senses = {
      {0x70, 0, 0x06, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x28, 0x00},  // fixed: medium changed
      {0xF1, 0, 0x03, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x11, 0x01},  // fixed, deferred, valid bit
      {0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0},                       // descriptor: bad CDB field
      {0x73, 0x0B, 0x47, 0x03, 0, 0, 0, 0},
      {0x70, 0, 0x02},  // truncated fixed sense: no ASC
  };
  for (const auto& sense : senses) {
    const auto ours = platform::sg::decode_sense(sense);
    ASSERT_TRUE(ours.valid);
#if defined(UFDK_HAVE_SGUTILS2)
    // The sg3_utils decoder serves as an independent reference. In a build without it, the loop
    // checks only that each sense is accepted.
    sg_scsi_sense_hdr reference{};
    ASSERT_TRUE(sg_scsi_normalize_sense(sense.data(), static_cast<int>(sense.size()), &reference));
    EXPECT_EQ(ours.key, reference.sense_key);
    EXPECT_EQ(ours.asc, reference.asc);
    EXPECT_EQ(ours.ascq, reference.ascq);
#endif
  }
  // Response code 0 is not a sense format, and an empty buffer has no response code at all.
  EXPECT_FALSE(platform::sg::decode_sense(std::vector<uint8_t>{0x00, 0x00}).valid);
  EXPECT_FALSE(platform::sg::decode_sense({}).valid);
}

}  // namespace
}  // namespace ufdk
