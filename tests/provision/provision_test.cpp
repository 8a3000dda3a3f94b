// ufdk provision: eight drives of the three families with LUN records from
// one recipe, each judged afterwards by tools nobody here wrote; serials
// handed out in order and continued by the next run.
#include <cstdio>

#include "common/byte_order.h"
#include "provision_fixture.h"

namespace ufdk::tooltest {
namespace {

// Provisions eight drives twice from one recipe and checks each result from outside the tool. The
// test compares the printed lines, the serial counter file and the report, then expect_provisioned
// opens the images: it takes the layout from image_info, cuts volumes and the CD-ROM area out by
// byte offset, and lets fsck.fat, fatlabel and xorriso read them. Identity, serial and hidden
// files are read back through the tool. The checks carry numbers from the default recipe, so a
// change there must be matched here.
std::string serial_name(unsigned n) {
  char text[16];
  // Six digits at least, padded with zeros: 9 gives SN000009. Even a ten-digit number needs only
  // 13 bytes with its terminator, so the buffer is large enough.
  std::snprintf(text, sizeof text, "SN%06u", n);
  return text;
}

class ProvisionTest : public ProvisionSession {
 protected:
  void SetUp() override {
    ProvisionSession::SetUp();
    auto tools = testing::FatTools::find();
    // A fatal assertion leaves SetUp here, so the empty optional is not dereferenced below and the
    // test body does not run.
    ASSERT_TRUE(tools) << "fsck.fat and mtools are needed";
    fat_ = *tools;
  }

  static std::vector<uint8_t> image_bytes(const std::string& image, uint64_t offset,
                                          size_t length) {
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    // The buffer starts as zeros, so a read past the end of the image yields zeros; for a boot
    // record that shows up as a sector count of 0.
    std::vector<uint8_t> bytes(length);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    return bytes;
  }

  // The FAT volume of an area whose master boot record sits at `sector`:
  // fsck.fat accepts it and fatlabel reads `label` from it.
  void expect_volume(const std::string& image, uint64_t dataOffset, uint64_t sector,
                     const std::string& label) {
    SCOPED_TRACE("volume at flash sector " + std::to_string(sector));
    const auto mbr = image_bytes(image, dataOffset + sector * 512, 512);
    // The first partition entry begins at byte 446 of the boot record; its start sector lies 8
    // bytes in and its sector count 12 bytes in, both little-endian.
    const uint32_t start = load_le32(mbr, 446 + 8);
    const uint32_t sectors = load_le32(mbr, 446 + 12);
    ASSERT_NE(sectors, 0u);
    // The entry counts from its own boot record, not from the start of the flash. With the record
    // at sector 4096 and a start of 8, the volume begins 4104 sectors after dataOffset.
    const uint64_t at = dataOffset + (sector + start) * 512;
    const testing::ToolRun fsck = fat_.fsck(image, at, sectors);
    EXPECT_TRUE(testing::FatTools::clean(fsck)) << fsck.output;
    const auto volume = path("volume.img");
    // fatlabel takes a whole file and no offset, so the volume is copied out first. The count is
    // widened before multiplying because 32 bits would overflow from 8388608 sectors on.
    ASSERT_TRUE(testing::copy_sparse_range(image, at, uint64_t{sectors} * 512, volume));
    // The output ends in a newline and may carry padding spaces; both are cut before the label is
    // compared.
    std::string shown = testing::run_tool("fatlabel " + volume.string()).output;
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == ' ')) shown.pop_back();
    EXPECT_EQ(shown, label);
  }

  // The CD-ROM LUN holds an ISO 9660 tree with the image's files.
  void expect_cdrom(const std::string& image, uint64_t dataOffset, const nlohmann::json& lun) {
    const auto area = path("cdrom-area.iso");
    ASSERT_TRUE(testing::copy_sparse_range(image, dataOffset + uint64_t{lun.at("start")} * 512,
                                           uint64_t{lun.at("public_sectors")} * 512, area));
    const auto listed = testing::run_tool("xorriso -indev " + area.string() + " -find / -type f");
    EXPECT_TRUE(contains(listed.output, "/README.TXT")) << listed.output;
    EXPECT_TRUE(contains(listed.output, "/docs/MANUAL.TXT")) << listed.output;
    const auto out = path("MANUAL.out");
    // The output name is the same for each drive. Without this removal, a failed extraction could
    // pass on the file left by the drive before.
    std::filesystem::remove(out);
    testing::run_tool("xorriso -osirrox on -indev " + area.string() +
                      " -extract /docs/MANUAL.TXT " + out.string());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 150000 bytes of content.
    EXPECT_TRUE(read_file(out) == read_file(path("tree/docs/MANUAL.TXT")));
  }

