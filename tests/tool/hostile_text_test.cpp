// Text a drive holds reaches the operator's terminal only escaped: stored
// names, serial numbers and volume labels with control characters and bytes
// that are not UTF-8, in plain and JSON output; and such names are refused
// when a file is stored.
#include <fcntl.h>
#include <unistd.h>

#include "tool_session.h"
#include "ufdk/ufdk.h"

namespace ufdk::tooltest {
namespace {

// ESC [2J clears a screen, OSC 0 retitles it; then BEL, C1 CSI (C2 9B), a raw
// C1 byte, DEL and a byte that is never UTF-8.
const std::string kHostile = "\x1b[2J\x1b]0;pwn\x07\xc2\x9b\x9b\x7f\xff!";
const std::string kHostileShown = "\\x1b[2J\\x1b]0;pwn\\x07\\xc2\\x9b\\x9b\\x7f\\xff!";

// The first control character or non-UTF-8 byte a terminal would be sent,
// or npos; newlines and tabs are the tool's own.
size_t raw_control_at(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F || b >= 0x80) return i;
  }
  return std::string::npos;
}

void expect_no_raw_control(const ToolRun& run) {
  EXPECT_EQ(raw_control_at(run.out), std::string::npos) << run;
  EXPECT_EQ(raw_control_at(run.err), std::string::npos) << run;
}

// Replaces every copy of `from` in the image's first `span` bytes with `to`
// (the same length): the configuration sector and its mirror in memory, or a
// label in the boot record and the root directory.
void replace_in_image(const std::filesystem::path& image, const std::string& from,
                      const std::string& to, size_t span) {
  ASSERT_EQ(from.size(), to.size());
  const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string bytes(span, '\0');
  ASSERT_EQ(::pread(fd, bytes.data(), span, 0), static_cast<ssize_t>(span));
  size_t copies = 0;
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
    ASSERT_EQ(::pwrite(fd, to.data(), to.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(to.size()));
    ++copies;
  }
  ::close(fd);
  EXPECT_GT(copies, 0u) << from;
}

class HostileText : public ToolSession {
 protected:
  void SetUp() override {
    ToolSession::SetUp();
    image_ = create_image("hostile.img", "tv7122", "64M", {"--hidden", "4096"});
  }
  ToolRun on_drive(std::vector<std::string> verb) {
    verb.insert(verb.begin(), {"-d", "F=" + image_.string()});
    return ufdk(verb);
  }
  std::filesystem::path image_;
};

TEST_F(HostileText, ADrivesNamesSerialAndLabelAreShownEscaped) {
  ASSERT_TRUE(on_drive({"-y", "format", "F", "--label", "ZQZQLABELQZ"}).ok());
  // The library takes any name; the store is made through it directly.
  write_file(path("src.bin"), "payload");
  ASSERT_EQ(UFDK_AttachDrive('E', image_.c_str()), 1);
  ASSERT_EQ(UFDK_InitHidden(0, 'E'), 1);
  ASSERT_EQ(UFDK_WriteDataToHidden(path("src.bin").c_str(), kHostile.c_str(), 1, 'E', nullptr), 1);
  ASSERT_EQ(UFDK_DetachDrive('E'), 1);
  replace_in_image(image_, "UFDK0000000000000001", kHostile + "12", 0x200000);
  replace_in_image(image_, "ZQZQLABELQZ", "\x1b[31mRED\x07  ", 16 << 20);

  const ToolRun ls = on_drive({"hidden", "F", "ls"});
  ASSERT_TRUE(ls.ok()) << ls;
  EXPECT_EQ(ls.out, kHostileShown + "\t1 sectors\n");
  const ToolRun info = on_drive({"info", "F"});
  ASSERT_TRUE(info.ok()) << info;
  EXPECT_TRUE(contains(info.out, "serial         " + kHostileShown + "12\n")) << info;
  EXPECT_TRUE(contains(info.out, "label '\\x1b[31mRED\\x07'")) << info;
  const std::vector<std::vector<std::string>> verbs = {
      {"hidden", "F", "ls"},
      {"hidden", "F", "stat", kHostile},
      {"hidden", "F", "get", kHostile, path("out.bin").string()},
      {"hidden", "F", "get", kHostile + "absent", path("none.bin").string()},
      {"info", "F"},
      {"serial", "F"},
      {"scan"},
      {"hidden", "F", "check"},
  };
  for (const auto& verb : verbs) {
    for (const bool json : {false, true}) {
      SCOPED_TRACE(verb[verb.size() > 2 ? 2 : 0] + (json ? " --json" : ""));
      std::vector<std::string> args = verb;
      if (json) args.insert(args.begin(), "--json");
      const ToolRun run = on_drive(args);
      expect_no_raw_control(run);
      if (json && run.ok()) {
        EXPECT_NO_THROW(run.json()) << run;
      }
    }
  }
  EXPECT_EQ(read_file(path("out.bin")), "payload");
}

TEST_F(HostileText, NamesThatWouldBeShownEscapedAreRefusedAtPut) {
  ASSERT_TRUE(on_drive({"-y", "hidden", "F", "init"}).ok());
  write_file(path("src.bin"), "payload");
  write_file(path("tab\tname"), "payload");
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{path("src.bin").string(), "\x1b[2Jwiped"}, "holds a control character"},
      {{path("src.bin").string(), "del\x7f"}, "holds a control character"},
      {{path("src.bin").string(), "c1\xc2\x9b"}, "holds a control character"},
      {{path("src.bin").string(), "latin\xe9"}, "holds bytes that are not UTF-8 text"},
      {{path("tab\tname").string()}, "holds a control character"},  // the file's own name
  };
  for (const auto& [put, says] : cases) {
    SCOPED_TRACE(says);
    std::vector<std::string> args = {"hidden", "F", "put"};
    args.insert(args.end(), put.begin(), put.end());
    const ToolRun run = on_drive(args);
    expect_one_line_failure(run, says, kUsage);
    expect_no_raw_control(run);
  }
  EXPECT_EQ(on_drive({"hidden", "F", "ls"}).out, "(no stored files)\n");
  const ToolRun accented =
      on_drive({"hidden", "F", "put", path("src.bin").string(), "caf\xc3\xa9"});
  ASSERT_TRUE(accented.ok()) << accented;
  EXPECT_EQ(on_drive({"hidden", "F", "ls"}).out, "caf\xc3\xa9\t1 sectors\n");
}

}  // namespace
}  // namespace ufdk::tooltest
