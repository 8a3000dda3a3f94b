// ufdk password LETTER exists|hint|check|change, login, logout, status: a
// password set from a file, checked and used from a file, standard input and a
// terminal without echo; never taken from the command line, never shown.
#include <algorithm>

#include "tool_session.h"

namespace ufdk::tooltest {
namespace {

// Eight characters: what every family keeps.
const std::string kFirst = "Hunter2!";
// Serves first as the wrong password and later as the new one. Like kFirst it has eight
// characters, so it fits the families that keep no more than eight.
const std::string kSecond = "Zebra-9q";

// Each on() is a separate tool run, so the password and the login state must survive in the image
// between calls. A test can therefore log in with one run and look at the result with the next.
class PasswordTest : public ToolSession {
 protected:
  // The input stands for what a user would type, one line for each password the verb asks for.
  ToolRun on(const std::vector<std::string>& verb, const std::string& input = "") {
    std::vector<std::string> args = {"-d", "F=" + image_.string()};
    args.insert(args.end(), verb.begin(), verb.end());
    return ufdk(args, input);
  }
  // Writes the lines as they are, so the caller supplies the line breaks, and returns the path as
  // text for --password-file.
  std::string secret_file(const std::string& name, const std::string& lines) {
    write_file(path(name), lines);
    return path(name).string();
  }
  // Reads the state from the image and not from the status verb, so a login is confirmed by
  // something other than the tool's own answer. One LUN with its private area shown is enough.
  bool private_shown() {
    const auto info = image_info(image_);
    for (const auto& lun : info.at("luns"))
      if (lun.at("private_shown") == true) return true;
    return false;
  }
  // Looks for both passwords, whichever of them the test used, and prints the transcript if one
  // turns up.
  void expect_no_secret_shown() {
    EXPECT_FALSE(contains(transcript(), kFirst)) << transcript();
    EXPECT_FALSE(contains(transcript(), kSecond)) << transcript();
  }
  std::filesystem::path image_;
};

// The letter is needed because a CD-ROM takes the first one and moves the data LUN to the next.
struct Drive {
  const char* family;
  std::vector<std::string> options;
  const char* letter;  // the data LUN's
};

TEST_F(PasswordTest, SetCheckLoginLogoutChange) {
  // The three ways a drive keeps its password: wrapped keys of the cipher
  // engine, LUN records, and the one short password.
  const Drive drives[] = {
      {"tv7122", {"--cipher"}, "F"},
      {"tv7126", {"--cdrom", "4096"}, "G"},  // the data LUN behind the CD-ROM's letter
      {"tv7101", {}, "F"},
  };
  int n = 0;
  for (const auto& d : drives) {
    SCOPED_TRACE(std::string(d.family) + (d.options.empty() ? "" : " " + d.options[0]));
    image_ = create_image("drive" + std::to_string(n++) + ".img", d.family, "32M", d.options);
    const std::string L = d.letter;

    EXPECT_EQ(on({"status", L}).out, L + ": public area shown, no password\n");
    EXPECT_EQ(on({"--json", "password", L, "exists"}).json().at("password_set"), false);

    const ToolRun set = on({"password", L, "change", "--password-file",
                            secret_file("set.pw", "\n" + kFirst + "\n"), "--hint", "pet name"});
    ASSERT_TRUE(set.ok()) << set;
    EXPECT_EQ(set.out.rfind(L + ": password changed (", 0), 0u) << set;
    EXPECT_EQ(on({"password", L, "exists"}).out, L + ": password set\n");
    EXPECT_EQ(on({"password", L, "hint"}).out, "pet name\n");

    const std::string right = secret_file("right.pw", kFirst + "\n");
    const ToolRun check = on({"password", L, "check", "--password-file", right});
    EXPECT_TRUE(check.ok()) << check;
    EXPECT_EQ(check.out, L + ": password accepted\n");
    EXPECT_TRUE(on({"password", L, "check"}, kFirst + "\n").ok()) << "from standard input";
    const ToolRun wrong = on({"password", L, "check"}, kSecond + "\n");
    EXPECT_EQ(wrong.exit, kRefused) << wrong;
    EXPECT_TRUE(contains(wrong.err, "ufdk: password refused")) << wrong;

    const ToolRun refused = on({"login", L}, kSecond + "\n");
    EXPECT_EQ(refused.exit, kRefused) << refused;
    EXPECT_TRUE(contains(refused.err, "ufdk: login refused")) << refused;
    EXPECT_FALSE(private_shown());

    const ToolRun login = on({"login", L, "--password-file", right});
    ASSERT_TRUE(login.ok()) << login;
    EXPECT_EQ(login.out, L + ": private area shown\n");
    EXPECT_TRUE(private_shown());
    const auto status = on({"status", L, "--json"}).json();
    EXPECT_EQ(status.at("area"), "private");
    EXPECT_EQ(status.at("password_set"), true);
    const ToolRun again = on({"login", L}, kFirst + "\n");
    EXPECT_EQ(again.exit, 1) << again;
    EXPECT_TRUE(contains(again.err, "already shown")) << again;

    const ToolRun logout = on({"logout", L});
    ASSERT_TRUE(logout.ok()) << logout;
    EXPECT_EQ(logout.out, L + ": public area shown\n");
    EXPECT_FALSE(private_shown());
    EXPECT_EQ(on({"logout", L}).exit, 1) << "already public";
    EXPECT_EQ(on({"status", L}).out, L + ": public area shown, password set\n");

    // change from standard input: the old password, then the new one.
    const ToolRun change = on({"password", L, "change"}, kFirst + "\n" + kSecond + "\n");
    ASSERT_TRUE(change.ok()) << change;
    EXPECT_TRUE(on({"password", L, "check"}, kSecond + "\n").ok());
    EXPECT_EQ(on({"password", L, "check"}, kFirst + "\n").exit, kRefused);
    // A wrong old password changes nothing.
    const ToolRun bad = on({"password", L, "change"}, kFirst + "\n" + kFirst + "\n");
    EXPECT_EQ(bad.exit, kRefused) << bad;
    EXPECT_TRUE(on({"password", L, "check"}, kSecond + "\n").ok());
  }
  expect_no_secret_shown();
}

// However a password is put on the command line, it is refused before any
// drive is touched, and not repeated.
TEST_F(PasswordTest, CommandLinePasswordsAreRefusedUnrepeated) {
  image_ = create_image("drive.img", "tv7122", "32M");
  // The attempts below carry this very password, so a tool that did accept one of them could log
  // in, and the private_shown() check would catch it.
  ASSERT_TRUE(on({"password", "F", "change"}, "\n" + kFirst + "\n").ok());
  // Covers a password as a bare word, with and without the verb before it, and as an option in its
  // spaced, "=" and short forms. The removable verb is here because it sets passwords too.
  const std::vector<std::string> attempts[] = {
      {"password", "F", "check", kFirst},
      {"password", "F", kFirst},
      {"password", "F", "change", kFirst, kSecond},
      {"password", "F", "check", "--password", kFirst},
      {"login", "F", kFirst},
      {"login", "F", "--password=" + kFirst},
      {"login", "F", "-p", kFirst},
      {"removable", "F", "set", kFirst},
      {"removable", "F", "set", "--password", kFirst},
  };
  for (const auto& verb : attempts) {
    SCOPED_TRACE(verb[0] + " " + verb[2]);
    const ToolRun run = on(verb);
    EXPECT_NE(run.exit, 0) << run;
    EXPECT_EQ(run.out, "") << run;
  }
  EXPECT_FALSE(private_shown());
  expect_no_secret_shown();
  const ToolRun told = on({"login", "F", kFirst});
  EXPECT_TRUE(contains(told.err, "passwords are not taken on the command line")) << told;
}

// A new password longer than the family keeps would be cut when stored and
// refused when checked; the tool refuses it with nothing written.
TEST_F(PasswordTest, NewPasswordsLongerThanTheDriveKeepsAreRefused) {
  const struct {
    const char* family;
    size_t limit;
  } cases[] = {{"tv7101", 8}, {"tv7140aa", 8}, {"tv7140ab", 16}, {"tv7122", 16}, {"tv7126", 16}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    image_ = create_image("drive" + std::to_string(n++) + ".img", c.family, "32M");
    const std::string longest(c.limit, 'k');
    // One character too many: 9 where the family keeps 8, 17 where it keeps 16. The empty first
    // line stands for the old password the new drive doesn't have.
    const ToolRun tooLong = on({"password", "F", "change"}, "\n" + longest + "x\n");
    EXPECT_EQ(tooLong.exit, kUsage) << tooLong;
    EXPECT_TRUE(contains(tooLong.err, "at most " + std::to_string(c.limit) + " characters"))
        << tooLong;
    // The refusal must come before anything is stored. If a shortened password had been kept, the
    // next change, which gives an empty old one, would also be refused.
    EXPECT_EQ(on({"password", "F", "exists"}).out, "F: no password\n");
    // A password of exactly the limit must be taken and then pass the check in full length.
    ASSERT_TRUE(on({"password", "F", "change"}, "\n" + longest + "\n").ok());
    EXPECT_TRUE(on({"password", "F", "check"}, longest + "\n").ok());
  }
}

// ufdk info and ufdk password change say what guards the private area, and
// the change says the drive's limit before anything is typed. The CD-ROM's
// letter keeps no password.
TEST_F(PasswordTest, TheToolSaysWhatKindOfProtectionTheDriveHas) {
  const std::string plain =
      "password stored in the drive in plain text; the private area is not enciphered";
  const std::string enciphered = "private area enciphered; the password unwraps its key";
  const struct {
    const char* family;
    std::vector<std::string> options;
    const std::string& words;
    const char* limit;
  } cases[] = {
      {"tv7140aa", {}, plain, "8"},
      {"tv7140ab", {}, plain, "16"},
      {"tv7122", {}, plain, "16"},
      {"tv7122", {"--cipher"}, enciphered, "16"},
      {"tv7126", {}, plain, "16"},
      {"tv7126", {"--cipher"}, plain, "16"},  // the bit is set, the area stays plain
      {"tv7101", {}, plain, "8"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.family) + (c.options.empty() ? "" : " engine"));
    image_ = create_image("drive" + std::to_string(n++) + ".img", c.family, "32M", c.options);
    const ToolRun info = on({"info", "F"});
    EXPECT_TRUE(contains(info.out, "protection     " + c.words + "\n")) << info;
    EXPECT_EQ(on({"--json", "info", "F"}).json().at("protection"), c.words);
    const ToolRun change = on({"password", "F", "change"}, "\nnew\n");
    ASSERT_TRUE(change.ok()) << change;
    EXPECT_TRUE(contains(change.out, "F: password changed (" + c.words +
                                         "; a password of at most " + c.limit + " characters"))
        << change;
    // At a terminal the same is said before the first prompt.
    bool echoBack = false;
    const ToolRun typed = ufdk_interrupted_at_prompt(
        {"-d", "F=" + image_.string(), "password", "F", "change"}, echoBack);
    EXPECT_TRUE(contains(typed.err, "F: " + c.words + "; a password of at most " + c.limit))
        << typed;
  }
  image_ = create_image("cdrom.img", "tv7126", "32M", {"--cdrom", "4096"});
  EXPECT_TRUE(contains(on({"info", "F"}).out, "protection     a CD-ROM keeps no password\n"));
  const ToolRun cdrom = on({"password", "F", "change"}, "\nnew\n");
  EXPECT_EQ(cdrom.exit, 1) << cdrom;
  EXPECT_TRUE(contains(cdrom.err, "a CD-ROM keeps no password")) << cdrom;
}

// An identity write on a TV7101 cannot take a product text (its bytes hold
// the password): the tool says so and writes nothing; the rest is written
// and the password stays.
TEST_F(PasswordTest, AnIdentityWriteLeavesThePasswordAlone) {
  image_ = create_image("drive.img", "tv7101", "32M");
  ASSERT_TRUE(on({"password", "F", "change"}, "\n" + kFirst + "\n").ok());
  const ToolRun product =
      on({"--yes", "identity", "F", "--vendor", "LINE", "--product", "Line Stick"});
  EXPECT_EQ(product.exit, kUsage) << product;
  EXPECT_TRUE(contains(product.err, "keeps no product text")) << product;
  EXPECT_TRUE(contains(product.err, "nothing written")) << product;
  ASSERT_TRUE(on({"--yes", "identity", "F", "--vendor", "LINE"}).ok());
  EXPECT_TRUE(on({"password", "F", "check"}, kFirst + "\n").ok());
  EXPECT_EQ(on({"password", "F", "hint"}).out, "\n");
}

TEST_F(PasswordTest, PasswordSourcesThatFailSaySo) {
  image_ = create_image("drive.img", "tv7126", "32M");
  struct Case {
    std::vector<std::string> verb;
    std::string input;
    const char* says;
  };
  const std::string oneLine = secret_file("one.pw", kFirst + "\n");
  const Case cases[] = {
      {{"login", "F", "--password-file", path("none.pw").string()}, "", "cannot read "},
      {{"password", "F", "change", "--password-file", oneLine}, "", "holds fewer than 2 lines"},
      {{"password", "F", "check"}, "", "no password given"},
      {{"password", "F", "change"}, "\n", "no password given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const ToolRun run = on(c.verb, c.input);
    EXPECT_EQ(run.exit, kUsage) << run;
    EXPECT_EQ(run.out, "") << run;
    EXPECT_EQ(run.err.rfind("ufdk: ", 0), 0u) << run;
    EXPECT_TRUE(contains(run.err, c.says)) << run;
  }
  EXPECT_EQ(on({"password", "F", "exists"}).out, "F: no password\n");
}

// At a terminal the tool prompts on stderr and turns echo off before reading,
// so the typed password never shows.
TEST_F(PasswordTest, TerminalPromptDoesNotEcho) {
  image_ = create_image("drive.img", "tv7122", "32M");
  // Sets the password through plain input, so that the terminal is used just for the runs under
  // test.
  ASSERT_TRUE(on({"password", "F", "change"}, "\n" + kFirst + "\n").ok());
  const std::string drive = "F=" + image_.string();

  // The prompt is looked for on standard error and the typed text in what the terminal showed. The
  // check must also succeed, or a password that was never read would pass as one that was not
  // echoed.
  const ToolRun check = ufdk_at_terminal({"-d", drive, "password", "F", "check"}, kFirst);
  EXPECT_TRUE(check.ok()) << check << "--- terminal\n" << check.terminal;
  EXPECT_TRUE(contains(check.err, "Password: ")) << check;
  EXPECT_FALSE(contains(check.terminal, kFirst)) << check.terminal;

  const ToolRun login = ufdk_at_terminal({"-d", drive, "login", "F"}, kFirst);
  EXPECT_TRUE(login.ok()) << login;
  // The typed password must have reached the drive, not merely stayed off the screen.
  EXPECT_TRUE(private_shown());
  expect_no_secret_shown();
}

}  // namespace
}  // namespace ufdk::tooltest
