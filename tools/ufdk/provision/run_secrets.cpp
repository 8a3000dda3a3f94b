#include "run_secrets.h"

#include <unistd.h>

#include <fstream>
#include <iostream>

#include "../tool.h"
#include "ufdk/ufdk.h"

namespace ufdk::tool::provision {
namespace {

void check_secret(const std::string& text, size_t lun, bool password, const std::string& from) {
  const std::string what = "the " + std::string(password ? "password" : "hint") + " of LUN " +
                           std::to_string(lun) + from;
  // The record's fields, less their terminators.
  const size_t limit = password ? sizeof(UFDK_RemovablePartition{}.PasswordText) - 1
                                : sizeof(UFDK_RemovablePartition{}.HintText) - 1;
  if (password && text.empty()) throw ToolError(what + " is empty");
  if (text.size() > limit)
    throw ToolError(what + " is too long (at most " + std::to_string(limit) + " characters)");
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      throw ToolError(what + " holds a control character");
}

}  // namespace

void RunSecrets::read(const RunRecipe& recipe, const std::string& secretsFile) {
  const std::vector<size_t>& luns = recipe.privateLuns;
  // A secrets file for a recipe without private parts is checked all the
  // same: it is likely the file of another recipe.
  if (luns.empty() && secretsFile.empty()) return;
  const std::string from = secretsFile.empty() ? "" : " in " + secretsFile;
  std::ifstream file;
  if (!secretsFile.empty()) {
    file.open(secretsFile, std::ios::binary);
    if (!file) throw ToolError("cannot read the secrets file " + secretsFile);
  }
  const bool terminal = secretsFile.empty() && ::isatty(STDIN_FILENO) != 0;
  // Room for all lines at once: a growing vector would leave copies behind.
  lines_.lines().reserve(2 * luns.size());
  for (const size_t lun : luns) {
    for (const bool password : {true, false}) {
      std::string& line = lines_.add();
      bool ok = false;
      if (file.is_open()) {
        ok = static_cast<bool>(std::getline(file, line));
        strip_line_end(line);
      } else if (terminal) {
        const std::string prompt = "LUN " + std::to_string(lun) +
                                   (password ? " password (all drives): " : " hint (all drives): ");
        ok = read_terminal_line(prompt, password, line);
      } else {
        ok = static_cast<bool>(std::getline(std::cin, line));
        strip_line_end(line);
      }
      if (!ok)
        throw ToolError("no " + std::string(password ? "password" : "hint") + " for LUN " +
                        std::to_string(lun) + from + ": the recipe's private parts need " +
                        std::to_string(2 * luns.size()) +
                        " lines, a password and a hint for each, LUN 0 first");
      check_secret(line, lun, password, from);
    }
  }
  // More lines than the recipe asks for: likely the file of another recipe.
  if (file.is_open()) {
    std::string extra;
    while (std::getline(file, extra)) {
      strip_line_end(extra);
      const bool blank = extra.find_first_not_of(" \t") == std::string::npos;
      wipe(extra);
      if (!blank)
        throw ToolError("the secrets file " + secretsFile + " holds more lines than the " +
                        std::to_string(2 * luns.size()) + " the recipe's private parts need");
    }
  }
}

const std::string& RunSecrets::joined() const {
  if (joined_.lines().empty()) {
    std::string& all = joined_.add();
    size_t size = 0;
    for (const auto& line : lines_.lines()) size += line.size() + 1;
    all.reserve(size);  // one buffer: no copies left behind by growing
    for (const auto& line : lines_.lines()) all.append(line).append("\n");
  }
  return joined_.lines().front();
}

}  // namespace ufdk::tool::provision
