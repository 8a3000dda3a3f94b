// The manual page, the shell completions and the exit-status table, written
// from the command definitions themselves at build time, so that every verb
// and option a change adds appears in them.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace ufdk::tool {

// ufdk --dump-commands KIND OUTPUT [TEMPLATE]: KIND is tree (every verb and
// option, a line each), man (TEMPLATE with its marked sections filled),
// bash, zsh, fish or exit-table (Markdown). Returns the exit status.
int dump_commands(CLI::App& app, const std::string& kind, const std::string& output,
                  const std::string& templatePath);

}  // namespace ufdk::tool
