// ufdk emu create and emu info: the families, the size forms, the refusals,
// and the file offsets that emu info --json promises.
#include <sys/stat.h>

#include <algorithm>

#include "tool_session.h"

namespace ufdk::tooltest {
namespace {

using EmuTest = ToolSession;

struct CreateCase {
  const char* family;
  const char* size;
  uint64_t sectors;
  const char* fwVersion;  // the family's default identification word
};

TEST_F(EmuTest, CreatesEveryFamilyInEverySizeForm) {
  const CreateCase cases[] = {
      {"tv7140aa", "64M", 131072, "0x16030801"}, {"tv7140ab", "32768", 32768, "0x16031109"},
      {"tv7122", "16384s", 16384, "0x28060300"}, {"tv7126", "65536K", 131072, "0x28070200"},
      {"tv7101", "1G", 2097152, "0x05020000"},   {"tv7122", "2g", 4194304, "0x28060300"},
      {"tv7122", "010M", 20480, "0x28060300"},  // decimal, not octal
      {"tv7126", "0x8000", 32768, "0x28070200"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + c.size);
    const auto image = path("drive" + std::to_string(n++) + ".img");
    const ToolRun run =
        ufdk({"emu", "create", image.string(), "--family", c.family, "--size", c.size});
    ASSERT_TRUE(run.ok()) << run;
    EXPECT_NE(run.out.find(std::to_string(c.sectors) + " sectors"), std::string::npos) << run;

    const auto info = image_info(image);
    EXPECT_EQ(info.at("family"), c.family);
    EXPECT_EQ(info.at("fw_version"), c.fwVersion);
    EXPECT_EQ(info.at("total_sectors"), c.sectors);
    // One data LUN after the hidden area: the factory layout.
    ASSERT_EQ(info.at("luns").size(), 1u);
    EXPECT_EQ(info["luns"][0].at("private_sectors"), 0);
    EXPECT_GT(info["luns"][0].at("public_sectors"), 0);

    // Sparse: a gigabyte of flash costs next to nothing on disk.
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 8u << 20);
  }
}

TEST_F(EmuTest, RefusesBadRequestsWithOneLineAndNoImage) {
  struct Refusal {
    std::vector<std::string> options;
    const char* says;
  };
  const Refusal refusals[] = {
      {{"--family", "tv9999", "--size", "64M"}, "unknown family 'tv9999'"},
      {{"--family", "tv7122", "--size", "64X"}, "unknown size suffix"},
      {{"--family", "tv7122", "--size", "0"}, "size out of range"},
      {{"--family", "tv7122", "--size", "abc"}, "not a size"},
      {{"--family", "tv7122", "--size", "-5"}, "not a size"},
      {{"--family", "tv7122", "--size", " 64M"}, "not a size"},
      {{"--family", "tv7122", "--size", "3000G"}, "size out of range"},
      // 2^34 + 1 gigabytes would wrap to one gigabyte in 64 bits.
      {{"--family", "tv7122", "--size", "17179869185G"}, "size out of range"},
      {{"--family", "tv7122", "--size", "36028797018963969"}, "size out of range"},
      {{"--family", "tv7101", "--size", "64M", "--cdrom", "2048"}, "no CD-ROM LUN"},
      {{"--family", "tv7122", "--size", "64M", "--fw", "28xx"}, "not a valid firmware word"},
      {{"--family", "tv7122", "--size", "64M", "--vid", "12345"}, "not a valid vendor ID"},
      {{"--family", "tv7122", "--size", "64M", "--pid", "-1"}, "not a valid product ID"},
      {{"--family", "tv7122", "--size", "64M", "--page-sectors", "3"}, "power of two"},
      {{"--family", "tv7122", "--size", "64M", "--pages-per-block", "8192"}, "power of two"},
      // The TV7122 keeps its main sector as sector 1 of a page.
      {{"--family", "tv7122", "--size", "64M", "--usb1", "--page-sectors", "1"}, "cannot hold"},
  };
  int n = 0;
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.says);
    const auto image = path("refused" + std::to_string(n++) + ".img");
    std::vector<std::string> args = {"emu", "create", image.string()};
    args.insert(args.end(), r.options.begin(), r.options.end());
    const ToolRun run = ufdk(args);
    // A bad argument is a usage error; what the emulator refuses is a failure.
    const bool emulatorRefuses = contains(r.says, "CD-ROM") || contains(r.says, "power of two") ||
                                 contains(r.says, "cannot hold");
    EXPECT_EQ(run.exit, emulatorRefuses ? kFailed : kUsage) << run;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("ufdk: ", 0), 0u) << run;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run;
    EXPECT_NE(run.err.find(r.says), std::string::npos) << run;
    EXPECT_FALSE(std::filesystem::exists(image));
  }
}

TEST_F(EmuTest, LeavesAnExistingImageAlone) {
  const auto image = create_image("kept.img", "tv7126", "16M", {"--serial", "KEPT0001"});
  const std::string before = read_file(image);
  const ToolRun run = ufdk({"emu", "create", image.string(), "--family", "tv7122", "--size", "1G"});
  EXPECT_EQ(run.exit, 1) << run;
  EXPECT_EQ(run.err.rfind("ufdk: cannot create ", 0), 0u) << run;
  EXPECT_EQ(read_file(image), before);
}

