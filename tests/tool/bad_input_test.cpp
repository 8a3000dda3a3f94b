// The tool under bad input: every refusal comes before anything is written,
// names its cause in one line, and leaves the image as it was; huge ranges
// and endless sources never reach an allocation.
#include "tool_session.h"

namespace ufdk::tooltest {
namespace {

// Each test gets its own image with the data LUN formatted and a hidden store that already holds
// one file. The sizes chosen here decide which table rows and ranges below count as out of bounds.
class BadInputTool : public ToolSession {
 protected:
  void SetUp() override {
    ToolSession::SetUp();
    // The hidden area is 1024 sectors, the limit that the range checks below are measured against:
    // 300+701 ends at 1001 and fits, 1000+100 ends at 1100 and does not.
    image_ = create_image("drive.img", "tv7122", "16384", {"--hidden", "1024", "--cdrom", "1024"});
    drive_ = "E=" + image_.string();  // E: the CD-ROM, F: the data LUN
    ASSERT_TRUE(ufdk({"-d", drive_, "--yes", "format", "F"}).ok());
    // The store gets 64 of the 1024 hidden sectors, so a file of 100 sectors cannot fit. A larger
    // store would make the "no room" row succeed.
    ASSERT_TRUE(ufdk({"-d", drive_, "hidden", "F", "--yes", "init", "--sectors", "64"}).ok());
    // With x already stored, the "get" rows fail because of their destination and not because the
    // file is missing.
    write_file(path("small.bin"), "x");
    ASSERT_TRUE(ufdk({"-d", drive_, "hidden", "F", "put", path("small.bin").string(), "x"}).ok());
  }
  std::filesystem::path image_;
  std::string drive_;
};

// All rows share one image, which works only because a refused command leaves it unchanged. The
// checks in the loop are EXPECTs, so one bad row does not hide the others.
TEST_F(BadInputTool, RefusalsNameTheCauseAndLeaveTheImage) {
  // Exactly 100 sectors, used twice: too long when written at sector 1000, and too big for the
  // 64-sector store.
  write_file(path("big.bin"), pattern_bytes(100 * 512, 3));
  write_file(path("empty.bin"), "");
  struct Refusal {
    std::vector<std::string> args;
    const char* says;
    // Rows that give no status expect kFailed.
    int exit = kFailed;
  };
  const std::string missingFolder = path("no-folder/out.bin").string();
  // The range 4294967295+2 would wrap to 1 in 32-bit arithmetic and seem to fit, so the row
  // catches a sum done too narrowly. /dev/zero never ends, so it has to be refused by its file
  // type, not by reading it to find its size.
  const Refusal refusals[] = {
      {{"-d", "E=", "info"}, "--drive E= names no image or device", kUsage},
      {{"-d", drive_, "sectors", "read", "F", "0", "4000000000", path("o").string()},
       "sectors 0+4000000000 lie outside the hidden area of 1024 sectors",
       kUsage},
      {{"-d", drive_, "sectors", "read", "F", "4294967295", "2", path("o").string()},
       "lie outside the hidden area",
       kUsage},
      {{"-d", drive_, "--yes", "sectors", "write", "F", "0", "/dev/zero"},
       "cannot read /dev/zero: not a regular file",
       kUsage},
      {{"-d", drive_, "hidden", "F", "put", "/dev/zero", "z"},
       "cannot read /dev/zero: not a regular file",
       kUsage},
      {{"-d", drive_, "--yes", "cdrom", "E", "write", "/dev/zero"},
       "cannot read /dev/zero: not a regular file",
       kUsage},
      {{"-d", drive_, "--yes", "sectors", "write", "F", "1000", path("big.bin").string()},
       "sectors 1000+100 lie outside the hidden area",
       kUsage},
      {{"-d", drive_, "--yes", "format", "F", "--label", "A*B"},
       "is not a valid volume label",
       kUsage},
      {{"-d", drive_, "--yes", "format", "F", "--label", "\xC3\xA9t\xC3\xA9"},
       "is not a valid volume label",
       kUsage},
      {{"-d", drive_, "--yes", "format", "E"},
       "cannot format the public area of E: it is the CD-ROM"},
      {{"-d", drive_, "serial", "F", "set", std::string(26, '7')},
       "the serial number is too long (at most 24 characters)",
       kUsage},
      {{"-d", drive_, "hidden", "F", "get", "x", missingFolder}, "there is no folder"},
      {{"-d", drive_, "hidden", "F", "get", "x", path("").string()}, "it is a folder"},
      {{"-d", drive_, "hidden", "F", "put", path("big.bin").string()},
       "storing failed: no room in the store (100 sectors needed"},
      {{"-d", drive_, "hidden", "F", "put", path("empty.bin").string()},
       "storing failed: the file is empty"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.says);
    // Read afresh for each row, so a change is blamed on the command that made it.
    const std::string before = read_file(image_);
    const ToolRun run = ufdk(r.args);
    EXPECT_EQ(run.exit, r.exit) << run;
    EXPECT_TRUE(contains(run.err, r.says)) << run;
    // Compared inside EXPECT_TRUE so that a failure does not print two whole images.
    EXPECT_TRUE(read_file(image_) == before) << "the image changed";
  }
  // The refused sector reads named this output file, and must not have created it.
  EXPECT_FALSE(std::filesystem::exists(path("o")));
}

TEST_F(BadInputTool, SectorsStreamLargeRangesBothWays) {
  // 358500 bytes fill 700 sectors and 100 bytes of another, so 701 sectors are written and the
  // last 412 bytes are padding.
  const std::string data = pattern_bytes(700 * 512 + 100, 11);  // over two chunks, padded
  write_file(path("in.bin"), data);
  ASSERT_TRUE(
      ufdk({"-d", drive_, "--yes", "sectors", "write", "F", "300", path("in.bin").string()}).ok());
  const ToolRun read =
      ufdk({"-d", drive_, "sectors", "read", "F", "300", "701", path("out.bin").string()});
  ASSERT_TRUE(read.ok()) << read;
  const std::string back = read_file(path("out.bin"));
  // This must stop the test on failure: with a shorter result, substr below could throw and the
  // size subtraction would wrap.
  ASSERT_EQ(back.size(), 701u * 512);
  EXPECT_EQ(back.substr(0, data.size()), data);
  EXPECT_EQ(back.substr(data.size()), std::string(back.size() - data.size(), '\0'));
}

// Each command is a separate run of the tool, so a fault set by one reaches the next only through
// the image.
TEST_F(BadInputTool, AFaultKeptInTheImageIsShownAndMetByTheNextRun) {
  ASSERT_TRUE(ufdk({"emu", "fault", image_.string(), "--fail", "0xCA", "--nth", "1"}).ok());
  EXPECT_EQ(image_info(image_)["faults"]["fail"], (nlohmann::json{{"opcode", "0xCA"}, {"nth", 1}}));
  EXPECT_FALSE(ufdk({"-d", drive_, "info", "F"}).ok()) << "its identification fails once";
  // With nth 1 the first matching command uses the fault up, and the image then records null, so
  // the same info succeeds on the next line.
  EXPECT_TRUE(image_info(image_)["faults"]["fail"].is_null()) << "spent";
  EXPECT_TRUE(ufdk({"-d", drive_, "info", "F"}).ok());

  // A count of 0 lets no write through, so setting the serial number already fails.
  ASSERT_TRUE(ufdk({"emu", "fault", image_.string(), "--cut-after-writes", "0"}).ok());
  EXPECT_EQ(image_info(image_)["faults"]["cut_after_writes"], 0);
  EXPECT_FALSE(ufdk({"-d", drive_, "serial", "F", "set", "CUT"}).ok());
  ASSERT_TRUE(ufdk({"emu", "fault", image_.string(), "--cut-after-writes", "5", "--torn",
                    "--reorder", "8", "--seed", "3"})
                  .ok());
  // The whole object is compared, so a leftover "fail" would show. The keys torn, reorder and seed
  // appear here but are absent after --clear below, while the other unset faults stay as null.
  EXPECT_EQ(image_info(image_)["faults"], (nlohmann::json{{"cut_after_writes", 5},
                                                          {"fail", nullptr},
                                                          {"torn", true},
                                                          {"reorder", 8},
                                                          {"seed", 3},
                                                          {"wrap_at", nullptr},
                                                          {"bad_sectors", nullptr},
                                                          {"slow_writes_us", nullptr}}));
  ASSERT_TRUE(ufdk({"emu", "fault", image_.string(), "--clear"}).ok());
  EXPECT_EQ(image_info(image_)["faults"], (nlohmann::json{{"cut_after_writes", nullptr},
                                                          {"fail", nullptr},
                                                          {"wrap_at", nullptr},
                                                          {"bad_sectors", nullptr},
                                                          {"slow_writes_us", nullptr}}));
  EXPECT_TRUE(ufdk({"-d", drive_, "serial", "F", "set", "BACK"}).ok());

  // The first element spells out its type because the loop's element type cannot be deduced from
  // nested braces alone. The rows cover options that need a partner (--fail without --nth, --torn
  // without a cut), --clear mixed with a fault, and values just outside their range, such as --nth
  // 0.
  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{"emu", "fault", image_.string()},
        {"emu", "fault", image_.string(), "--fail", "0xCA"},
        {"emu", "fault", image_.string(), "--fail", "0x1FF", "--nth", "1"},
        {"emu", "fault", image_.string(), "--fail", "0xCA", "--nth", "0"},
        {"emu", "fault", image_.string(), "--clear", "--cut-after-writes", "1"},
        {"emu", "fault", image_.string(), "--torn"},
        {"emu", "fault", image_.string(), "--cut-after-writes", "1", "--reorder", "0"},
        {"emu", "fault", image_.string(), "--cut-after-writes", "1", "--reorder", "65537"}})
    EXPECT_EQ(ufdk(wrong).exit, kUsage) << wrong.back();
  EXPECT_TRUE(contains(ufdk({"emu", "fault", "--help"}).out, "0x2A READ/WRITE(10)"));
}

}  // namespace
}  // namespace ufdk::tooltest
