// The request block the Windows backend hands to the pass-through ioctl, for
// every command of the command set: the constant fields, the command's own
// fields, and on 32-bit the same 80 bytes as the portable layout.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "common/process_state.h"
#include "platform/windows/sptd_block.h"
#include "platform/windows/sptd_request.h"
#include "transport/commands.h"

namespace ufdk::platform::windows {
namespace {

using platform::Direction;

// A request as the command made it, beside the bytes built from it. The block is a copy, since the
// original is a local of send().
struct Captured {
  platform::PassThroughRequest request;
  std::vector<uint8_t> block;
};

// Answers every request with success, keeping the block it would send.
class BlockRecorder final : public platform::PassThrough {
 public:
  // Keeps a reference, so the vector must outlive the recorder and the device handle that owns it.
  explicit BlockRecorder(std::vector<Captured>& out) : out_(out) {}
  platform::PassThroughStatus send(const platform::PassThroughRequest& request) override {
    const SptdBlock block = build_sptd_block(request);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&block);
    out_.push_back({request, std::vector<uint8_t>(bytes, bytes + sizeof block)});
    // Success is reported without touching the data buffer, so a reading command goes on with
    // whatever its buffer held before.
    return {true, 0};
  }

 private:
  std::vector<Captured>& out_;
};

struct CommandCase {
  const char* name;
  uint32_t fw;  // the family decides some commands' forms
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*run)(transport::DeviceHandle&);
};

// These buffers live at namespace scope because the captureless lambdas can't hold any of their
// own. The larger one has room for the three sectors that the data commands ask for.
std::array<uint8_t, 512> sector{};
std::vector<uint8_t> data(3 * 512);

// A command whose form depends on the family appears once for each form under test, with a
// firmware word that selects it.
const CommandCase kCommands[] = {
    {"ReadFWVersion", 0x28060300, [](auto& h) { transport::ReadFWVersion(h); }},
    {"ReadUBlockPage", 0x28060300, [](auto& h) { transport::ReadUBlockPage(h, sector, 3); }},
    {"WriteUBlockPage", 0x28060300, [](auto& h) { transport::WriteUBlockPage(h, sector, 3); }},
    {"ReadMemory", 0x28060300, [](auto& h) { transport::ReadMemory(h, 0x0150, sector); }},
    {"WriteMemory", 0x28060300, [](auto& h) { transport::WriteMemory(h, 0x9200, 0x42); }},
    {"ReadAbs", 0x02010007, [](auto& h) { transport::ReadAbs(h, data, 8, 3); }},
    {"WriteAbs", 0x02010007, [](auto& h) { transport::WriteAbs(h, data, 8, 3); }},
    {"ReadHeader", 0x02010007, [](auto& h) { transport::ReadHeader(h, 5, sector); }},
    {"EraseAbs", 0x02010007, [](auto& h) { transport::EraseAbs(h, 2, 1, 0); }},
    {"USBReadData", 0x28070200, [](auto& h) { transport::USBReadData(h, data, 100, 3); }},
    {"USBWriteData", 0x28070200, [](auto& h) { transport::USBWriteData(h, data, 100, 3); }},
    {"USBReadData chip AA", 0x16030801, [](auto& h) { transport::USBReadData(h, data, 7, 3); }},
    {"ReadLUNStatus", 0x16031109, [](auto& h) { transport::ReadLUNStatus(h, sector); }},
    {"ActivePrivateZone", 0x28060300, [](auto& h) { transport::ActivePrivateZone(h); }},
    {"ReloadUBlock", 0x28060300, [](auto& h) { transport::ReloadUBlock(h); }},
    {"ReplugUSB", 0x28060300, [](auto& h) { transport::ReplugUSB(h); }},
    {"USBDriveRefresh", 0x28060300, [](auto& h) { transport::USBDriveRefresh(h); }},
    {"WriteProtect", 0x28060300,
     [](auto& h) { transport::_SCSI_VENDOR_WriteProtect_0xD8_0x0D(h, 1); }},
    {"StartStopUnit", 0x28060300, [](auto& h) { transport::_SCSI_StartStopUnit_0x1B(h, 2); }},
    {"ReadVisibleCapacity", 0x28060300, [](auto& h) { transport::ReadVisibleCapacity(h); }},
    {"SendWriteCapacity chip AA", 0x16030801,
     [](auto& h) { transport::SendWriteCapacity(h, 60000, 2000); }},
    {"SendWriteCapacity TV7101", 0x02010007,
     [](auto& h) { transport::SendWriteCapacity(h, 60000, 2000); }},
};

class EveryCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(EveryCommand, FillsThePlatformBlockAsTheRequestTableSays) {
  std::vector<Captured> sent;
  transport::DeviceHandle handle(std::make_unique<BlockRecorder>(sent), nullptr, 'E');
  // The firmware word is process-wide state, so each case sets its own before running and does not
  // depend on what an earlier case left behind.
  FWVersion() = GetParam().fw;
  GetParam().run(handle);
  // Without this, a command that sent nothing would pass, as the loop below would have no block to
  // check.
  ASSERT_FALSE(sent.empty());

  // One command may send several requests, and each block is checked against its own request.
  for (const auto& [request, block] : sent) {
    const auto* s = reinterpret_cast<const SCSI_PASS_THROUGH_DIRECT*>(block.data());
    // The expected address is the input buffer, else the output buffer, else null. It is only
    // compared, never read through, because a command's own local buffer may be gone by now.
    const void* dataPointer = !request.dataIn.empty()
                                  ? static_cast<const void*>(request.dataIn.data())
                              : !request.dataOut.empty() ? request.dataOut.data()
                                                         : nullptr;
    EXPECT_EQ(s->Length, sizeof(SCSI_PASS_THROUGH_DIRECT));
    EXPECT_EQ(s->ScsiStatus, 0);
    EXPECT_EQ(s->PathId, 0);
    EXPECT_EQ(s->TargetId, 1);
    EXPECT_EQ(s->Lun, 0);
    EXPECT_EQ(s->CdbLength, 10);
    EXPECT_EQ(s->SenseInfoLength, 24);
    // Compared with offsetof rather than a number, because the data pointer is wider on 64-bit and
    // moves the fields after it.
    EXPECT_EQ(s->SenseInfoOffset, offsetof(SptdBlock, sense));
    EXPECT_EQ(s->DataIn, request.direction() == platform::Direction::FromDevice ? 1 : 0);
    EXPECT_EQ(s->DataTransferLength, request.length());
    EXPECT_EQ(s->DataBuffer, dataPointer);
    // The time-out is in seconds.
    EXPECT_TRUE(s->TimeOutValue == 2 || s->TimeOutValue == 5 || s->TimeOutValue == 6)
        << s->TimeOutValue;
    // The command fills the first 10 of the 16 bytes in the Cdb field; the loop below wants the
    // other six to be zero.
    EXPECT_EQ(0, std::memcmp(s->Cdb, request.cdb.data(), 10));
    for (size_t i = 10; i < sizeof s->Cdb; ++i) EXPECT_EQ(s->Cdb[i], 0) << "CDB byte " << i;
    // Runs from the filler to the end of the block, so it covers the sense area too: no stray
    // bytes may go out with the request.
    for (size_t i = offsetof(SptdBlock, filler); i < block.size(); ++i)
      EXPECT_EQ(block[i], 0) << "byte " << i;

#if !defined(_WIN64)
    // Must be fatal: std::equal below takes its length from the first range only and would read
    // past the portable block if this one were longer.
    ASSERT_EQ(block.size(), platform::kSptdRequestSize);
    // Narrowing the pointer loses nothing here, as this branch is built only where addresses have
    // 32 bits.
    const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dataPointer));
    const auto portable = platform::build_sptd_request(request, address);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), portable.begin()));
    // The header is 44 bytes long and four bytes of filler follow, so the sense data starts at 48.
    EXPECT_EQ(load_le32(block, platform::sptd::SenseInfoOffset), 48u);
#endif
  }
}

INSTANTIATE_TEST_SUITE_P(CommandSet, EveryCommand, ::testing::ValuesIn(kCommands),
                         [](const auto& p) {
                           // Test names may hold only letters, digits and underscores, so
                           // "ReadLUNStatus" stays as it is and "USBReadData chip AA" becomes
                           // "USBReadData_chip_AA". The names must also stay unique after this.
                           std::string name = p.param.name;
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace ufdk::platform::windows
