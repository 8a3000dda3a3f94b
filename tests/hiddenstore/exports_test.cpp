// The store's exports against a virtual drive, in waiting and background
// modes, with messages to a queue, and power cuts in the middle of writes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include "common/byte_order.h"
#include "hiddenstore/device_area.h"
#include "hiddenstore/memory_area.h"
#include "hiddenstore/store_check.h"
#include "support/design_store.h"
#include "support/trace_capture.h"
#include "support/virtual_drive_fixture.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"

namespace ufdk {
namespace {

using hiddenstore::testing::pattern;
using Message = std::tuple<uint32_t, uintptr_t, intptr_t>;

// Runs the exported store functions end to end against an emulated drive at letter E. The fixture
// attaches the drive and owns a message queue; tests create a store with UFDK_InitHidden before
// they put files in it. Data travels through host files in a temporary directory, and outcomes
// come back as return values, queue messages or trace lines. The parameterized suite repeats one
// operation with ever later power cuts and inspects the store after each.
constexpr uint32_t kHidden = 4096;
// Waiting-mode calls and size queries return this for a letter with no drive. A background call
// returns 1 there and reports the failure by message instead.
constexpr uint32_t kDriveNotOpened = 0xFFFFFFFFu;

class StoreExports : public testing::VirtualDriveTest {
 protected:
  void SetUp() override {
    auto o = options_for(emu::Family::TV7122);
    o.hiddenSectors = kHidden;
    drive = attach('E', o);
    // A fatal failure in SetUp keeps the test body from running, so tests may use drive and queue
    // unchecked.
    ASSERT_TRUE(drive);
    ASSERT_NE(queue, nullptr);
  }
  ~StoreExports() override { UFDK_DestroyMessageQueue(queue); }

