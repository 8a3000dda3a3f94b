// The tool holds no password when it exits: each verb that takes one runs
// with a library preloaded that scans the tool's writable memory at exit
// (after the tool's and the library's own teardown) for the passwords of
// the run, read from a file, from a pipe on standard input, or a secrets file.
#include <cstdio>
#include <random>

#include "tool/tool_session.h"

namespace ufdk::tooltest {
namespace {

constexpr uint8_t kMask = 0xA5;  // the mask exit_scan.cpp takes off

std::string run_time_password() {
  static constexpr char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device device;
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string password;
  for (int i = 0; i < 8; ++i) password += kAlphabet[pick(device)];
  return password;
}

std::string masked_hex(const std::string& secret) {
  std::string hex;
  char two[3];
  for (const char c : secret) {
    std::snprintf(two, sizeof two, "%02x", static_cast<uint8_t>(c) ^ kMask);
    hex += two;
  }
  return hex;
}

struct Drive {
  const char* family;
  bool cipher;
};

class ToolMemory : public ToolSession, public ::testing::WithParamInterface<Drive> {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitized tool takes no preloaded library before its runtime";
#endif
    ToolSession::SetUp();
    add_environment(std::string("LD_PRELOAD=") + UFDK_EXIT_SCAN_PATH);
    add_environment("UFDK_EXIT_SCAN_REPORT=" + path("scan.txt").string());
    add_environment("UFDK_EXIT_SCAN_SECRETS=" + masked_hex(first_) + "," + masked_hex(second_) +
                    "," + masked_hex(divided_));
  }
  ToolRun on(const std::vector<std::string>& verb, const std::string& input = "") {
    std::vector<std::string> args = {"-d", "F=" + image_.string()};
    args.insert(args.end(), verb.begin(), verb.end());
    std::remove(path("scan.txt").c_str());
    return ufdk(args, input);
  }
  // The run ended with no secret in its memory.
  void expect_clean(const ToolRun& run, const std::string& verb) {
    ASSERT_TRUE(run.ok()) << verb << "\n" << run;
    EXPECT_EQ(read_file(path("scan.txt")), "clean\n") << "at the exit of " << verb;
  }
  std::string file_of(const std::string& name, const std::string& lines) {
    write_file(path(name), lines);
    return path(name).string();
  }

  const std::string first_ = run_time_password();
  const std::string second_ = run_time_password();
  const std::string divided_ = run_time_password();
  std::filesystem::path image_;
};

TEST_P(ToolMemory, NoPasswordIsInTheToolsMemoryAtExit) {
  std::vector<std::string> options;
  if (GetParam().cipher) options.push_back("--cipher");
  image_ = create_image("drive.img", GetParam().family, "32M", options);

  expect_clean(on({"password", "F", "change", "--password-file",
                   file_of("set.pw", "\n" + first_ + "\n"), "--hint", "pet name"}),
               "password change (set, from a file)");
  expect_clean(on({"password", "F", "check", "--password-file", file_of("one.pw", first_ + "\n")}),
               "password check (from a file)");
  expect_clean(on({"login", "F", "--password-file", path("one.pw").string()}),
               "login (from a file)");
  ASSERT_TRUE(on({"logout", "F"}).ok());
  expect_clean(on({"password", "F", "change"}, first_ + "\n" + second_ + "\n"),
               "password change (from standard input)");
  expect_clean(on({"login", "F"}, second_ + "\n"), "login (from standard input)");
  ASSERT_TRUE(on({"logout", "F"}).ok());

  const auto sizes = on({"--json", "removable", "F", "show"}).json();
  const uint32_t total =
      sizes.at("lun0_sectors").get<uint32_t>() + sizes.at("lun1_sectors").get<uint32_t>();
  expect_clean(on({"-y", "removable", "F", "set", "--lun0", std::to_string(total), "--lun0-private",
                   std::to_string(total / 4), "--secrets-file",
                   file_of("lun.secrets", divided_ + "\nlun zero\n")}),
               "removable set (from a secrets file)");
  expect_clean(on({"login", "F", "--password-file", file_of("div.pw", divided_ + "\n")}),
               "login after the division");
}

// A provisioning run holds the secrets for every drive and starts a thread
// per drive: none may keep a copy once the run has ended.
TEST_P(ToolMemory, NoPasswordIsInTheToolsMemoryAfterProvisioning) {
  if (std::string(GetParam().family) == "tv7101" || std::string(GetParam().family) == "tv7140aa")
    GTEST_SKIP() << "these families keep one private area of their own size";
  std::vector<std::string> options;
  if (GetParam().cipher) options.push_back("--cipher");
  image_ = create_image("drive.img", GetParam().family, "64M", options);
  const auto second = create_image("second.img", GetParam().family, "64M", options);
  write_file(path("recipe.json"), R"({
    "hidden_sectors": 2048,
    "luns": [{"sectors": 60000, "private_sectors": 20000, "label": "PROV"},
             {"sectors": "rest", "label": "REST"}],
    "format": true
  })");
  std::remove(path("scan.txt").c_str());
  const ToolRun run = ufdk({"provision", path("recipe.json").string(), image_.string(),
                            second.string(), "--yes", "--records", "none", "--secrets-file",
                            file_of("run.secrets", divided_ + "\nline hint\n")});
  expect_clean(run, "provision (from a secrets file)");
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, ToolMemory,
                         ::testing::Values(Drive{"tv7101", false}, Drive{"tv7122", false},
                                           Drive{"tv7122", true}, Drive{"tv7126", false},
                                           Drive{"tv7126", true}, Drive{"tv7140aa", false},
                                           Drive{"tv7140ab", false}),
                         [](const auto& p) {
                           return std::string(p.param.family) + (p.param.cipher ? "_on" : "_off");
                         });

}  // namespace
}  // namespace ufdk::tooltest
