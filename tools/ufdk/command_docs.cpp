/*
 * Turns the command line's own definitions, held in a CLI11 app, into a manual page, completions
 * for bash, zsh and fish, a plain tree of verbs and options, or a Markdown table of exit statuses.
 * dump_commands has walk flatten the app into a list of VerbDoc, each parent before its children,
 * and passes that list to the renderer for the requested kind. bash and zsh first reduce it to the
 * same Tables and differ in array syntax and walker script; the manual page, fish and the tree
 * read the list directly. The text is complete before the output is opened, so a rendering error
 * leaves an existing file untouched.
 */
#include "command_docs.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "exit_codes.h"

namespace ufdk::tool {
namespace {

// One option or positional of a verb. Short names come before long ones, which is_help depends on.
// Empty choices mean that no fixed values are known, and the completions then mostly fall back to
// file names.
struct OptionDoc {
  std::vector<std::string> names;  // "-d", "--drive"; a positional's name alone
  std::string help;
  bool positional = false;
  bool takesValue = false;
  bool required = false;
  std::vector<std::string> choices;
};

// One verb, with its children held by their last word only; a child's own entry is found under
// path + " " + name.
struct VerbDoc {
  std::string path;  // "" for the tool itself, "hidden put"
  std::string help;
  std::vector<std::string> verbs;  // its own verbs
  std::vector<OptionDoc> options;
};

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  // Only spaces are stripped. Without this return, text made of spaces alone would make substr
  // throw.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The values an option takes, where its definition lists them: an IsMember
// check ("{show,set}") or a help text that is only "a | b | c".
std::vector<std::string> choices_of(const CLI::Option& option) {
  std::vector<std::string> choices;
  const std::string type = option.get_type_name();
  const auto open = type.find('{');
  // Searching from the opening brace skips an earlier closing one: "TEXT:{show,set}" gives
  // "show,set".
  const auto close = type.find('}', open == std::string::npos ? 0 : open);
  std::string list;
  char separator = ',';
  if (open != std::string::npos && close != std::string::npos) {
    list = type.substr(open + 1, close - open - 1);
  } else {
    list = option.get_description();
    separator = '|';
    // A help text counts as a list only if it has a bar and otherwise nothing but lower-case
    // letters, digits and spaces. "fat16 | fat32" gives two choices; "Use fat16 | fat32" gives
    // none because of its capital. Rewording a help text can therefore change the completions.
    if (list.find('|') == std::string::npos ||
        list.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789| ") != std::string::npos)
      return choices;
  }
  std::istringstream parts(list);
  for (std::string part; std::getline(parts, part, separator);)
    if (const std::string word = trimmed(part); !word.empty()) choices.push_back(word);
  return choices;
}

// Appends this verb and then, depth first, those below it: "", "hidden", "hidden put". The first
// call passes an empty path, which marks the tool itself throughout the renderers.
void walk(const CLI::App& app, const std::string& path, std::vector<VerbDoc>& verbs) {
  VerbDoc verb;
  verb.path = path;
  verb.help = app.get_description();
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group().empty()) continue;  // kept out of the help on purpose
    OptionDoc doc;
    // Something that has both a flag and a positional name is treated as an option.
    doc.positional = !option->nonpositional();
    if (doc.positional) {
      doc.names.push_back(option->get_name(true));
    } else {
      for (const std::string& s : option->get_snames()) doc.names.push_back("-" + s);
      for (const std::string& l : option->get_lnames()) doc.names.push_back("--" + l);
    }
    doc.help = option->get_description();
    // A plain flag has a type size of 0, so it does not swallow the next word.
    doc.takesValue = doc.positional || option->get_type_size_max() > 0;
    doc.required = option->get_required();
    doc.choices = choices_of(*option);
    verb.options.push_back(std::move(doc));
  }
  // CLI11 keeps option groups as subcommands without a name; there is no word to type for them, so
  // they are no verbs.
  const auto subs = app.get_subcommands([](const CLI::App* a) { return !a->get_name().empty(); });
  for (const CLI::App* sub : subs) verb.verbs.push_back(sub->get_name());
  // The entry is moved away here, so its child names have to be collected before this; the
  // recursion uses subs instead.
  verbs.push_back(std::move(verb));
  for (const CLI::App* sub : subs)
    walk(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), verbs);
}

