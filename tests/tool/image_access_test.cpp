// Images that cannot be used as they are: one whose length does not match its
// header is refused with the reason, one the user may only read opens for
// reading and refuses writes as read-only.
#include <sys/stat.h>
#include <unistd.h>

#include "support/trace_capture.h"
#include "tool_session.h"
#include "ufdk/ufdk.h"

namespace ufdk::tooltest {
namespace {

// Runs the tool on a spoiled copy of an image, or on one whose file mode was lowered, and checks
// the message, the status and that the file stays as it was. The length test also calls the
// library in its own process at letter E, while the tool runs attach at F. Both tests depend on
// order: the whole image is kept aside for the last attach, and the note is stored before writing
// is taken away. The helper gives an empty string unless the library returns 1, so empty stands
// for no recorded problem.
std::string access_problem(char letter) {
  char text[512] = {};
  return UFDK_GetDriveAccessProblem(letter, text, sizeof text) == 1 ? text : "";
}

class ImageAccess : public ToolSession {
 protected:
  void SetUp() override {
    ToolSession::SetUp();
    image_ = create_image("drive.img", "tv7122", "32M", {"--hidden", "4096"});
  }
  ToolRun on(const std::filesystem::path& image, std::vector<std::string> verb) {
    verb.insert(verb.begin(), {"-d", "F=" + image.string()});
    return ufdk(verb);
  }
  std::filesystem::path image_;
};

TEST_F(ImageAccess, AnImageWhoseLengthDoesNotMatchItsHeaderIsRefusedWithTheReason) {
  const uint64_t whole = std::filesystem::file_size(image_);
  write_file(path("note.txt"), "note");
  // One byte short and one byte long pin an exact match: a check for a minimum length, or one
  // rounded to sectors, would let one of them through.
  for (const uint64_t length : {whole / 2, whole - 1, whole + 1}) {
    SCOPED_TRACE(length);
    const auto cut = path("cut.img");
    // Every pass starts from the whole image again; without overwrite_existing the second copy
    // would throw, as cut.img is already there.
    std::filesystem::copy_file(image_, cut, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(cut, length);
    const std::string says =
        "bytes long where its header's geometry needs " + std::to_string(whole);
    // One reading verb and two writing ones, all stopped at the attach with the same status.
    for (const std::vector<std::string>& verb :
         {std::vector<std::string>{"info", "F"},
          {"-y", "hidden", "F", "init"},
          {"hidden", "F", "put", path("note.txt").string()}}) {
      const ToolRun run = on(cut, verb);
      expect_one_line_failure(run, "cannot attach " + cut.string() + " at F:", kNoDrive);
      EXPECT_TRUE(contains(run.err, says)) << run;
    }
    EXPECT_EQ(std::filesystem::file_size(cut), length) << "the file grew back";

    // Declared before the attach and inside the loop, so the lines it holds belong to this length.
    testing::TraceCapture trace;
    EXPECT_EQ(UFDK_AttachDrive('E', cut.c_str()), 0);
    EXPECT_TRUE(contains(access_problem('E'), says)) << access_problem('E');
    const auto lines = trace.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind("UFDK_AttachDrive: not a whole virtual drive image", 0) == 0;
    }));
  }
  // A whole image attaches again, and the letter's problem is gone with it.
  ASSERT_EQ(UFDK_AttachDrive('E', image_.c_str()), 1);
  EXPECT_EQ(access_problem('E'), "");
  EXPECT_EQ(UFDK_DetachDrive('E'), 1);
}

// Root reads and writes whatever the mode says, so the tool runs as nobody.
TEST_F(ImageAccess, AReadOnlyImageOpensForReadingAndRefusesWritesAsReadOnly) {
  write_file(path("note.txt"), "a stored note");
  ASSERT_TRUE(on(image_, {"-y", "hidden", "F", "init"}).ok());
  ASSERT_TRUE(on(image_, {"hidden", "F", "put", path("note.txt").string()}).ok());
  if (::geteuid() == 0) {
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to drop root";
    run_through({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  // The dropped user does not own this directory, yet the get below has to create copy.txt in it.
  std::filesystem::permissions(path(""), std::filesystem::perms::all);
  ASSERT_EQ(::chmod(image_.c_str(), 0444), 0);
  // Read after init and put, so the comparison at the end covers only the refused writes.
  const std::string before = read_file(image_);

  const ToolRun info = on(image_, {"info", "F"});
  EXPECT_TRUE(info.ok()) << info;
  const ToolRun ls = on(image_, {"hidden", "F", "ls"});
  EXPECT_TRUE(ls.ok()) << ls;
  EXPECT_EQ(ls.out, "note.txt\t1 sectors\n");
  const ToolRun get = on(image_, {"hidden", "F", "get", "note.txt", path("copy.txt").string()});
  EXPECT_TRUE(get.ok()) << get;
  EXPECT_EQ(read_file(path("copy.txt")), "a stored note");

  for (const std::vector<std::string>& verb :
       {std::vector<std::string>{"hidden", "F", "put", path("note.txt").string(), "second"},
        {"-y", "hidden", "F", "rm", "note.txt"},
        {"serial", "F", "set", "SN1"},
        {"-y", "format", "F"}}) {
    SCOPED_TRACE(verb[verb.size() > 2 ? 2 : 0]);
    const ToolRun run = on(image_, verb);
    EXPECT_NE(run.exit, kDone) << run;
    EXPECT_TRUE(contains(run.err, "F: is read-only: opened for reading only: " + image_.string() +
                                      ": Permission denied"))
        << run;
  }
  EXPECT_EQ(read_file(image_), before) << "a read-only image changed";

  // With no read permission either, there is no read-only opening to fall back to, and the failure
  // becomes one of finding no drive.
  ASSERT_EQ(::chmod(image_.c_str(), 0), 0);
  const ToolRun closed = on(image_, {"info", "F"});
  expect_one_line_failure(closed, "cannot open image: " + image_.string() + ": Permission denied",
                          kNoDrive);
}

}  // namespace
}  // namespace ufdk::tooltest
