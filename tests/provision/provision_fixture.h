// A provisioning session: a recipe with every field, its sources, the secrets
// file and virtual drives to provision, and the outside tools that judge the
// drives afterwards by their image offsets.
#pragma once

#include <set>

#include "format/fat_tools.h"
#include "tool/tool_session.h"

namespace ufdk::tooltest {

// Sets up what a provisioning run needs and wraps the run itself. SetUp writes a small file tree,
// packs it into an ISO image with xorriso, adds the hidden files and the secrets file, and puts
// the default recipe in recipe_. A test then makes images with create_drives, passes them to
// provision, which saves the recipe and calls the tool, and reads the outcome through report.
// Edits to recipe_ count only if made before provision is called without a recipe path.
inline const std::string kLunPassword = "Prov-Secret-01";
inline const std::string kLunHint = "the usual one";

// A file's SHA-256 as sha256sum gives it.
inline std::string sha256sum(const std::filesystem::path& file) {
  const auto run = testing::run_tool("sha256sum " + file.string());
  // sha256sum prints 64 hexadecimal digits and then the file name; only the digits are kept, so
  // results compare equal across paths.
  return run.output.substr(0, 64);
}

class ProvisionSession : public ToolSession {
 protected:
  void SetUp() override {
    ToolSession::SetUp();
    std::filesystem::create_directories(path("tree/docs"));
    std::filesystem::create_directories(path("files"));
    write_file(path("tree/README.TXT"), "provisioned\n");
    write_file(path("tree/docs/MANUAL.TXT"), pattern_bytes(150000, 3));
    const testing::ToolRun made =
        testing::run_tool("xorriso -as mkisofs -quiet -V PROVCD -o " + path("cd.iso").string() +
                          " " + path("tree").string());
    ASSERT_EQ(made.status, 0) << made.output;
    write_file(path("files/license.key"), pattern_bytes(700, 5));
    write_file(path("files/big.bin"), pattern_bytes(300000, 6));
    // The password comes first and its hint second, one line each. Two lines are exactly enough
    // here because only LUN 0 of the default recipe has a private part.
    write_file(path("secrets.txt"), kLunPassword + "\n" + kLunHint + "\n");
    recipe_ = full_recipe();
  }

  // Every field, sources named relative to the recipe.
  static nlohmann::json full_recipe() {
    return nlohmann::json::parse(R"({
      "hidden_sectors": 4096,
      "cdrom": {"image": "cd.iso"},
      "luns": [{"sectors": 40000, "private_sectors": 12000, "label": "PUBLIC0"},
               {"sectors": "rest", "private_sectors": 0, "label": "DATA1"}],
      "identity": {"vid": "1D6B", "pid": "0104", "vendor": "ACME", "product": "Line Stick",
                   "revision": "2.1"},
      "serial": {"pattern": "SN%06u", "start": 1, "state": "serial.state"},
      "hidden_files": [{"name": "license.key", "source": "files/license.key"},
                       {"name": "a longer stored name for the big file", "source": "files/big.bin"}],
      "store_sectors": 0,
      "format": true
    })");
  }

  std::string write_recipe(const nlohmann::json& recipe, const std::string& name = "recipe.json") {
    write_file(path(name), recipe.dump(2));
    return path(name).string();
  }

  // Images named drive<N>.img, the families taking turns.
  std::vector<std::string> create_drives(size_t count, const std::string& size = "64M",
                                         size_t first = 0) {
    static const char* kFamilies[] = {"tv7140ab", "tv7122", "tv7126"};
    std::vector<std::string> images;
    // The index picks both name and family, so a later call with first = 2 makes drive2.img as a
    // tv7126 and does not collide with drive0 and drive1.
    for (size_t i = first; i < first + count; ++i)
      images.push_back(
          create_image("drive" + std::to_string(i) + ".img", kFamilies[i % 3], size).string());
    return images;
  }

  ToolRun provision(const std::vector<std::string>& images, const std::vector<std::string>& extra,
                    const std::string& recipe = "") {
    // An empty path means recipe_ as it stands now, written to recipe.json; a given path is passed
    // on unchanged.
    std::vector<std::string> a = {"provision", recipe.empty() ? write_recipe(recipe_) : recipe};
    a.insert(a.end(), images.begin(), images.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return ufdk(a);
  }

  std::vector<std::string> standard_options() const {
    return {"--yes", "--secrets-file", path("secrets.txt").string(), "--report",
            path("report.json").string()};
  }

  nlohmann::json report() const { return nlohmann::json::parse(read_file(path("report.json"))); }

  nlohmann::json recipe_;
};

}  // namespace ufdk::tooltest