TEST_F(EmuTest, InfoShowsTheFactoryLayoutWithTheCdromBehindTheDataLun) {
  const auto image = create_image("cd.img", "tv7122", "64M",
                                  {"--hidden", "4096", "--cdrom", "8192", "--fw", "28060301"});
  const auto info = image_info(image);
  EXPECT_EQ(info.at("family"), "tv7122");
  EXPECT_EQ(info.at("fw_version"), "0x28060301");
  EXPECT_EQ(info.at("total_sectors"), 131072);
  for (const char* key : {"data_offset", "ublock_offset", "memory_offset"})
    EXPECT_TRUE(info.at(key).is_number_unsigned()) << key;
  const auto& luns = info.at("luns");
  ASSERT_EQ(luns.size(), 2u);
  const auto& cdrom = luns[0];
  const auto& data = luns[1];
  EXPECT_EQ(cdrom.at("index"), 0);
  EXPECT_EQ(cdrom.at("cdrom"), true);
  EXPECT_EQ(data.at("index"), 1);
  EXPECT_EQ(data.at("cdrom"), false);
  EXPECT_TRUE(cdrom.at("flags").is_number_unsigned());
  EXPECT_TRUE(data.at("flags").is_number_unsigned());
  EXPECT_EQ(data.at("start"), 4096);
  EXPECT_EQ(data.at("public_sectors"), 131072 - 4096 - 8192);
  EXPECT_EQ(data.at("private_sectors"), 0);
  EXPECT_EQ(cdrom.at("start"), 131072 - 8192);
  EXPECT_EQ(cdrom.at("public_sectors"), 8192);

  const ToolRun text = ufdk({"emu", "info", image.string()});
  ASSERT_TRUE(text.ok()) << text;
  EXPECT_NE(text.out.find("CD-ROM, start 122880, public 8192"), std::string::npos) << text;

  const ToolRun missing = ufdk({"emu", "info", path("none.img").string(), "--json"});
  EXPECT_EQ(missing.exit, kUsage) << missing;
  EXPECT_EQ(missing.json().at("error").at("name"), "UFDK_TOOL_USAGE") << missing;
}

// The offsets hold what they claim: a hidden-area sector written through the
// library lies at data_offset + 512 * sector; the serial number lies in the
// configuration block (which `serial set` rewrites) and in controller memory
// (which keeps the served one until the next reload).
TEST_F(EmuTest, OffsetsPointAtFlashConfigurationBlockAndMemory) {
  const auto image = create_image("offsets.img", "tv7126", "32M", {"--serial", "FIRSTSERIAL01"});
  const auto info = image_info(image);
  const uint64_t dataOffset = info.at("data_offset");
  const uint64_t ublockOffset = info.at("ublock_offset");
  const uint64_t memoryOffset = info.at("memory_offset");
  EXPECT_EQ(dataOffset % (1u << 20), 0u);

  const std::string sector = pattern_bytes(512, 7);
  write_file(path("sector.bin"), sector);
  const ToolRun write =
      ufdk({"-d", "F=" + image.string(), "--yes", "sectors", "write", "F", "5", "sector.bin"});
  ASSERT_TRUE(write.ok()) << write;
  const std::string bytes = read_file(image);
  ASSERT_GE(bytes.size(), dataOffset + 6 * 512);
  EXPECT_EQ(bytes.substr(dataOffset + 5 * 512, 512), sector);
  EXPECT_EQ(bytes.find(sector), dataOffset + 5 * 512);

  const size_t inBlock = bytes.find("FIRSTSERIAL01", ublockOffset);
  ASSERT_NE(inBlock, std::string::npos);
  EXPECT_LT(inBlock, ublockOffset + 8 * 512) << "past the configuration sectors";
  const size_t inMemory = bytes.find("FIRSTSERIAL01", memoryOffset);
  ASSERT_NE(inMemory, std::string::npos);
  EXPECT_LT(inMemory, memoryOffset + 65536) << "past the controller memory";

  const ToolRun set = ufdk({"-d", "F=" + image.string(), "serial", "F", "set", "SECONDSERIAL2"});
  ASSERT_TRUE(set.ok()) << set;
  const std::string after = read_file(image);
  EXPECT_EQ(after.substr(inBlock, 13), "SECONDSERIAL2");
  EXPECT_EQ(after.substr(inMemory, 13), "FIRSTSERIAL01");
}

// A raw flash of another geometry serves the configuration block: every
// serial number the tool stores goes through it.
TEST_F(EmuTest, CreatesARawFlashOfTheGeometryAsked) {
  const auto image = path("usb1.img");
  ASSERT_TRUE(ufdk({"emu", "create", image.string(), "--family", "tv7140ab", "--size", "64M",
                    "--usb1", "--page-sectors", "2", "--pages-per-block", "4"})
                  .ok());
  for (const char* serial : {"SERIALONE", "SERIALTWO", "SERIALTHREE", "SERIALFOUR", "SERIALFIVE"}) {
    const ToolRun set = ufdk({"-d", "F=" + image.string(), "serial", "F", "set", serial});
    ASSERT_TRUE(set.ok()) << set;
  }
  // Five writes into blocks of 4 pages: the last one lies in the raw flash.
  const std::string bytes = read_file(image);
  const size_t at = bytes.find("SERIALFIVE");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(at, image_info(image).at("data_offset").get<uint64_t>());
}

}  // namespace
}  // namespace ufdk::tooltest
