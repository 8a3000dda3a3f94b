// ufdk partition, cdrom and removable: a division asked for, refused or
// declined, as emu info, scan and the image file then show it.
#include <algorithm>

#include "tool_session.h"

namespace ufdk::tooltest {
namespace {

// Divides a virtual drive through the tool, then compares what the tool reports with what the
// image itself records. Every step is a separate tool run, so a division, a password or a login
// carries over to the next step only through the image file. Sizes and starts are in sectors of
// 512 bytes, which makes a 64M drive 131072 sectors. Once a drive has two LUNs, the first answers
// at F and the second at G, so the letter in a command matters.
class PartitionsTest : public ToolSession {
 protected:
  ToolRun on(const std::vector<std::string>& verb, const std::string& input = "") {
    std::vector<std::string> args = {"-d", "F=" + image_.string()};
    args.insert(args.end(), verb.begin(), verb.end());
    return ufdk(args, input);
  }
  // Set by each test before its first on(), which builds the -d argument from it.
  std::filesystem::path image_;
};

TEST_F(PartitionsTest, DivisionWithCdromShowsEverywhere) {
  image_ = create_image("d.img", "tv7122", "64M");
  const auto before = image_info(image_);
  const auto shown = on({"--json", "partition", "F", "show"}).json();
  // 64M is 131072 sectors; the 2048 hidden ones come off, leaving 129024 public.
  EXPECT_EQ(shown.at("public_sectors"), 131072 - 2048);
  EXPECT_EQ(shown.at("cdrom_sectors"), 0);
  EXPECT_EQ(shown.at("hidden_sectors"), 2048);

  // Holds no yes option, so the same words can first be declined at the prompt and later be
  // forced.
  const std::vector<std::string> set = {"partition", "F",       "set", "--hidden",
                                        "4096",      "--cdrom", "8192"};
  const ToolRun declined = on(set, "n\n");
  EXPECT_EQ(declined.exit, kCancelled) << declined;
  EXPECT_TRUE(contains(declined.err, "[y/N] ufdk: cancelled")) << declined;
  EXPECT_EQ(image_info(image_), before);

  // Far more than the drive's 131072 sectors: -y skips the question, not the size check.
  expect_one_line_failure(on({"-y", "partition", "F", "set", "--hidden", "999999999"}),
                          "the drive was not divided");
  EXPECT_EQ(image_info(image_), before);

  std::vector<std::string> forced = set;
  forced.push_back("--yes");
  const ToolRun divided = on(forced);
  ASSERT_TRUE(divided.ok()) << divided;
  const auto luns = image_info(image_).at("luns");
  ASSERT_EQ(luns.size(), 2u);
  EXPECT_EQ(luns[0].at("cdrom"), true);
  // The CD-ROM is listed first but lies last: it starts at 131072 - 8192 = 122880. The data LUN
  // runs from 4096 for 118784 sectors and ends exactly there.
  EXPECT_EQ(luns[0].at("start"), 131072 - 8192);
  EXPECT_EQ(luns[0].at("public_sectors"), 8192);
  EXPECT_EQ(luns[1].at("start"), 4096);
  EXPECT_EQ(luns[1].at("public_sectors"), 131072 - 4096 - 8192);

  const auto scan = on({"scan", "--json"}).json();
  ASSERT_EQ(scan.size(), 2u);
  // The CD-ROM takes the letter given with -d and the data LUN moves on to G, which is why the
  // calls below ask G.
  EXPECT_EQ(scan[0].at("letter"), "F");
  EXPECT_EQ(scan[0].at("kind_name"), "CD-ROM");
  EXPECT_EQ(scan[1].at("letter"), "G");
  EXPECT_EQ(scan[1].at("kind_name"), "removable");
  EXPECT_EQ(on({"--json", "info", "G"}).json().at("hidden_sectors"), 4096);
  const auto again = on({"--json", "partition", "G", "show"}).json();
  EXPECT_EQ(again.at("public_sectors"), 131072 - 4096 - 8192);
  EXPECT_EQ(again.at("cdrom_sectors"), 8192);
}

TEST_F(PartitionsTest, CdromImageLandsInTheCdromArea) {
  image_ = create_image("d.img", "tv7126", "32M", {"--cdrom", "4096"});
  const auto info = image_info(image_);
  // Byte position of the CD-ROM area in the image file: the start is counted in sectors from
  // data_offset, not from the file's beginning.
  const uint64_t cdromAt =
      uint64_t{info.at("data_offset")} + uint64_t{info.at("luns")[0].at("start")} * 512;
  // 512100 bytes, so the last sector is filled for only 100 bytes and a write that drops the
  // partial sector fails the comparison.
  const std::string iso = pattern_bytes(1000 * 512 + 100, 9);
  write_file(path("cd.iso"), iso);

  EXPECT_EQ(on({"cdrom", "F", "write", path("cd.iso").string()}, "n\n").exit, kCancelled);
  EXPECT_NE(read_file(image_).substr(cdromAt, iso.size()), iso);

  // One sector more than the 4096 of the CD-ROM area.
  write_file(path("big.iso"), std::string(4097 * 512, 'b'));
  expect_one_line_failure(on({"-y", "cdrom", "F", "write", path("big.iso").string()}),
                          "the image was not written");

  const ToolRun written = on({"-y", "cdrom", "F", "write", path("cd.iso").string()});
  ASSERT_TRUE(written.ok()) << written;
  // Compared inside EXPECT_TRUE, so a mismatch prints the short message instead of half a megabyte
  // of bytes.
  EXPECT_TRUE(read_file(image_).substr(cdromAt, iso.size()) == iso) << "not at the CD-ROM area";
  EXPECT_EQ(on({"--json", "cdrom", "F", "size"}).json().at("cdrom_sectors"), 4096);
}

TEST_F(PartitionsTest, RemovableLunsWithAPrivatePart) {
  image_ = create_image("d.img", "tv7126", "64M");
  const std::string secret = "Lun0pass";
  // The first line is the password and the second the hint, as the hint and login below confirm.
  write_file(path("secrets.txt"), secret + "\nlun zero\n");
  const ToolRun set = on({"-y", "removable", "F", "set", "--lun0", "40000", "--lun0-private",
                          "10000", "--secrets-file", path("secrets.txt").string()});
  ASSERT_TRUE(set.ok()) << set;
  const auto luns = image_info(image_).at("luns");
  ASSERT_EQ(luns.size(), 2u);
  EXPECT_EQ(luns[0].at("start"), 2048);
  // --lun0 counts the private part too: 40000 - 10000 leaves 30000 public, and the next LUN starts
  // after all 40000, at 42048.
  EXPECT_EQ(luns[0].at("public_sectors"), 30000);
  EXPECT_EQ(luns[0].at("private_sectors"), 10000);
  EXPECT_EQ(luns[1].at("start"), 2048 + 40000);
  EXPECT_EQ(luns[1].at("public_sectors"), 131072 - 2048 - 40000);
  EXPECT_EQ(luns[1].at("private_sectors"), 0);

  EXPECT_EQ(on({"password", "F", "hint"}).out, "lun zero\n");
  ASSERT_TRUE(on({"login", "F"}, secret + "\n").ok());
  EXPECT_EQ(on({"status", "F"}).out, "F: private area shown, password set\n");
  // The login on F leaves the other LUN alone: its public area stays shown and it has no password.
  EXPECT_EQ(on({"status", "G"}).out, "G: public area shown, no password\n");
  EXPECT_FALSE(contains(transcript(), secret)) << transcript();
}

// The README's sequence, as written there, on every family that keeps a
// CD-ROM: a password set before a new division stays with the new private
// part, and nothing opens it without the password.
TEST_F(PartitionsTest, TheReadmeSequenceKeepsTheOwnersPassword) {
  struct Drive {
    const char* family;
    bool cipher;
  };
  write_file(path("disc.iso"), std::string(64 * 2048, 'c'));
  write_file(path("lun-secrets.txt"), "work-pass\nwork hint\n");
  for (const Drive drive : {Drive{"tv7122", false}, Drive{"tv7122", true}, Drive{"tv7126", false},
                            Drive{"tv7140ab", false}}) {
    SCOPED_TRACE(std::string(drive.family) + (drive.cipher ? " with the cipher engine" : ""));
    // tv7122 comes twice in the list, so the suffix keeps its two images apart.
    const std::string name = std::string(drive.family) + (drive.cipher ? "-cipher" : "") + ".img";
    std::vector<std::string> extra = {"--cdrom", "8192"};
    if (drive.cipher) extra.push_back("--cipher");
    image_ = create_image(name, drive.family, "512M", extra);
    ASSERT_TRUE(on({"scan"}).ok());
    // The empty first line answers for the old password, as none is set yet; the second line is
    // the new one.
    ASSERT_TRUE(on({"password", "G", "change", "--hint", "first pet"}, "\nowner-pass\n").ok());
    ASSERT_TRUE(on({"login", "G"}, "owner-pass\n").ok());
    ASSERT_TRUE(on({"status", "G"}).ok());
    // The enciphered private part is formatted under the key the login
    // loaded; elsewhere the public area is shown again first.
    if (!drive.cipher) {
      ASSERT_TRUE(on({"logout", "G"}).ok());
    }
    // Asked through the CD-ROM's letter, though the password that must survive belongs to the LUN
    // at G.
    const ToolRun sized =
        on({"partition", "F", "set", "--hidden", "4096", "--cdrom", "65536"}, "y\n");
    ASSERT_TRUE(sized.ok()) << sized;
    EXPECT_EQ(on({"password", "G", "hint"}).out, "first pet\n");
    // An empty password must fail here: success would mean the division had left the new private
    // part without the owner's password.
    EXPECT_EQ(on({"login", "G"}, "\n").exit, kRefused);
    ASSERT_TRUE(on({"login", "G"}, "owner-pass\n").ok());
    ASSERT_TRUE(on({"logout", "G"}).ok());

    const ToolRun written = on({"cdrom", "F", "write", path("disc.iso").string()}, "y\n");
    ASSERT_TRUE(written.ok()) << written;
    const ToolRun divided = on({"-y", "removable", "G", "set", "--lun0", "300000", "--lun0-private",
                                "100000", "--lun0-label", "WORK", "--lun1-label", "SPARE",
                                "--secrets-file", path("lun-secrets.txt").string()});
    ASSERT_TRUE(divided.ok()) << divided;
    // This division brings its own secrets file, so the owner's password stops working and the one
    // from the file takes its place.
    EXPECT_EQ(on({"login", "G"}, "\n").exit, kRefused);
    EXPECT_EQ(on({"login", "G"}, "owner-pass\n").exit, kRefused);
    EXPECT_TRUE(on({"login", "G"}, "work-pass\n").ok());
  }
}

}  // namespace
}  // namespace ufdk::tooltest
