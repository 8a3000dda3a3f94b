// ufdk format LETTER [--private] [--label TEXT]: the volume's type and label,
// the label kept by a second format, progress, and the refusals.
#include "tool_session.h"

namespace ufdk::tooltest {
namespace {

class FormatVerb : public ToolSession {
 protected:
  ToolRun on(const std::vector<std::string>& verb, const std::string& input = "") {
    std::vector<std::string> args = {"-d", "E=" + image_.string()};
    args.insert(args.end(), verb.begin(), verb.end());
    return ufdk(args, input);
  }
  std::filesystem::path image_;
};

TEST_F(FormatVerb, TypeLabelAndProgress) {
  image_ = create_image("d.img", "tv7122", "1G");
  const ToolRun first = on({"--json", "-y", "format", "E", "--label", "MYDISK"});
  ASSERT_TRUE(first.ok()) << first;
  EXPECT_EQ(first.json().at("type"), "FAT32");
  EXPECT_EQ(first.json().at("label"), "MYDISK");
  EXPECT_EQ(first.json().at("area"), "public");
  // Standard error is a pipe here, not a terminal: no progress bar.
  EXPECT_FALSE(contains(first.err, "format E: [")) << first;
  EXPECT_FALSE(contains(first.err, "%")) << first;

  // Without --label the volume keeps the label it had.
  const ToolRun again = on({"-y", "format", "E"});
  ASSERT_TRUE(again.ok()) << again;
  EXPECT_TRUE(contains(again.out, "E: public area formatted, FAT32")) << again;
  EXPECT_TRUE(contains(again.out, "label 'MYDISK'")) << again;
}

TEST_F(FormatVerb, SmallAreaIsFat16) {
  image_ = create_image("d.img", "tv7101", "64M");
  const ToolRun run = on({"--json", "-y", "format", "E"});
  ASSERT_TRUE(run.ok()) << run;
  EXPECT_EQ(run.json().at("type"), "FAT16");
}

TEST_F(FormatVerb, RefusalsWriteNothing) {
  image_ = create_image("d.img", "tv7122", "64M");
  const std::string before = read_file(image_);
  const ToolRun declined = on({"format", "E"}, "n\n");
  EXPECT_EQ(declined.exit, kCancelled) << declined;
  EXPECT_TRUE(contains(declined.err, "cancelled")) << declined;
  // Labels are refused as mkfs.fat refuses them.
  for (const char* label : {"TWELVE CHARS", "A.B", "NO*STAR", "TAB\tX",
                            "S\xC3\xBC"
                            "D"}) {
    SCOPED_TRACE(label);
    const ToolRun bad = on({"-y", "format", "E", "--label", label});
    EXPECT_EQ(bad.exit, kUsage) << bad;
    EXPECT_TRUE(contains(bad.err, "--label ")) << bad;
  }
  const ToolRun noPrivate = on({"-y", "format", "E", "--private"});
  EXPECT_EQ(noPrivate.exit, 1) << noPrivate;
  EXPECT_TRUE(contains(noPrivate.err, "has no private area")) << noPrivate;
  const ToolRun outOfSight = on({"-y", "format", "E", "--private", "--label", "X"});
  EXPECT_EQ(outOfSight.exit, 1) << outOfSight;
  EXPECT_TRUE(contains(outOfSight.err, "--label needs the private area shown")) << outOfSight;
  EXPECT_EQ(read_file(image_), before);
}

}  // namespace
}  // namespace ufdk::tooltest
