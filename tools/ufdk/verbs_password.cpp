// ufdk password LETTER exists|hint|check|change, ufdk login|logout|status LETTER.
// Passwords come from a prompt without echo, from --password-file or from
// standard input, never from the command line: arguments are visible to every
// user of the machine.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "drive_text.h"
#include "secrets.h"
#include "signal_watch.h"
#include "tool.h"
#include "ufdk/ufdk.h"

namespace ufdk::tool {
namespace {

struct PasswordArgs {
  std::string letter, action, passwordFile, hint;
  // Whatever else is on the command line of a verb that takes a password.
  std::vector<std::string> extra;
  std::string passwordOption;
};
PasswordArgs args;

// The passwords a verb needs, one per line: from --password-file, else from
// the terminal (prompts without echo), else from standard input.
void read_passwords(SecretLines& secrets, const std::vector<std::string>& prompts) {
  if (!args.passwordFile.empty()) {
    const SecretFile file(args.passwordFile);
    if (!file.is_open()) throw UsageError("cannot read " + args.passwordFile);
    for (size_t i = 0; i < prompts.size(); ++i)
      if (!read_secret_line(file.fd(), secrets.add()))
        throw UsageError(args.passwordFile + " holds fewer than " + std::to_string(prompts.size()) +
                         " lines");
    return;
  }
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  for (const auto& prompt : prompts) {
    std::string& line = secrets.add();
    const bool ok =
        terminal ? read_terminal_line(prompt, true, line) : read_secret_line(STDIN_FILENO, line);
    if (!ok) throw UsageError("no password given");
  }
}

// A word too many may be a password typed on the command line. It is refused
// without being repeated: what the tool prints ends up in terminals and logs.
void refuse_command_line_password() {
  if (!args.extra.empty() || !args.passwordOption.empty())
    throw UsageError(
        "passwords are not taken on the command line, where other users can see them: "
        "answer the prompt or use --password-file FILE or standard input");
}

char drive_letter() {
  refuse_command_line_password();
  const char letter = parse_letter(args.letter);
  attach_drives();
  return letter;
}

// Answers through the exit status too: 0 with a password set, 7 without.
void password_exists(char letter) {
  const bool set = UFDK_CheckPasswdExist(letter) == 1;
  if (!set && UFDK_GetLastResult() != UFDK_RESULT_OK) throw LibraryError("password exists");
  if (options().json)
    print_json({{"letter", letter_text(letter)}, {"password_set", set}});
  else
    std::cout << letter << ": " << (set ? "password set" : "no password") << "\n";
  if (!set) options().outcome = ExitCode::AnswerNo;
}

void password_hint(char letter) {
  char hint[33] = {};
  if (UFDK_GetHints(hint, 32, letter) != 1) throw LibraryError("cannot read the hint");
  if (options().json)
    print_json({{"letter", letter_text(letter)}, {"hint", hint}});
  else
    std::cout << shown(hint) << "\n";
}

// The wrong attempts the drive still allows for the LUN a letter shows; 0 = no limit.
// Read without an attempt, so that asking does not count.
struct TriesLeft {
  uint8_t count = 0;
  bool enciphered = false;
};

TriesLeft tries_left(char letter) {
  TriesLeft tries;
  uint32_t count = 0, wipesPrivate = 0;
  if (UFDK_GetPasswordTriesLeft(letter, &count, &wipesPrivate) != 1) return tries;
  tries.count = static_cast<uint8_t>(count);
  tries.enciphered = wipesPrivate == 0;
  return tries;
}

// Before an attempt that counts: how many remain and, before the last one,
// what a wrong password wipes.
std::string counted_prompt(char letter, const std::string& prompt) {
  const TriesLeft tries = tries_left(letter);
  if (tries.count == 0) return prompt;
  if (tries.count > 1) return "(" + std::to_string(tries.count) + " tries left) " + prompt;
  std::cerr << "ufdk: warning: this is the last try: a wrong password wipes the hidden area"
            << (tries.enciphered ? "" : " and the private area, and removes the password") << "\n";
  return "(last try) " + prompt;
}

void password_check(char letter) {
  SecretLines secrets;
  read_passwords(secrets, {counted_prompt(letter, "Password: ")});
  // A wrong attempt is counted, and a last one wipes: never left half-done.
  hold_signals_until_exit();
  if (UFDK_CheckPassword(secrets.lines()[0].c_str(), letter) != 1)
    throw LibraryError("password refused (a wrong password counts towards the limit)");
  if (options().json)
    print_json({{"letter", letter_text(letter)}, {"password_accepted", true}});
  else
    std::cout << letter << ": password accepted\n";
}

std::string protection_limits(const ProtectionInfo& protection) {
  return protection.words + "; a password of at most " +
         std::to_string(protection.longestPassword) + " characters, a hint of at most " +
         std::to_string(protection.longestHint);
}

// Before anything is typed: what the drive's protection is and how long a
// password it keeps. A longer one is refused before anything is written: the
// drive would keep it cut, and it would be refused at every check.
void password_change(char letter) {
  const ProtectionInfo protection = protection_of(letter);
  if (protection.found && protection.kind == UFDK_PROTECTION_NONE)
    throw ToolError(std::string(1, letter) + ": " + protection.words);
  SecretLines secrets;
  const bool prompted = args.passwordFile.empty() && ::isatty(STDIN_FILENO) != 0;
  if (protection.found && prompted)
    std::cerr << letter << ": " << protection_limits(protection) << "\n";
  const std::string note = password_limit_note(protection);
  if (prompted)
    read_passwords(secrets, {counted_prompt(letter, "Old password: "), "New password " + note,
                             "Repeat new password: "});
  else
    read_passwords(secrets, {counted_prompt(letter, ""), ""});
  auto& lines = secrets.lines();
  if (prompted && lines[1] != lines[2]) throw UsageError("the new passwords differ");
  if (protection.found && lines[1].size() > protection.longestPassword)
    throw UsageError("the new password is too long: this drive keeps at most " +
                     std::to_string(protection.longestPassword) + " characters");
  hold_signals_until_exit();
  if (UFDK_ChangePassword(lines[0].c_str(), lines[1].c_str(), args.hint.c_str(), letter) != 1)
    throw LibraryError("password not changed");
  if (options().json)
    print_json({{"letter", letter_text(letter)},
                {"password_changed", true},
                {"protection", protection.words},
                {"password_set", UFDK_CheckPasswdExist(letter) == 1}});
  else
    std::cout << letter << ": password changed"
              << (protection.found ? " (" + protection_limits(protection) + ")" : "") << "\n";
}

void password_verb() {
  using Action = void (*)(char);
  const std::pair<const char*, Action> actions[] = {{"exists", password_exists},
                                                    {"hint", password_hint},
                                                    {"check", password_check},
                                                    {"change", password_change}};
  for (const auto& [name, action] : actions)
    if (args.action == name) return action(drive_letter());
  refuse_command_line_password();
  throw UsageError("the action is one of exists, hint, check or change");
}

void login_verb() {
  const char letter = drive_letter();
  if (UFDK_IsPrivateArea(letter) == 1) throw ToolError("the private area is already shown");
  SecretLines secrets;
  read_passwords(secrets, {"Password: "});
  const char* password = secrets.lines()[0].c_str();
  hold_signals_until_exit();
  // Asked once: a refused login counts toward the retry limit.
  if (UFDK_LoginPrivateArea(letter, password) != 1) {
    const uint32_t result = UFDK_GetLastResult();
    if (result != UFDK_RESULT_WRONG_PASSWORD && result != UFDK_RESULT_RETRY_LIMIT &&
        UFDK_IsPrivateArea(letter) == 1)
      throw LibraryError("the drive shows its private area but did not confirm the login", result);
    throw LibraryError("login refused", result);
  }
  if (options().json)
    print_json({{"letter", letter_text(letter)}, {"area", "private"}});
  else
    std::cout << letter << ": private area shown\n";
}

void logout_verb() {
  const char letter = drive_letter();
  hold_signals_until_exit();
  if (UFDK_LogoutPrivateArea(letter) != 1) throw LibraryError("logout refused");
  if (options().json)
    print_json({{"letter", letter_text(letter)}, {"area", "public"}});
  else
    std::cout << letter << ": public area shown\n";
}

void status_verb() {
  const char letter = drive_letter();
  const bool privateShown = UFDK_IsPrivateArea(letter) == 1;
  if (!privateShown && UFDK_GetLastResult() != UFDK_RESULT_OK) throw LibraryError("status");
  const bool passwordSet = UFDK_CheckPasswdExist(letter) == 1;
  if (!passwordSet && UFDK_GetLastResult() != UFDK_RESULT_OK) throw LibraryError("status");
  if (options().json) {
    print_json({{"letter", letter_text(letter)},
                {"area", privateShown ? "private" : "public"},
                {"password_set", passwordSet}});
    return;
  }
  std::cout << letter << ": " << (privateShown ? "private" : "public") << " area shown, "
            << (passwordSet ? "password set" : "no password") << "\n";
}

void add_password_source(CLI::App* verb) {
  verb->add_option("--password-file", args.passwordFile,
                   "read the password(s) from FILE, one per line (change: old, then new)");
  // Not shown in the help: caught so that the parser does not echo them.
  verb->add_option("--password", args.passwordOption)->group("");
  verb->add_option("EXTRA", args.extra)->group("");
}

const VerbRegistration password_verbs(20, [](CLI::App& app) {
  auto* password = app.add_subcommand(
      "password", "the password of the LUN a letter shows: exists, hint, check or change");
  password->add_option("LETTER", args.letter, "drive letter")->required();
  // Checked by the verb: a mistyped action may be a password, never echoed.
  password->add_option("ACTION", args.action, "exists | hint | check | change")->required();
  add_password_source(password);
  password->add_option("--hint", args.hint, "change: the new hint (a hint is shown to anyone)");
  password->callback(password_verb);

  auto* login = app.add_subcommand("login", "show the private area (asks for the password)");
  login->add_option("LETTER", args.letter, "drive letter")->required();
  add_password_source(login);
  login->callback(login_verb);

  auto* logout = app.add_subcommand("logout", "show the public area again");
  logout->add_option("LETTER", args.letter, "drive letter")->required();
  logout->callback(logout_verb);

  auto* status =
      app.add_subcommand("status", "which area a letter shows, and whether a password is set");
  status->add_option("LETTER", args.letter, "drive letter")->required();
  status->callback(status_verb);
});

}  // namespace

ProtectionInfo protection_of(char letter) {
  ProtectionInfo info;
  UFDK_Protection p{};
  if (UFDK_GetProtection(letter, &p) != 1) return info;
  info.found = true;
  info.kind = p.Kind;
  info.longestPassword = p.LongestPassword;
  info.longestHint = p.LongestHint;
  switch (p.Kind) {
    case UFDK_PROTECTION_ENCIPHERED:
      info.words = "private area enciphered; the password unwraps its key";
      break;
    case UFDK_PROTECTION_PLAIN_TEXT:
      info.words = "password stored in the drive in plain text; the private area is not enciphered";
      break;
    default:
      info.words = "a CD-ROM keeps no password";
      break;
  }
  return info;
}

std::string password_limit_note(const ProtectionInfo& protection) {
  if (!protection.found || protection.kind == UFDK_PROTECTION_NONE) return ": ";
  return "(at most " + std::to_string(protection.longestPassword) + " characters): ";
}

}  // namespace ufdk::tool
