// A power cut after every sector write n of a store write, replace and
// delete, in each of the virtual drive's cut modes (in order, torn, held
// writes lost out of order), set from outside with `ufdk emu fault` and met
// by `ufdk hidden`, gives the same verdicts as the same sweep with the cut
// injected in-process, and leaves a store `ufdk hidden check` accepts with
// every untouched file in it.
#include <memory>

#include "hiddenstore/device_area.h"
#include "hiddenstore/store_check.h"
#include "tool_session.h"
#include "transport/open_usb.h"
#include "ufdk/ufdk.h"
#include "ufdk_emu/virtual_drive.h"

namespace ufdk::tooltest {
namespace {

// Equality compares all three fields, so a cut that leaves the same file count but an unsound
// store still counts as a difference.
struct Verdict {
  bool done = false;  // the operation reported success
  bool sound = false;
  size_t files = 0;
  bool operator==(const Verdict&) const = default;
};

// EXPECT_EQ finds this operator when it reports a mismatch, so a failing cut prints words rather
// than raw bytes.
std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  return os << (v.done ? "done" : "failed") << ", " << (v.sound ? "sound" : "not sound") << ", "
            << v.files << " files";
}

struct Operation {
  const char* what;
  std::vector<std::string> verb;  // after "hidden E"; SOURCE stands for the new file
};

struct CutMode {
  const char* what;
  std::vector<std::string> flags;  // after --cut-after-writes N
  emu::WriteCache cache;           // the same, in-process (the seed is n)
};

class PowerCutSweep : public ToolSession {
 protected:
  // Stores doc between x and y, so replacing or deleting it has other entries on both sides. The
  // replacement, new.bin, is 4 sectors against doc's 3.
  void SetUp() override {
    ToolSession::SetUp();
    base_ = create_image("base.img", "tv7122", "16384", {"--hidden", "1024"});
    write_file(path("new.bin"), pattern_bytes(4 * 512, 9));
    ASSERT_TRUE(hidden(base_, {"--yes", "init", "--sectors", "64"}).ok());
    for (const auto& [name, sectors] : {std::pair{"x", 2}, {"doc", 3}, {"y", 1}}) {
      write_file(path(name), pattern_bytes(size_t(sectors) * 512, sectors));
      ASSERT_TRUE(hidden(base_, {"put", path(name).string(), name}).ok());
    }
  }

  ToolRun hidden(const std::filesystem::path& image, std::vector<std::string> verb) {
    std::vector<std::string> args = {"-d", "E=" + image.string(), "hidden", "E"};
    for (auto& word : verb) args.push_back(word == "SOURCE" ? path("new.bin").string() : word);
    return ufdk(args);
  }

  // Both sweeps reuse one file name for every n, hence overwrite_existing: each cut starts from
  // the untouched base image, not from what the last cut left.
  std::filesystem::path fresh_copy(const std::string& name) {
    const auto copy = path(name);
    std::filesystem::copy_file(base_, copy, std::filesystem::copy_options::overwrite_existing);
    return copy;
  }

  Verdict through_the_tool(const Operation& op, const CutMode& mode, uint32_t n) {
    const auto image = fresh_copy("tool.img");
    std::vector<std::string> fault = {"emu", "fault", image.string(), "--cut-after-writes",
                                      std::to_string(n)};
    for (const auto& flag : mode.flags) fault.push_back(flag == "SEED" ? std::to_string(n) : flag);
    EXPECT_TRUE(ufdk(fault).ok());
    Verdict v;
    v.done = hidden(image, op.verb).ok();
    EXPECT_TRUE(ufdk({"emu", "fault", image.string(), "--clear"}).ok());
    const ToolRun check = hidden(image, {"check"});
    v.sound = check.ok();
    v.files = ls_count(image);
    return v;
  }

  // Counts newlines, which relies on ls printing one line per file. A run that prints nothing
  // counts as 0 files.
  size_t ls_count(const std::filesystem::path& image) {
    const std::string out = hidden(image, {"ls"}).out;
    return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  }

  Verdict in_the_library(const Operation& op, const CutMode& mode, uint32_t n) {
    const auto image = fresh_copy("library.img");
    Verdict v;
    {
      std::string error;
      const auto drive = emu::VirtualDrive::open(image, &error);
      EXPECT_TRUE(drive) << error;
      EXPECT_EQ(UFDK_AttachDrive('E', image.c_str()), 1);
      emu::WriteCache cache = mode.cache;
      if (cache.reorder != 0) cache.seed = n;
      drive->cut_power_after_sector_writes(n, cache);
      const std::string source = path("new.bin").string();
      const std::string& name = op.verb.back();
      v.done = op.verb[0] == "put"
                   ? UFDK_WriteDataToHidden(source.c_str(), name.c_str(), 1, 'E', nullptr) == 1
                   : UFDK_DeleteDataInHidden(name.c_str(), 1, 'E', nullptr) == 1;
      drive->clear_faults();
      transport::DeviceHandle handle = transport::OpenUsb('E');
      hiddenstore::DeviceHiddenArea area(handle);
      const auto check = hiddenstore::CheckHiddenStore(area);
      v.sound = check.sound();
      EXPECT_EQ(UFDK_DetachDrive('E'), 1);
    }
    v.files = ls_count(image);
    return v;
  }

  std::filesystem::path base_;
};

TEST_F(PowerCutSweep, TheToolAndTheLibraryGiveTheSameVerdictAtEveryCut) {
  const Operation operations[] = {
      {"write", {"put", "SOURCE", "z"}},
      {"replace", {"put", "SOURCE", "doc"}},
      {"delete", {"--yes", "rm", "doc"}},
  };
  const CutMode modes[] = {
      {"in order", {}, {}},
      {"torn", {"--torn"}, {.torn = true}},
      {"reordered", {"--reorder", "64", "--seed", "SEED"}, {.reorder = 64}},
  };
  for (const auto& mode : modes) {
    for (const auto& op : operations) {
      uint32_t n = 0;
      for (;; ++n) {
        SCOPED_TRACE(std::string(op.what) + ", " + mode.what + ", cut after " + std::to_string(n) +
                     " sector writes");
        const Verdict library = in_the_library(op, mode, n);
        const Verdict tool = through_the_tool(op, mode, n);
        EXPECT_EQ(tool, library);
        EXPECT_TRUE(library.sound);
        // x and y are never touched; doc may go only with a delete.
        EXPECT_GE(library.files, op.verb[0] == "put" ? 3u : 2u);
        if (library.done || n > 200) break;
      }
      EXPECT_GT(n, 1u) << op.what << ": the sweep met no cut that mattered";
    }
  }
}

}  // namespace
}  // namespace ufdk::tooltest