std::string joined(const std::vector<std::string>& words, const std::string& between = " ") {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : between) + w;
  return out;
}

// Long names are stored last, so "-h, --help" is recognised by its final name.
bool is_help(const OptionDoc& o) {
  return !o.names.empty() && o.names.back() == "--help";
}

// ---- manual page ----

std::string roff(const std::string& text) {
  // Escapes text for the manual page: "--drive" becomes "\-\-drive", which prints real minus
  // signs. A dot or apostrophe at the start would be read as a roff request, so ".img" becomes
  // "\&.img" with a zero-width character in front.
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// Builds the heading of an entry. A verb "put" with a required LETTER and an optional FILE reads
// "ufdk put LETTER [FILE]", with both names in italics; child verbs follow, joined by bars. Flags
// are left to the list under the heading.
std::string man_synopsis(const VerbDoc& verb) {
  std::string line = ".B ufdk " + roff(verb.path);
  for (const OptionDoc& o : verb.options)
    if (o.positional)
      line +=
          o.required ? " \\fI" + roff(o.names[0]) + "\\fP" : " [\\fI" + roff(o.names[0]) + "\\fP]";
  if (!verb.verbs.empty()) line += " " + roff(joined(verb.verbs, "|"));
  return line;
}

std::string man_verbs(const std::vector<VerbDoc>& verbs) {
  std::string out;
  for (const VerbDoc& verb : verbs) {
    // The tool itself gets no entry, so its own options do not appear in this list.
    if (verb.path.empty()) continue;
    // The full stop is added here, so a verb's description should not bring its own. Option help
    // is printed as it is.
    out += ".TP\n" + man_synopsis(verb) + "\n" + roff(verb.help) + ".\n";
    bool list = false;
    for (const OptionDoc& o : verb.options) {
      if (is_help(o)) continue;
      // The indented block is opened at the first option worth listing and closed only if opened,
      // so a verb with nothing but --help gets no empty block.
      if (!list) out += ".RS\n";
      list = true;
      std::string names;
      for (const auto& n : o.names) names += (names.empty() ? "" : ", ") + roff(n);
      out += std::string(".TP\n") + (o.positional ? ".I " : ".B ") + names + "\n" + roff(o.help) +
             "\n";
    }
    if (list) out += ".RE\n";
  }
  return out;
}

std::string man_exit_status() {
  std::string out;
  for (const ExitStatusRow& row : kExitStatuses)
    out += ".TP\n.B " + std::to_string(exit_status(row.exit)) + "\n" + roff(row.meaning) + ".\n";
  // The .PP ends the tagged list, so the note starts a paragraph of its own at the margin.
  return out + ".PP\n" + roff(kInterruptNote) + "\n";
}

// The template's marker lines (roff comments) are replaced by what they name.
std::string man_page(const std::vector<VerbDoc>& verbs, const std::string& templatePath) {
  std::ifstream in(templatePath);
  // dump_commands catches this and reports it as a usage error.
  if (!in) throw std::runtime_error("cannot read " + templatePath);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // The whole line has to equal the marker. A line that differs, even by a trailing space, is
    // copied as an ordinary roff comment and the section stays out.
    if (line == ".\\\" ufdk: verbs")
      out += man_verbs(verbs);
    else if (line == ".\\\" ufdk: exit statuses")
      out += man_exit_status();
    else
      out += line + "\n";
  }
  return out;
}

// ---- completions: one table, read by a small walker in each shell ----

struct Tables {
  // keyed by verb path: its verbs, its option names, its positionals in order
  std::vector<std::pair<std::string, std::string>> verbs, options, positionals;
  // keyed by "path NAME": the values it takes
  std::vector<std::pair<std::string, std::string>> choices;
  // Not keyed by verb: a name that takes a value in one verb is treated so in all of them, so it
  // should not be a plain flag elsewhere.
  std::vector<std::string> valued;  // option names that take a value
};

// Shell arrays take no empty key: the tool itself is "ufdk".
std::string key(const std::string& path) {
  // The walkers build the same string by starting at "ufdk" and appending each verb with a space,
  // so "hidden put" has to become "ufdk hidden put".
  return path.empty() ? "ufdk" : "ufdk " + path;
}