  std::string host_file(const std::string& name, const std::vector<uint8_t>& bytes = {}) {
    const auto path = temp_.file(name);
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before an export opens it by path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  static std::vector<uint8_t> contents(const std::string& path) {
    // A file that cannot be opened gives an empty vector, which then fails a comparison with
    // nonempty data.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Runs in waiting mode, so the result is the finished outcome: 1 when stored, 0 when refused.
  // The host prefix keeps the source apart from the file that get() writes, so a read cannot pass
  // by finding the source.
  uint32_t put(const std::string& name, const std::vector<uint8_t>& bytes) {
    return UFDK_WriteDataToHidden(host_file("src-" + name, bytes).c_str(), name.c_str(), 1, 'E',
                                  nullptr);
  }
  // An empty optional means the read failed, which a stored file of no bytes must not be confused
  // with. The result is checked before the host file, since an earlier get() of the same name may
  // have left one.
  std::optional<std::vector<uint8_t>> get(const std::string& name) {
    const auto path = temp_.file("out-" + name).string();
    if (UFDK_ReadDataFromHidden(path.c_str(), name.c_str(), 1, 'E', nullptr) != 1)
      return std::nullopt;
    return contents(path);
  }
  // Takes the success code and also stops at the code one above it, which the callers use for
  // failure. If neither arrives, the timeout ends the loop and the list collected so far is
  // returned. Anything posted after the final message stays queued and would upset the next
  // comparison.
  std::vector<Message> take_until_final(uint32_t finalMessage) {
    std::vector<Message> out;
    UFDK_Message m{};
    while (UFDK_GetMessage(queue, &m, 10000) == 1) {
      out.emplace_back(m.message, m.wParam, m.lParam);
      if (m.message == finalMessage || m.message == finalMessage + 1) break;
    }
    return out;
  }
  // Takes only what is already queued, without waiting. That suits waiting-mode calls, whose
  // messages are posted before they return.
  std::vector<Message> drain() {
    std::vector<Message> out;
    UFDK_Message m{};
    while (UFDK_GetMessage(queue, &m, 0) == 1) out.emplace_back(m.message, m.wParam, m.lParam);
    return out;
  }
  // Reads the store through its own device handle instead of the exports, so it judges what is on
  // the drive. The area is declared after the handle it uses and is therefore destroyed first.
  hiddenstore::StoreCheck check() {
    transport::DeviceHandle handle = transport::OpenUsb('E');
    hiddenstore::DeviceHiddenArea area(handle);
    return hiddenstore::CheckHiddenStore(area);
  }

  std::shared_ptr<emu::VirtualDrive> drive;
  UFDK_MessageQueue* queue = UFDK_CreateMessageQueue();
};

TEST_F(StoreExports, CreationListingAndSizes) {
  EXPECT_EQ(UFDK_GetFileSize("a", 0, 'E'), 0xFFFFFFFDu);  // no store yet
  ASSERT_EQ(UFDK_InitHidden(0, 'E'), 1);
  std::vector<uint8_t> sector0(512);
  ASSERT_EQ(UFDK_ReadHiddenAreaSectors(sector0.data(), 0, 1, 'E'), 1);
  // Big-endian words in the first sector: 256 sectors before the data and 3840 for it, together
  // the 4096 of kHidden.
  EXPECT_EQ(load_be32(sector0, 8), 256u);
  EXPECT_EQ(load_be32(sector0, 12), 3840u);

  // The nonzero fill makes the later comparison prove that the names' terminating zeros were
  // really written.
  std::vector<uint8_t> list(64, 0xAA);
  EXPECT_EQ(UFDK_GetDataList(list.data(), 64, 'E'), 0);  // nothing stored
  // 513 bytes need two sectors, so the size query below must round up and return 2.
  ASSERT_EQ(put("a.txt", pattern(513, 1)), 1u);
  ASSERT_EQ(put("notes.doc", pattern(36 * 512, 2)), 1u);
  ASSERT_EQ(UFDK_GetDataList(list.data(), 64, 'E'), 1);
  // The length is given because the text contains zeros: 6 bytes for the first name and 10 for the
  // second.
  EXPECT_EQ(std::string(list.begin(), list.begin() + 16), std::string("a.txt\0notes.doc\0", 16));
  EXPECT_EQ(UFDK_GetFileSize("a.txt", 0, 'E'), 2u);
  EXPECT_EQ(UFDK_GetFileSize("notes.doc", 0, 'E'), 36u);
  // Capturing must start before the query for the missing name, because only the trace tells its
  // result from a real size.
  ufdk::testing::TraceCapture trace;
  EXPECT_EQ(UFDK_GetFileSize("missing", 0, 'E'), 36u);  // the same number as 36 sectors
  EXPECT_TRUE(trace.contains("UFDK_GetFileSize: the file \"missing\" is not applicabled!"));
  EXPECT_EQ(UFDK_GetFileSize("a.txt", 0, 'Q'), kDriveNotOpened);
  EXPECT_EQ(UFDK_InitHidden(0, 'Q'), 0);
  EXPECT_TRUE(trace.contains("UFDK_InitHidden: Disk Q: could not be opened\n"));
  EXPECT_EQ(UFDK_GetDataList(list.data(), 64, 'Q'), 0);
}

TEST_F(StoreExports, WaitingModePostsProgressButNoFinalMessage) {
  ASSERT_EQ(UFDK_InitHidden(0, 'E'), 1);
  const auto data = pattern(700, 3);
  const auto source = host_file("source", data);
  EXPECT_EQ(UFDK_WriteDataToHidden(source.c_str(), "f", 1, 'E', queue), 1u);
  // The comparison is of the whole list, so a final message would fail it. It also empties the
  // queue for the check at the end.
  EXPECT_EQ(drain(),
            (std::vector<Message>{{WM_HIDDEN_WRITE_STEP + 10, 0, 0}, {WM_HIDDEN_PROGRESS, 10, 0}}));
  const auto target = temp_.file("target").string();
  EXPECT_EQ(UFDK_ReadDataFromHidden(target.c_str(), "f", 1, 'E', queue), 1u);
  EXPECT_EQ(contents(target), data);
  EXPECT_EQ(UFDK_DeleteDataInHidden("f", 1, 'E', queue), 1u);
  EXPECT_EQ(UFDK_DeleteDataInHidden("f", 1, 'E', queue), 0u);
  EXPECT_EQ(UFDK_WriteDataToHidden(source.c_str(), "f", 1, 'Q', queue), kDriveNotOpened);
  // Reading, deleting, deleting a missing name and writing to an absent drive have all left the
  // queue empty.
  EXPECT_TRUE(drain().empty());
}

TEST_F(StoreExports, BackgroundJobsEndWithOneFinalMessage) {
  ASSERT_EQ(UFDK_InitHidden(0, 'E'), 1);
  const auto data = pattern(700, 4);
  const auto source = host_file("source", data);
  // The 1 says only that the job started. Its outcome is the last message, so each job is awaited
  // before the next begins.
  ASSERT_EQ(UFDK_WriteDataToHidden(source.c_str(), "f", 0, 'E', queue), 1u);
  EXPECT_EQ(take_until_final(WM_HIDDEN_WRITE_OK),
            (std::vector<Message>{{WM_HIDDEN_WRITE_STEP + 10, 0, 0},
                                  {WM_HIDDEN_PROGRESS, 10, 0},
                                  {WM_HIDDEN_WRITE_OK, 0, 0}}));
  const auto target = temp_.file("target").string();
  ASSERT_EQ(UFDK_ReadDataFromHidden(target.c_str(), "f", 0, 'E', queue), 1u);
  EXPECT_EQ(take_until_final(WM_HIDDEN_READ_OK), (std::vector<Message>{{WM_HIDDEN_READ_OK, 0, 0}}));
  // Read only after the final message, when the job has finished with the target file.
  EXPECT_EQ(contents(target), data);
  // A missing name is not found until the job runs, so the call itself still succeeds.
  ASSERT_EQ(UFDK_DeleteDataInHidden("missing", 0, 'E', queue), 1u);
  EXPECT_EQ(take_until_final(WM_HIDDEN_DELETE_OK),
            (std::vector<Message>{{WM_HIDDEN_DELETE_FAIL, 0, 0}}));
  ASSERT_EQ(UFDK_DeleteDataInHidden("f", 0, 'E', queue), 1u);
  EXPECT_EQ(take_until_final(WM_HIDDEN_DELETE_OK),
            (std::vector<Message>{{WM_HIDDEN_DELETE_OK, 0, 0}}));

  // A letter with no drive: the job starts, then posts only its failure.
  ASSERT_EQ(UFDK_WriteDataToHidden(source.c_str(), "f", 0, 'Q', queue), 1u);
  EXPECT_EQ(take_until_final(WM_HIDDEN_WRITE_OK),
            (std::vector<Message>{{WM_HIDDEN_WRITE_FAIL, 0, 0}}));
  ASSERT_EQ(UFDK_ReadDataFromHidden(target.c_str(), "f", 0, 'Q', queue), 1u);
  EXPECT_EQ(take_until_final(WM_HIDDEN_READ_OK),
            (std::vector<Message>{{WM_HIDDEN_READ_FAIL, 0, 0}}));
}

TEST_F(StoreExports, ABackgroundJobWithoutAWindowRunsSilently) {
  ASSERT_EQ(UFDK_InitHidden(0, 'E'), 1);
  const auto source = host_file("source", pattern(3 * 512, 5));
  ASSERT_EQ(UFDK_WriteDataToHidden(source.c_str(), "quiet", 0, 'E', nullptr), 1u);
  // With no queue to wait on, the size is polled until it becomes 3 sectors. The deadline turns a
  // job that never finishes into a failed expectation instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (UFDK_GetFileSize("quiet", 0, 'E') != 3u && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(UFDK_GetFileSize("quiet", 0, 'E'), 3u);
}

TEST_F(StoreExports, StringsOf259BytesAreTakenAnd260AreRefusedWithoutAJob) {
  ASSERT_EQ(UFDK_InitHidden(0, 'E'), 1);
  const auto source = host_file("source", {1, 2, 3});
  // With its terminating zero, the longer accepted name fills 260 bytes; one more character is
  // refused.
  const std::string name259(259, 'n'), name260(260, 'n');
  EXPECT_EQ(UFDK_WriteDataToHidden(source.c_str(), name259.c_str(), 1, 'E', nullptr), 1u);
  EXPECT_EQ(UFDK_GetFileSize(name259.c_str(), 0, 'E'), 1u);
  EXPECT_EQ(UFDK_WriteDataToHidden(source.c_str(), name260.c_str(), 0, 'E', queue), 0u);
  EXPECT_EQ(UFDK_ReadDataFromHidden(std::string(260, 'p').c_str(), "n", 0, 'E', queue), 0u);
  EXPECT_EQ(UFDK_DeleteDataInHidden(name260.c_str(), 0, 'E', queue), 0u);
  EXPECT_EQ(UFDK_DeleteDataInHidden(nullptr, 1, 'E', queue), 0u);
  UFDK_Message m{};
  // The short wait gives a wrongly started job time to post; a check without waiting could pass
  // too early.
  EXPECT_EQ(UFDK_GetMessage(queue, &m, 50), 0);
}

// A store made over a larger hidden area than the drive has after a new
// division: a write that would reach past the hidden area is refused, and the
// data LUN behind it keeps its volume.
TEST_F(StoreExports, AWriteIsRefusedWherePartitionSizingShrankTheHiddenArea) {
  ASSERT_EQ(UFDK_InitHidden(0, 'E'), 1);  // D = 256 over 4096 sectors
  ASSERT_EQ(put("a", pattern(10 * 512, 1)), 1u);
  ASSERT_EQ(UFDK_SettingPartitionSize(0, 0, 1024, 'E'), 1);
  ASSERT_EQ(UFDK_GetHiddenAreaSize('E'), 1024u);
  // Snapshot of the 3072 sectors behind the new end, taken after the division so that only the
  // refused write could change it.
  const auto lun = drive->read_flash(1024, 3072);
  ufdk::testing::TraceCapture trace;
  // Data starts at sector 256, so 1000 sectors would end at 1256 or later: past the new end of
  // 1024, yet within the 4096 the store was made for.
  EXPECT_EQ(put("big", pattern(1000 * 512, 2)), 0u);
  EXPECT_TRUE(trace.contains("WriteDatatoHidden: Disk is full\n"));
  EXPECT_EQ(drive->read_flash(1024, 3072), lun);
  EXPECT_EQ(put("small", pattern(3 * 512, 3)), 1u);  // below the new end
  EXPECT_EQ(get("small"), pattern(3 * 512, 3));
  EXPECT_EQ(get("a"), pattern(10 * 512, 1));
}

// A compaction cut by a power loss, then a new store over it: the new store is
// empty and sound, and no note of the old one brings its files back.
TEST_F(StoreExports, ANewStoreOverACutCompactionStartsEmpty) {
  const auto big = host_file("big", pattern(3530 * 512, 7));
  uint32_t noted = 0;
  for (uint32_t n = 5; n < 400; n += 25) {
    SCOPED_TRACE("cut after " + std::to_string(n) + " sector writes");
    drive->clear_faults();
    ASSERT_EQ(UFDK_InitHidden(0, 'E'), 1);  // D = 256: two windows
    ASSERT_EQ(put("A", pattern(20 * 512, 1)), 1u);
    ASSERT_EQ(put("B", pattern(300 * 512, 2)), 1u);  // moves over its own start
    ASSERT_EQ(UFDK_DeleteDataInHidden("A", 1, 'E', nullptr), 1u);
    drive->cut_power_after_sector_writes(n);
    UFDK_WriteDataToHidden(big.c_str(), "C", 1, 'E', nullptr);
    drive->clear_faults();
    if (check().sound()) continue;
    ++noted;

    ASSERT_EQ(UFDK_InitHidden(0, 'E'), 1);
    const auto verdict = check();
    for (const auto& p : verdict.problems) ADD_FAILURE() << p;
    std::vector<uint8_t> list(64, 0xAA);
    EXPECT_EQ(UFDK_GetDataList(list.data(), 64, 'E'), 0);
    ASSERT_EQ(put("new", pattern(700, 3)), 1u);
    std::vector<uint8_t> image(size_t{kHidden} * 512);
    ASSERT_EQ(UFDK_ReadHiddenAreaSectors(image.data(), 0, kHidden, 'E'), 1);
    const auto view = ufdk::testing::design::read_design_store(image);
    for (const auto& p : view.problems) ADD_FAILURE() << "design reader: " << p;
    EXPECT_EQ(view.names(), std::vector<std::string>{"new"});
    EXPECT_EQ(view.file("new"), pattern(700, 3));
    EXPECT_FALSE(get("B"));
  }
  EXPECT_GT(noted, 3u);
}

// Power cuts through the exports: for every n, the operation is cut after n
// sector writes; after re-attaching and one store operation, the store is
// sound and every file but the one being written reads back byte for byte
// (that one reads as its old or its new copy). store_power_cut_test.cpp
// sweeps many more layouts in memory.
struct CutScenario {
  const char* what;
  // Passed to UFDK_InitHidden; 0 makes the store span the whole hidden area.
  uint32_t storeSectors;
  std::vector<std::pair<std::string, uint32_t>> files;  // name, sectors
  // Removed after all files are stored, which leaves gaps for a compaction to reclaim.
  std::vector<std::string> deletedFirst;
  enum { Write, Delete } op;
  std::string target;
  uint32_t newSectors;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace.
// Failures then show the scenario's name instead of its raw bytes.
void PrintTo(const CutScenario& s, std::ostream* os) {
  *os << s.what;
}

// StoreExports already brings in the GoogleTest base class, so only the parameter interface is
// added; TestWithParam would add a second one.
class StorePowerCut : public StoreExports, public ::testing::WithParamInterface<CutScenario> {};

TEST_P(StorePowerCut, EveryCutLeavesASoundStoreAndTheOtherFiles) {
  const CutScenario& s = GetParam();
  std::map<std::string, std::vector<uint8_t>> stored;
  const auto fresh = pattern(size_t{s.newSectors} * 512, 0xC3);
  const auto source = host_file("new-copy", fresh);
  // There is no fixed bound: the loop ends at the first n for which the operation reports success.
  for (uint32_t n = 0;; ++n) {
    SCOPED_TRACE("cut after " + std::to_string(n) + " sector writes");
    drive->clear_faults();
    // Every round builds the store anew, so damage from one cut cannot carry over into the next.
    ASSERT_EQ(UFDK_InitHidden(s.storeSectors, 'E'), 1);
    stored.clear();
    uint8_t seed = 1;
    for (const auto& [name, sectors] : s.files) {
      // Seeds count up from 1 and the new copy uses 0xC3, so a file that returns another's data is
      // noticed.
      stored[name] = pattern(size_t{sectors} * 512, seed++);
      ASSERT_EQ(put(name, stored[name]), 1u);
    }
    for (const auto& name : s.deletedFirst) {
      ASSERT_EQ(UFDK_DeleteDataInHidden(name.c_str(), 1, 'E', nullptr), 1u);
      stored.erase(name);
    }
    // Armed after the setup, so that n counts the operation's own sector writes.
    drive->cut_power_after_sector_writes(n);
    const uint32_t result =
        s.op == CutScenario::Write
            ? UFDK_WriteDataToHidden(source.c_str(), s.target.c_str(), 1, 'E', nullptr)
            : UFDK_DeleteDataInHidden(s.target.c_str(), 1, 'E', nullptr);
    drive->clear_faults();
    ASSERT_EQ(UFDK_DetachDrive('E'), 1);
    ASSERT_EQ(UFDK_AttachDrive('E', temp_.file("E.img").string().c_str()), 1);

    // The next store operation finishes what an interrupted compaction noted.
    UFDK_GetFileSize(s.target.c_str(), 0, 'E');
    // Must follow the store call above, because this check reads the area directly and would meet
    // a compaction still half done.
    const auto verdict = check();
    ASSERT_EQ(verdict.code, 0u);
    for (const auto& p : verdict.problems) ADD_FAILURE() << p;
    for (const auto& [name, bytes] : stored) {
      if (name == s.target) continue;
      EXPECT_EQ(get(name), bytes) << name;
    }
    // A replaced file is never lost: it reads as its old or its new copy.
    const auto target = get(s.target);
    // A write to a new name, such as D in the compaction case, may leave nothing behind when cut.
    // A name that was stored before must still read back.
    const bool wasStored = stored.count(s.target) != 0;
    if (s.op == CutScenario::Write && (target || wasStored)) {
      ASSERT_TRUE(target);
      EXPECT_TRUE(*target == fresh || (wasStored && *target == stored[s.target]));
    }
    // A reported success is held to more: the new copy must be there in full, or the deleted name
    // gone.
    if (result == 1) {
      if (s.op == CutScenario::Write) {
        EXPECT_EQ(target, fresh);
      } else {
        EXPECT_FALSE(target);
      }
      break;
    }
  }
}

// In the compaction case 56 - 28 leaves 28 free sectors, too few for 40, while A's 20 bring them
// to 48. The last argument turns each scenario's name into its test name, so names must be unique
// and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Operations, StorePowerCut,
    ::testing::Values(
        CutScenario{
            "replace", 0, {{"x", 2}, {"doc", 3}, {"y", 1}}, {}, CutScenario::Write, "doc", 4},
        CutScenario{
            "delete", 0, {{"x", 2}, {"doc", 3}, {"y", 1}}, {}, CutScenario::Delete, "doc", 0},
        // D = 4, K = 56: 28 sectors taken, 8 live; 40 more need the 20 of A.
        CutScenario{
            "compact", 60, {{"A", 20}, {"B", 3}, {"C", 5}}, {"A"}, CutScenario::Write, "D", 40}),
    [](const auto& param) { return std::string(param.param.what); });

}  // namespace
}  // namespace ufdk