  // Everything the recipe promises, read from the image and through the tool.
  void expect_provisioned(const std::string& image, const std::string& serial) {
    SCOPED_TRACE(image);
    const auto info = image_info(image);
    const uint64_t dataOffset = info.at("data_offset");
    const auto& luns = info.at("luns");
    // The CD-ROM comes first, then the recipe's two data LUNs, so recipe LUN 0 is luns[1] here.
    ASSERT_EQ(luns.size(), 3u);
    ASSERT_EQ(luns[0].at("cdrom"), true);
    expect_cdrom(image, dataOffset, luns[0]);
    EXPECT_EQ(luns[1].at("start"), 4096);
    // A LUN's size in the recipe includes its private part: 40000 sectors with 12000 private leave
    // 28000 public.
    EXPECT_EQ(uint64_t{luns[1].at("public_sectors")} + uint64_t{luns[1].at("private_sectors")},
              40000u);
    EXPECT_EQ(luns[1].at("private_sectors"), 12000);
    EXPECT_EQ(luns[1].at("private_shown"), false);
    EXPECT_EQ(luns[2].at("private_sectors"), 0);
    // LUN 0 holds two volumes with the same label. The private one follows the public part
    // directly, at sector 4096 + 28000 = 32096.
    expect_volume(image, dataOffset, luns[1].at("start"), "PUBLIC0");
    expect_volume(image, dataOffset,
                  uint64_t{luns[1].at("start")} + uint64_t{luns[1].at("public_sectors")},
                  "PUBLIC0");
    expect_volume(image, dataOffset, luns[2].at("start"), "DATA1");

    // The image is attached at A, where its CD-ROM appears, so the verbs below address the first
    // data LUN as B.
    const std::vector<std::string> on = {"-d", "A=" + image};
    auto with = [&](std::vector<std::string> verb) {
      verb.insert(verb.begin(), on.begin(), on.end());
      return ufdk(verb);
    };
    const auto shown = with({"--json", "info", "B"});
    ASSERT_TRUE(shown.ok()) << shown;
    EXPECT_EQ(shown.json().at("serial"), serial);
    if (info.at("family") != "tv7140ab") {
      EXPECT_EQ(shown.json().at("vid"), "1D6B");
      // The tool prints the number without its leading zero, so the recipe's 0104 comes back as
      // 104.
      EXPECT_EQ(shown.json().at("pid"), "104");
    }
    for (const auto& [name, source] :
         {std::pair{"license.key", "files/license.key"},
          std::pair{"a longer stored name for the big file", "files/big.bin"}}) {
      std::filesystem::remove(path("back.bin"));
      const auto got = with({"hidden", "B", "get", name, path("back.bin").string()});
      ASSERT_TRUE(got.ok()) << got;
      EXPECT_TRUE(read_file(path("back.bin")) == read_file(path(source))) << name;
    }
  }

  void expect_report(const std::vector<std::string>& images, unsigned firstSerial) {
    const auto r = report();
    // This hashes the file on disk now, so recipe.json must not be rewritten between the run and
    // this check.
    EXPECT_EQ(r.at("recipe_sha256"), sha256sum(path("recipe.json")));
    const std::string version = ufdk({"version"}).out;
    EXPECT_NE(version.find("library " + r.at("library_version").get<std::string>()),
              std::string::npos)
        << version;
    ASSERT_EQ(r.at("drives").size(), images.size());
    for (size_t i = 0; i < images.size(); ++i) {
      const auto& d = r.at("drives")[i];
      SCOPED_TRACE(d.dump());
      EXPECT_EQ(d.at("target"), images[i]);
      EXPECT_EQ(d.at("result"), "passed");
      // Serials follow the order of the targets on the command line: with firstSerial 9, the third
      // drive must have SN000011.
      EXPECT_EQ(d.at("serial"), serial_name(firstSerial + static_cast<unsigned>(i)));
      std::vector<std::string> names;
      for (const auto& s : d.at("steps")) {
        names.push_back(s.at("name"));
        EXPECT_GE(s.at("ms").get<int64_t>(), 0);
        // A step may be skipped in a drive that passed, so only a failure is ruled out.
        EXPECT_NE(s.at("result"), "failed");
      }
      EXPECT_EQ(names, (std::vector<std::string>{"identity", "serial", "partitions", "luns",
                                                 "surface", "format", "cdrom", "store", "verify"}));
      // The family without identity texts keeps its own.
      EXPECT_EQ(d.at("steps")[0].at("result"), i % 3 == 0 ? "skipped" : "ok");
      const auto& v = d.at("verification");
      EXPECT_EQ(v.at("cdrom_sha256"), sha256sum(path("cd.iso")));
      EXPECT_EQ(v.at("hidden_files")[0].at("sha256"), sha256sum(path("files/license.key")));
      EXPECT_EQ(v.at("hidden_files")[1].at("sha256"), sha256sum(path("files/big.bin")));
      EXPECT_EQ(v.at("serial"), d.at("serial"));
      EXPECT_EQ(v.at("volumes").size(), 3u);  // two public, one private
    }
  }

  testing::FatTools fat_;
};

TEST_F(ProvisionTest, EightDrivesOfThreeFamiliesFromOneRecipe) {
  const auto images = create_drives(8);
  const ToolRun run = provision(images, standard_options());
  ASSERT_TRUE(run.ok()) << run;
  for (size_t i = 0; i < images.size(); ++i)
    EXPECT_TRUE(contains(
        run.out, images[i] + ": passed, serial " + serial_name(static_cast<unsigned>(i + 1))))
        << run;
  // The file holds the next number to hand out, not the last one used: eight drives leave 9, and
  // eight more leave 17.
  EXPECT_EQ(read_file(path("serial.state")), "9\n");
  expect_report(images, 1);
  for (size_t i = 0; i < images.size(); ++i)
    expect_provisioned(images[i], serial_name(static_cast<unsigned>(i + 1)));

  // Drives that are provisioned already take the recipe again; the counter goes on.
  // A report is never overwritten: the second run writes a new one.
  std::filesystem::rename(path("report.json"), path("first-report.json"));
  const ToolRun again = provision(images, standard_options());
  ASSERT_TRUE(again.ok()) << again;
  EXPECT_EQ(read_file(path("serial.state")), "17\n");
  expect_report(images, 9);
  expect_provisioned(images[0], "SN000009");
  EXPECT_FALSE(contains(transcript(), kLunPassword)) << "a password was shown";
}

}  // namespace
}  // namespace ufdk::tooltest