// Flattens the verbs into rows of space-separated words. The shells split these values at spaces
// again, so no name or choice may contain one.
Tables tables(const std::vector<VerbDoc>& verbs) {
  Tables t;
  for (const VerbDoc& verb : verbs) {
    std::vector<std::string> names, positionals;
    for (const OptionDoc& o : verb.options) {
      if (o.positional) {
        // The order matters: the walkers count the words already filled and use that count as an
        // index into this list.
        positionals.push_back(o.names[0]);
      } else {
        names.insert(names.end(), o.names.begin(), o.names.end());
        if (o.takesValue)
          for (const auto& n : o.names)
            if (std::find(t.valued.begin(), t.valued.end(), n) == t.valued.end())
              t.valued.push_back(n);
      }
      if (!o.choices.empty())
        for (const auto& n : o.names)
          t.choices.emplace_back(key(verb.path) + " " + n, joined(o.choices));
    }
    // Written even when there is nothing to list, so every verb path has a row with an empty value
    // at least.
    t.verbs.emplace_back(key(verb.path), joined(verb.verbs));
    t.options.emplace_back(key(verb.path), joined(names));
    t.positionals.emplace_back(key(verb.path), joined(positionals));
  }
  return t;
}

// Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'.
std::string sh_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string shell_array(const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string out = name + "=(\n";
  for (const auto& [key, value] : rows)
    out += "  [" + sh_quoted(key) + "]=" + sh_quoted(value) + "\n";
  return out + ")\n";
}

// zsh fills an associative array from key value pairs.
std::string zsh_array(const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string out = name + "=(\n";
  for (const auto& [key, value] : rows)
    out += "  " + sh_quoted(key) + " " + sh_quoted(value) + "\n";
  return out + ")\n";
}

// Both shells walk the words typed alike: a word naming one of the current
// verb's verbs descends into it, an option that takes a value skips the next
// word, any other word fills the next positional.
constexpr const char* kBashWalker = R"(_ufdk() {
  local cur="${COMP_WORDS[COMP_CWORD]}" prev="${COMP_WORDS[COMP_CWORD-1]}"
  local letters="C D E F G H I J K L M N O P Q R S T U V W X Y Z"
  local at=ufdk argument=0 i word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word="${COMP_WORDS[i]}"
    if [[ "$word" == -* ]]; then
      [[ "$word" != *=* && " $_ufdk_valued " == *" $word "* ]] && ((i++))
      continue
    fi
    if [[ " ${_ufdk_verbs[$at]:-} " == *" $word "* ]]; then
      at="$at $word"; argument=0
    else
      ((argument++))
    fi
  done
  COMPREPLY=()
  if [[ "$prev" == -* && " $_ufdk_valued " == *" $prev "* ]]; then
    if [[ "$prev" == -d || "$prev" == --drive ]]; then
      if [[ "$cur" == *=* ]]; then
        COMPREPLY=($(compgen -f -- "${cur#*=}"))
        COMPREPLY=("${COMPREPLY[@]/#/${cur%%=*}=}")
      else
        COMPREPLY=($(compgen -W "${letters// /= }=" -- "$cur"))
        compopt -o nospace 2>/dev/null
      fi
    elif [[ -n "${_ufdk_choices["$at $prev"]:-}" ]]; then
      COMPREPLY=($(compgen -W "${_ufdk_choices["$at $prev"]:-}" -- "$cur"))
    else
      COMPREPLY=($(compgen -f -- "$cur"))
    fi
    return
  fi
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "${_ufdk_options[$at]:-} ${_ufdk_options[ufdk]:-}" -- "$cur"))
    return
  fi
  local positionals=(${_ufdk_positionals[$at]:-}) words="${_ufdk_verbs[$at]:-}"
  local name="${positionals[$argument]:-}"
  if [[ "$name" == LETTER ]]; then
    words="$words $letters"
  elif [[ -n "$name" && -n "${_ufdk_choices["$at $name"]:-}" ]]; then
    words="$words ${_ufdk_choices["$at $name"]:-}"
  elif [[ -n "$name" ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
  COMPREPLY+=($(compgen -W "$words" -- "$cur"))
}
complete -F _ufdk ufdk
)";

