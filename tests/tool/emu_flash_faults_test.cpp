// ufdk emu fault --wrap-at, --bad-sectors and --slow-writes: kept in the
// image, shown by emu info, met by the next process, and set apart from the
// command faults.
#include <fstream>

#include "tool_session.h"

namespace ufdk::tooltest {
namespace {

using EmuFlashFaults = ToolSession;

TEST_F(EmuFlashFaults, AreShownKeptBesideTheCommandFaultsAndCleared) {
  const auto image = create_image("fake.img", "tv7122", "32768");
  ASSERT_TRUE(ufdk({"emu", "fault", image.string(), "--fail", "0xCA", "--nth", "7"}).ok());
  const ToolRun wrap = ufdk({"emu", "fault", image.string(), "--wrap-at", "16384"});
  ASSERT_TRUE(wrap.ok()) << wrap;
  EXPECT_TRUE(contains(wrap.out, "flash wraps at sector 16384")) << wrap;
  ASSERT_TRUE(
      ufdk({"emu", "fault", image.string(), "--wrap-at", "16384", "--bad-sectors", "100-131"})
          .ok());

  const auto faults = image_info(image)["faults"];
  EXPECT_EQ(faults["wrap_at"], 16384);
  EXPECT_EQ(faults["bad_sectors"], (nlohmann::json{{"first", 100}, {"last", 131}}));
  EXPECT_EQ(faults["fail"]["nth"], 7) << "the failing command stays";
  const ToolRun text = ufdk({"emu", "info", image.string()});
  EXPECT_TRUE(contains(text.out, "flash wraps at sector 16384")) << text;
  EXPECT_TRUE(contains(text.out, "bad sectors 100-131 (reads fail, writes lost)")) << text;

  ASSERT_TRUE(ufdk({"emu", "fault", image.string(), "--cut-after-writes", "9"}).ok());
  EXPECT_EQ(image_info(image)["faults"]["wrap_at"], 16384) << "a power cut keeps the wrap";
  EXPECT_TRUE(image_info(image)["faults"]["fail"].is_null()) << "and replaces the command fault";

  ASSERT_TRUE(ufdk({"emu", "fault", image.string(), "--bad-sectors", "5"}).ok());
  EXPECT_TRUE(image_info(image)["faults"]["wrap_at"].is_null())
      << "the flash faults are replaced together";
  EXPECT_EQ(image_info(image)["faults"]["bad_sectors"],
            (nlohmann::json{{"first", 5}, {"last", 5}}));

  ASSERT_TRUE(ufdk({"emu", "fault", image.string(), "--clear"}).ok());
  EXPECT_TRUE(image_info(image)["faults"]["bad_sectors"].is_null());
  EXPECT_TRUE(image_info(image)["faults"]["cut_after_writes"].is_null());
}

// A drive that loses writes to bad sectors and aliases past its wrap, met by
// another process through the library's hidden-area sectors.
TEST_F(EmuFlashFaults, AreMetByTheNextProcess) {
  const auto image = create_image("bad.img", "tv7122", "32768", {"--hidden", "2048"});
  const std::string drive = "H=" + image.string();
  const auto data = path("data.bin");
  {
    std::ofstream f(data, std::ios::binary);
    f << std::string(512, 'A') << std::string(512, 'B');
  }
  ASSERT_TRUE(ufdk({"emu", "fault", image.string(), "--bad-sectors", "11"}).ok());
  ASSERT_TRUE(ufdk({"-d", drive, "--yes", "sectors", "write", "H", "10", data.string()}).ok());
  EXPECT_TRUE(ufdk({"-d", drive, "sectors", "read", "H", "10", "1", path("10.bin").string()}).ok());
  EXPECT_FALSE(
      ufdk({"-d", drive, "sectors", "read", "H", "11", "1", path("11.bin").string()}).ok());
}

// A slow drive stays through calls that name other faults, and goes with 0
// or --clear; a header written before it (zeros there) has none.
TEST_F(EmuFlashFaults, ASlowDriveIsKeptUntilNamedAgain) {
  const auto image = create_image("slow.img", "tv7122", "32768", {"--hidden", "2048"});
  EXPECT_TRUE(image_info(image)["faults"]["slow_writes_us"].is_null());
  const ToolRun slow = ufdk({"emu", "fault", image.string(), "--slow-writes", "2500"});
  ASSERT_TRUE(slow.ok()) << slow;
  EXPECT_TRUE(contains(slow.out, "each data write takes 2500 microseconds more")) << slow;
  for (const std::vector<std::string>& other :
       {std::vector<std::string>{"--wrap-at", "16384"}, {"--cut-after-writes", "900"}}) {
    std::vector<std::string> args = {"emu", "fault", image.string()};
    args.insert(args.end(), other.begin(), other.end());
    ASSERT_TRUE(ufdk(args).ok());
    EXPECT_EQ(image_info(image)["faults"]["slow_writes_us"], 2500) << other[0];
  }
  // Another process writes through the slow drive, and the count it moves stays kept.
  write_file(path("one.bin"), std::string(512, 'x'));
  ASSERT_TRUE(ufdk({"-d", "H=" + image.string(), "-y", "sectors", "write", "H", "3",
                    path("one.bin").string()})
                  .ok());
  const auto after = image_info(image)["faults"];
  EXPECT_EQ(after["slow_writes_us"], 2500);
  EXPECT_EQ(after["wrap_at"], 16384);
  ASSERT_TRUE(ufdk({"emu", "fault", image.string(), "--slow-writes", "0"}).ok());
  EXPECT_TRUE(image_info(image)["faults"]["slow_writes_us"].is_null());
  EXPECT_EQ(image_info(image)["faults"]["wrap_at"], 16384) << "the other faults stay";
  ASSERT_TRUE(ufdk({"emu", "fault", image.string(), "--slow-writes", "7"}).ok());
  ASSERT_TRUE(ufdk({"emu", "fault", image.string(), "--clear"}).ok());
  EXPECT_TRUE(image_info(image)["faults"]["slow_writes_us"].is_null());
}

TEST_F(EmuFlashFaults, RefuseWhatTheFlashCannotHold) {
  const auto image = create_image("small.img", "tv7126", "8192");
  for (const std::vector<std::string>& wrong : {
           std::vector<std::string>{"--wrap-at", "0"},
           {"--wrap-at", "8192"},
           {"--bad-sectors", "9-3"},
           {"--bad-sectors", "8000-8192"},
           {"--bad-sectors", "x-3"},
           {"--bad-sectors", "-3"},
           {"--bad-sectors", "3-"},
           {"--clear", "--wrap-at", "5"},
           {"--slow-writes", "10000001"},
           {"--slow-writes", "-1"},
           {"--clear", "--slow-writes", "5"},
       }) {
    std::vector<std::string> args = {"emu", "fault", image.string()};
    args.insert(args.end(), wrong.begin(), wrong.end());
    const ToolRun run = ufdk(args);
    EXPECT_EQ(run.exit, kUsage) << wrong.back() << run;
  }
  EXPECT_TRUE(image_info(image)["faults"]["wrap_at"].is_null()) << "nothing was kept";
  EXPECT_TRUE(image_info(image)["faults"]["slow_writes_us"].is_null());
}

}  // namespace
}  // namespace ufdk::tooltest
