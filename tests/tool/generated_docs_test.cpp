// The manual page and the completions are written from the command
// definitions at build time: every verb and option the tool has appears in
// each, and each shell takes its file.
#include <cstdlib>
#include <sstream>

#include "tool/tool_session.h"

namespace ufdk::tooltest {
namespace {

#if defined(UFDK_GENERATED_DOCS)

struct Entry {
  std::string verb;    // "" for the tool itself, "emu fault"
  std::string option;  // "" for the verb alone
};

// The tool's own walk of its definitions, a line each.
std::vector<Entry> entries(const std::string& tree) {
  std::vector<Entry> out;
  std::istringstream lines(tree);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string kind, verb, option;
    std::getline(fields, kind, '\t');
    std::getline(fields, verb, '\t');
    std::getline(fields, option, '\t');
    out.push_back({verb, kind == "option" ? option : ""});
  }
  return out;
}

std::string roff(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// The words a completion table gives a verb: the line "  ['ufdk VERB']='...'"
// (bash) or "  'ufdk VERB' '...'" (zsh) of the named array.
std::string table_row(const std::string& script, const std::string& array,
                      const std::string& verb) {
  const auto at = script.find(array + "=(\n");
  if (at == std::string::npos) return {};
  const auto end = script.find("\n)\n", at);
  const std::string name = "'ufdk" + (verb.empty() ? "" : " " + verb) + "'";
  const bool bash = script.find("  [", at) < end;
  const std::string key = "  " + (bash ? "[" + name + "]='" : name + " '");
  const auto row = script.find(key, at);
  if (row == std::string::npos || row > end) return {};
  const auto from = row + key.size();
  return " " + script.substr(from, script.find('\'', from) - from) + " ";
}

class GeneratedDocs : public ToolSession {};

TEST_F(GeneratedDocs, EveryVerbAndOptionAppearsInTheManualPageAndEachCompletion) {
  const std::filesystem::path dir = UFDK_GENERATED_DOCS;
  const ToolRun tree = ufdk({"--dump-commands", "tree", "-"});
  ASSERT_TRUE(tree.ok()) << tree;
  const auto all = entries(tree.out);
  // The verbs later changes brought are there, so the walk reaches them.
  for (const char* verb : {"provision", "emu fault", "label", "records list", "hidden put"})
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const Entry& e) { return e.verb == verb; }))
        << verb;

  const std::string man = read_file(dir / "ufdk.1");
  const std::string bash = read_file(dir / "completion" / "ufdk");
  const std::string zsh = read_file(dir / "completion" / "_ufdk");
  const std::string fish = read_file(dir / "completion" / "ufdk.fish");
  for (const Entry& e : all) {
    SCOPED_TRACE(e.verb + " " + e.option);
    const std::string word = e.option.empty() ? e.verb.substr(e.verb.rfind(' ') + 1) : e.option;
    if (e.option.empty()) {
      EXPECT_TRUE(contains(man, ".B ufdk " + roff(e.verb))) << "man page";
      const std::string parent = e.verb.find(' ') == std::string::npos
                                     ? std::string()
                                     : e.verb.substr(0, e.verb.rfind(' '));
      EXPECT_TRUE(contains(table_row(bash, "_ufdk_verbs", parent), " " + word + " ")) << "bash";
      EXPECT_TRUE(contains(table_row(zsh, "_ufdk_verbs", parent), " " + word + " ")) << "zsh";
      EXPECT_TRUE(contains(fish, "-a '" + word + "'")) << "fish";
      continue;
    }
    if (e.option != "--help" && e.option != "-h") {
      EXPECT_TRUE(contains(man, roff(e.option))) << "man page";
    }
    EXPECT_TRUE(contains(table_row(bash, "_ufdk_options", e.verb), " " + word + " ")) << "bash";
    EXPECT_TRUE(contains(table_row(zsh, "_ufdk_options", e.verb), " " + word + " ")) << "zsh";
    const std::string fishName =
        word.size() == 2 ? " -s " + word.substr(1) : " -l " + word.substr(2);
    EXPECT_TRUE(contains(fish, fishName)) << "fish";
  }
  // The files are what this very binary writes, not left over from another.
  const ToolRun again = ufdk({"--dump-commands", "bash", "-"});
  EXPECT_EQ(again.out, bash);
  // The exit statuses of the manual page are the table --help prints.
  const ToolRun help = ufdk({"--help"});
  for (const char* status : {"cancelled: declined at a confirmation", "a question's answer is no"})
    EXPECT_TRUE(contains(man, status) && contains(help.out, status)) << status;
}

// docs/json.md holds the table the tool prints.
TEST_F(GeneratedDocs, TheDocumentedExitStatusesAreTheToolsTable) {
  const std::string doc = read_file(std::filesystem::path(UFDK_SOURCE_DIR) / "docs" / "json.md");
  const std::string begin = "<!-- exit statuses: begin -->\n", end = "<!-- exit statuses: end -->";
  const auto from = doc.find(begin), to = doc.find(end);
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << "markers in docs/json.md";
  const ToolRun table = ufdk({"--dump-commands", "exit-table", "-"});
  ASSERT_TRUE(table.ok()) << table;
  EXPECT_EQ(doc.substr(from + begin.size(), to - from - begin.size()), table.out);
}

TEST_F(GeneratedDocs, EachShellTakesItsCompletion) {
  const std::filesystem::path dir = UFDK_GENERATED_DOCS;
  const auto run = [](const std::string& command) { return std::system(command.c_str()); };
  EXPECT_EQ(run("bash -n " + (dir / "completion" / "ufdk").string()), 0);
  if (run("command -v zsh >/dev/null 2>&1") == 0) {
    EXPECT_EQ(run("zsh -n " + (dir / "completion" / "_ufdk").string()), 0);
  }
  if (run("command -v fish >/dev/null 2>&1") == 0) {
    EXPECT_EQ(run("fish --no-execute " + (dir / "completion" / "ufdk.fish").string()), 0);
  }
  if (run("command -v man >/dev/null 2>&1") == 0) {
    EXPECT_EQ(run("MANWIDTH=80 man --warnings -l " + (dir / "ufdk.1").string() + " >/dev/null 2>" +
                  path("man.err").string()),
              0);
    EXPECT_EQ(read_file(path("man.err")), "") << "groff warnings";
  }
}

#endif

}  // namespace
}  // namespace ufdk::tooltest