// The same walk in zsh's terms. Arrays count from 1 and words[1] is the command, so the loop
// starts at 2 and argument at 1. zsh does not split plain expansions, hence ${=...} for the
// space-separated rows. The empty -S suffix keeps the cursor right after "E=" for the rest of the
// value. The last line runs the function because the first completion loads this file and expects
// an answer from that same call.
constexpr const char* kZshWalker = R"(_ufdk() {
  local letters=(C D E F G H I J K L M N O P Q R S T U V W X Y Z)
  local at=ufdk argument=1 i word cur="${words[CURRENT]}" prev="${words[CURRENT-1]}"
  for ((i = 2; i < CURRENT; i++)); do
    word="${words[i]}"
    if [[ "$word" == -* ]]; then
      [[ "$word" != *=* && " $_ufdk_valued " == *" $word "* ]] && ((i++))
      continue
    fi
    if [[ " ${_ufdk_verbs[$at]} " == *" $word "* ]]; then
      at="$at $word"; argument=1
    else
      ((argument++))
    fi
  done
  local valueKey="$at $prev"
  if [[ "$prev" == -* && " $_ufdk_valued " == *" $prev "* ]]; then
    if [[ "$prev" == -d || "$prev" == --drive ]]; then
      compadd -S '' -- ${^letters}=
    elif [[ -n "${_ufdk_choices[$valueKey]}" ]]; then
      compadd -- ${=_ufdk_choices[$valueKey]}
    else
      _files
    fi
    return
  fi
  if [[ "$cur" == -* ]]; then
    compadd -- ${=_ufdk_options[$at]} ${=_ufdk_options[ufdk]}
    return
  fi
  local positionals=(${=_ufdk_positionals[$at]})
  local name="${positionals[$argument]}" nameKey="$at ${positionals[$argument]}"
  compadd -- ${=_ufdk_verbs[$at]}
  if [[ "$name" == LETTER ]]; then
    compadd -- $letters
  elif [[ -n "$name" && -n "${_ufdk_choices[$nameKey]}" ]]; then
    compadd -- ${=_ufdk_choices[$nameKey]}
  elif [[ -n "$name" ]]; then
    _files
  fi
}
_ufdk "$@"
)";

// The arrays have to be declared associative before they are filled, or bash would evaluate the
// keys as arithmetic. -g keeps them global even if the script is sourced inside a function, since
// the walker reads them later by these names.
std::string bash_completion(const Tables& t) {
  return "# bash completion for ufdk, generated from its command definitions.\n" +
         std::string("declare -gA _ufdk_verbs _ufdk_options _ufdk_positionals _ufdk_choices\n") +
         shell_array("_ufdk_verbs", t.verbs) + shell_array("_ufdk_options", t.options) +
         shell_array("_ufdk_positionals", t.positionals) + shell_array("_ufdk_choices", t.choices) +
         "_ufdk_valued=" + sh_quoted(joined(t.valued)) + "\n" + kBashWalker;
}

// The #compdef line has to stay first: zsh's completion system reads it to tie the file to the
// command.
std::string zsh_completion(const Tables& t) {
  return "#compdef ufdk\n# zsh completion for ufdk, generated from its command definitions.\n" +
         std::string("typeset -gA _ufdk_verbs _ufdk_options _ufdk_positionals _ufdk_choices\n") +
         zsh_array("_ufdk_verbs", t.verbs) + zsh_array("_ufdk_options", t.options) +
         zsh_array("_ufdk_positionals", t.positionals) + zsh_array("_ufdk_choices", t.choices) +
         "_ufdk_valued=" + sh_quoted(joined(t.valued)) + "\n" + kZshWalker;
}

// fish: one line per verb and option, each guarded by the verbs on its path.
std::string fish_completion(const std::vector<VerbDoc>& verbs) {
  std::string out = "# fish completion for ufdk, generated from its command definitions.\n";
  // Turns file names off for the whole command; the lines below that do want them switch them back
  // on with -F.
  out += "complete -c ufdk -f\n";
  for (const VerbDoc& verb : verbs) {
    std::istringstream words(verb.path);
    std::string condition;
    for (std::string w; words >> w;)
      condition +=
          (condition.empty() ? "" : "; and ") + std::string("__fish_seen_subcommand_from ") + w;
    // Child verbs are offered only until one of them has been typed. For "hidden" with the verbs
    // put and get, the guard is: hidden seen, and neither put nor get seen.
    const std::string below = verb.verbs.empty()
                                  ? std::string()
                                  : "not __fish_seen_subcommand_from " + joined(verb.verbs);
    std::string verbCondition = condition;
    if (!below.empty()) verbCondition += (verbCondition.empty() ? "" : "; and ") + below;
    // Replaces the guard built above: the top verbs are offered until the first word that is no
    // option.
    if (verb.path.empty()) verbCondition = "__fish_use_subcommand";
    for (const std::string& name : verb.verbs) {
      std::string help;
      for (const VerbDoc& v : verbs)
        if (v.path == (verb.path.empty() ? name : verb.path + " " + name)) help = v.help;
      out += "complete -c ufdk -n " + sh_quoted(verbCondition) + " -a " + sh_quoted(name) + " -d " +
             sh_quoted(help) + "\n";
    }
    for (const OptionDoc& o : verb.options) {
      std::string line = "complete -c ufdk";
      // The tool's own options have no condition and so are offered after every verb.
      if (!condition.empty()) line += " -n " + sh_quoted(condition);
      if (o.positional) {
        // Fixed values are offered as words and other positionals as files. A LETTER without
        // choices gets no line, since a file name would be wrong there.
        if (!o.choices.empty())
          out += line + " -a " + sh_quoted(joined(o.choices)) + " -d " + sh_quoted(o.help) + "\n";
        else if (o.names[0] != "LETTER")
          out += line + " -F -d " + sh_quoted(o.help) + "\n";
        continue;
      }
      // A name of two characters is a short one: "-d" gives "-s d", "--drive" gives "-l drive".
      // All names share one line, so fish treats them as one option.
      for (const auto& n : o.names)
        line += n.size() == 2 ? " -s " + n.substr(1) : " -l " + n.substr(2);
      // -r demands a value and -F allows files for it; -x demands one and allows only the listed
      // words.
      if (o.takesValue)
        line += o.choices.empty() ? " -r -F" : " -x -a " + sh_quoted(joined(o.choices));
      out += line + " -d " + sh_quoted(o.help) + "\n";
    }
  }
  return out;
}

// Tab-separated lines in walk order. An option of the tool itself has an empty second field,
// "option", "", "--help", so a reader must not merge tabs. Positionals are left out.
std::string tree(const std::vector<VerbDoc>& verbs) {
  std::string out;
  for (const VerbDoc& verb : verbs) {
    if (!verb.path.empty()) out += "verb\t" + verb.path + "\n";
    for (const OptionDoc& o : verb.options)
      for (const auto& n : o.names)
        if (!o.positional) out += "option\t" + verb.path + "\t" + n + "\n";
  }
  return out;
}

// Meanings go into the table unescaped, so a bar in one would split its cell.
std::string exit_table() {
  std::string out = "| status | meaning |\n|---|---|\n";
  for (const ExitStatusRow& row : kExitStatuses)
    out += "| " + std::to_string(exit_status(row.exit)) + " | " + row.meaning + " |\n";
  return out;
}

}  // namespace

// Returns the process exit status. templatePath is read only for the manual page, and an output of
// "-" means standard output.
int dump_commands(CLI::App& app, const std::string& kind, const std::string& output,
                  const std::string& templatePath) {
  std::vector<VerbDoc> verbs;
  walk(app, "", verbs);
  std::string text;
  try {
    if (kind == "tree")
      text = tree(verbs);
    else if (kind == "man")
      text = man_page(verbs, templatePath);
    else if (kind == "bash")
      text = bash_completion(tables(verbs));
    else if (kind == "zsh")
      text = zsh_completion(tables(verbs));
    else if (kind == "fish")
      text = fish_completion(verbs);
    else if (kind == "exit-table")
      text = exit_table();
    else
      throw std::runtime_error("unknown kind '" + kind + "'");
  } catch (const std::exception& e) {
    // An unknown kind and an unreadable template both end here as usage errors; an output that
    // cannot be written counts as a failure instead.
    std::cerr << "ufdk: --dump-commands: " << e.what() << "\n";
    return exit_status(ExitCode::Usage);
  }
  if (output == "-") {
    std::cout << text;
    return exit_status(ExitCode::Done);
  }
  // Binary mode keeps line ends as a bare \n on Windows too, which the shell scripts need.
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  // A file that could not be opened is caught here as well, because the stream is then already in
  // a failed state.
  if (!(out << text)) {
    std::cerr << "ufdk: --dump-commands: cannot write " << output << "\n";
    return exit_status(ExitCode::Failed);
  }
  return exit_status(ExitCode::Done);
}

}  // namespace ufdk::tool
