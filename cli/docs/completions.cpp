// Completion scripts for bash, zsh, fish, elvish and PowerShell, all from one flattened table of
// the command tree: each script walks the words typed so far to find the command path, then
// offers that path's subcommands, options, or the possible values of the option before the cursor.
#include <ostream>
#include <string>

#include "cli/docs/comp_table.hpp"
#include "cli/handlers.hpp"

namespace vek::cli {
namespace {

using docs::CompNode;

// Single-quoted for POSIX shells: ' becomes '\''.
std::string sh_quote(const std::string& s) {
  // Single quotes in a POSIX shell allow no escape inside them, so a quote must close the string,
  // add an escaped quote and open it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Single-quoted for fish and elvish-like rules: backslash and quote escaped.
std::string fish_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Single-quoted for elvish and PowerShell: a quote is doubled.
std::string doubled_quote(const std::string& s) {
  // Backslashes pass through unchanged, as neither shell gives them meaning inside single quotes;
  // it's becomes 'it''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

// The separator depends on s before this word is added, so no space leads or trails, and a node
// without words gives an empty string. Bash's compgen splits the result on whitespace again, so a
// word containing a space would turn into two candidates.
std::string join_words(const CompNode& n) {
  std::string s;
  for (const auto& w : n.words) s += (s.empty() ? "" : " ") + w.word;
  return s;
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& w : v) s += (s.empty() ? "" : " ") + w;
  return s;
}

// Each table lookup becomes an arm of a shell case. path starts as the program name, so the root
// node's key must equal name; for vek log the walk tests vek__log and path takes the child's key.
// Words matching no arm leave path unchanged. The loop stops before COMP_CWORD because that word
// is still being typed.
void write_bash(const std::vector<CompNode>& table, const std::string& name, std::ostream& out) {
  std::string fn = "_" + name;
  out << fn << "() {\n"
      << "    local cur prev path i w opts\n"
      << "    COMPREPLY=()\n"
      << "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
      << "    prev=\"\"\n"
      << "    [[ ${COMP_CWORD} -gt 0 ]] && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      << "    path=" << sh_quote(name) << "\n"
      << "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
      << "        w=\"${COMP_WORDS[i]}\"\n"
      << "        case \"${path}__${w}\" in\n";
  for (const auto& n : table)
    for (const auto& [word, child] : n.children)
      out << "            " << sh_quote(n.key + "__" + word) << ") path=" << sh_quote(child) << " ;;\n";
  out << "        esac\n"
      << "    done\n"
      << "    case \"${path}__${prev}\" in\n";
  // These arms are tested before the node's own words and each returns, so an option waiting for
  // its value hides the subcommands and other options.
  for (const auto& n : table)
    for (const auto& vo : n.value_options) {
      out << "        " << sh_quote(n.key + "__" + vo.word) << ")\n";
      // Without fixed values COMPREPLY stays empty, and the -o bashdefault -o default registration
      // below falls back to bash's own completion, file names included.
      if (vo.values.empty())
        out << "            return 0 ;;\n";
      else
        out << "            COMPREPLY=($(compgen -W " << sh_quote(join(vo.values)) << " -- \"${cur}\"))\n"
            << "            return 0 ;;\n";
    }
  out << "    esac\n"
      << "    case \"${path}\" in\n";
  for (const auto& n : table) out << "        " << sh_quote(n.key) << ") opts=" << sh_quote(join_words(n)) << " ;;\n";
  // The -- stops a cur such as --js from being read as an option of compgen itself. nosort, which
  // keeps the table's order, needs bash 4.4; && binds tighter than || inside [[ ]], so the test
  // accepts 4.4 and up as well as later major versions.
  out << "        *) opts=\"\" ;;\n"
      << "    esac\n"
      << "    COMPREPLY=($(compgen -W \"${opts}\" -- \"${cur}\"))\n"
      << "    return 0\n"
      << "}\n\n"
      << "if [[ \"${BASH_VERSINFO[0]}\" -eq 4 && \"${BASH_VERSINFO[1]}\" -ge 4 || \"${BASH_VERSINFO[0]}\" -gt 4 ]]; then\n"
      << "    complete -F " << fn << " -o nosort -o bashdefault -o default " << name << "\n"
      << "else\n"
      << "    complete -F " << fn << " -o bashdefault -o default " << name << "\n"
      << "fi\n";
}

// In zsh words counts from 1 with the program first, so the walk starts at 2 and ends before
// CURRENT, the cursor's word. The variable is path_key because zsh ties path to PATH, and a local
// path would upset command lookup inside the function.
void write_zsh(const std::vector<CompNode>& table, const std::string& name, std::ostream& out) {
  std::string fn = "_" + name;
  out << "#compdef " << name << "\n\n"
      << fn << "() {\n"
      << "    local path_key=" << sh_quote(name) << " prev w i\n"
      << "    local -a cands descs\n"
      << "    for ((i = 2; i < CURRENT; i++)); do\n"
      << "        w=\"${words[i]}\"\n"
      << "        case \"${path_key}__${w}\" in\n";
  for (const auto& n : table)
    for (const auto& [word, child] : n.children)
      out << "            (" << sh_quote(n.key + "__" + word) << ") path_key=" << sh_quote(child) << " ;;\n";
  out << "        esac\n"
      << "    done\n"
      << "    prev=\"${words[CURRENT-1]}\"\n"
      << "    case \"${path_key}__${prev}\" in\n";
  for (const auto& n : table)
    for (const auto& vo : n.value_options) {
      out << "        (" << sh_quote(n.key + "__" + vo.word) << ")\n";
      // Both arms return before _describe runs, so the node's words are not mixed in with files or
      // option values.
      if (vo.values.empty())
        out << "            _files\n            return ;;\n";
      else
        out << "            cands=(" << join(vo.values) << ")\n            compadd -a cands\n            return ;;\n";
    }
  out << "    esac\n"
      << "    case \"${path_key}\" in\n";
  for (const auto& n : table) {
    out << "        (" << sh_quote(n.key) << ")\n            descs=(\n";
    for (const auto& w : n.words) {
      std::string entry = w.word;
      std::string escaped;
      // _describe splits an entry at its first unescaped colon, so colons in the word are escaped
      // and the description is left alone: a:b described as text gives a\:b:text.
      for (char c : entry) {
        if (c == ':') escaped += '\\';
        escaped += c;
      }
      out << "                " << sh_quote(escaped + ":" + w.description) << "\n";
    }
    out << "            ) ;;\n";
  }
  // When zsh autoloads the script, its body runs under the function's own name, so funcstack[1]
  // matches and the first completion is answered by calling the new definition. When sourced, the
  // test fails and compdef registers it, which needs compinit to have run.
  out << "    esac\n"
      << "    _describe -t commands " << sh_quote(name) << " descs\n"
      << "}\n\n"
      << "if [ \"$funcstack[1]\" = \"" << fn << "\" ]; then\n"
      << "    " << fn << " \"$@\"\n"
      << "else\n"
      << "    compdef " << fn << " " << name << "\n"
      << "fi\n";
}

// Fish gets a helper that prints the current path, and one complete line per word of a node.
// commandline -opc leaves out the token being typed, and tokens[1] is the program, so the walk
// begins at 2.
void write_fish(const std::vector<CompNode>& table, const std::string& name, std::ostream& out) {
  std::string fn = "__" + name + "_path";
  out << "function " << fn << "\n"
      << "    set -l tokens (commandline -opc)\n"
      << "    set -l path " << fish_quote(name) << "\n"
      << "    for t in $tokens[2..-1]\n"
      << "        switch \"$path\"__\"$t\"\n";
  for (const auto& n : table)
    for (const auto& [word, child] : n.children)
      out << "            case " << fish_quote(n.key + "__" + word) << "\n                set path " << fish_quote(child)
          << "\n";
  // -f turns file completion off for the whole command; options with free values turn it back on
  // with -F below.
  out << "        end\n"
      << "    end\n"
      << "    echo $path\n"
      << "end\n\n"
      << "complete -c " << name << " -f\n";
  for (const auto& n : table) {
    // Fish evaluates this string at completion time, so the line applies only where the helper's
    // path equals this node's key. The key stands unquoted inside test and so must hold no spaces.
    std::string cond = " -n " + fish_quote("test (" + fn + ") = " + n.key);
    for (const auto& w : n.words) {
      std::string spec;
      // Fish wants option names without dashes: --json becomes -l json and -v becomes -s v.
      // Anything else, such as log, is an argument offered with -a.
      if (w.word.starts_with("--"))
        spec = " -l " + w.word.substr(2);
      else if (w.word.size() == 2 && w.word[0] == '-')
        spec = " -s " + w.word.substr(1);
      else
        spec = " -a " + fish_quote(w.word);
      for (const auto& vo : n.value_options)
        if (vo.word == w.word) {
          // -x demands a value and keeps files out; -r -F demands a value and offers files.
          if (!vo.values.empty()) spec += " -x -a " + fish_quote(join(vo.values));
          else spec += " -r -F";
        }
      out << "complete -c " << name << cond << spec << " -d " << fish_quote(w.description) << "\n";
    }
  }
}

// Elvish gets data instead of case arms: maps of child paths, option values and node words, read
// by one closure. Its words end with the one being typed, so with n of them the walk covers
// indexes 1 to n - 2, and the word before the cursor is at n - 2.
void write_elvish(const std::vector<CompNode>& table, const std::string& name, std::ostream& out) {
  out << "use builtin\nuse str\n\n"
      << "var " << name << "-children = [\n";
  for (const auto& n : table)
    for (const auto& [word, child] : n.children)
      out << "    &" << doubled_quote(n.key + "__" + word) << "=" << doubled_quote(child) << "\n";
  out << "]\n\nvar " << name << "-values = [\n";
  for (const auto& n : table)
    for (const auto& vo : n.value_options) {
      // An option without fixed values still gets an entry, with an empty list: has-key then
      // succeeds and nothing is offered, instead of the node's words.
      out << "    &" << doubled_quote(n.key + "__" + vo.word) << "=[";
      for (size_t i = 0; i < vo.values.size(); ++i) out << (i ? " " : "") << doubled_quote(vo.values[i]);
      out << "]\n";
    }
  out << "]\n\nvar " << name << "-words = [\n";
  for (const auto& n : table) {
    out << "    &" << doubled_quote(n.key) << "=[";
    for (size_t i = 0; i < n.words.size(); ++i) out << (i ? " " : "") << doubled_quote(n.words[i].word);
    out << "]\n";
  }
  out << "]\n\n"
      << "set edit:completion:arg-completer[" << name << "] = {|@words|\n"
      << "    var path = " << doubled_quote(name) << "\n"
      << "    var n = (count $words)\n"
      << "    for i [(range 1 (- $n 1))] {\n"
      << "        var key = $path'__'$words[$i]\n"
      << "        if (has-key $" << name << "-children $key) {\n"
      << "            set path = $" << name << "-children[$key]\n"
      << "        }\n"
      << "    }\n"
      << "    var vkey = ''\n"
      << "    if (> $n 1) {\n"
      << "        set vkey = $path'__'$words[(- $n 2)]\n"
      << "    }\n"
      << "    if (has-key $" << name << "-values $vkey) {\n"
      << "        all $" << name << "-values[$vkey]\n"
      << "    } elif (has-key $" << name << "-words $path) {\n"
      << "        all $" << name << "-words[$path]\n"
      << "    }\n"
      << "}\n";
}

void write_powershell(const std::vector<CompNode>& table, const std::string& name, std::ostream& out) {
  out << "using namespace System.Management.Automation\n\n"
      << "Register-ArgumentCompleter -Native -CommandName " << doubled_quote(name) << " -ScriptBlock {\n"
      << "    param($wordToComplete, $commandAst, $cursorPosition)\n"
      << "    $children = @{\n";
  for (const auto& n : table)
    for (const auto& [word, child] : n.children)
      out << "        " << doubled_quote(n.key + "__" + word) << " = " << doubled_quote(child) << "\n";
  out << "    }\n    $values = @{\n";
  for (const auto& n : table)
    for (const auto& vo : n.value_options) {
      out << "        " << doubled_quote(n.key + "__" + vo.word) << " = @(";
      for (size_t i = 0; i < vo.values.size(); ++i) out << (i ? ", " : "") << doubled_quote(vo.values[i]);
      out << ")\n";
    }
  out << "    }\n    $words = @{\n";
  for (const auto& n : table) {
    out << "        " << doubled_quote(n.key) << " = @(";
    for (size_t i = 0; i < n.words.size(); ++i) out << (i ? ", " : "") << doubled_quote(n.words[i].word);
    out << ")\n";
  }
  // An empty wordToComplete means the cursor follows a space and every element is complete;
  // otherwise the last element is still being typed and is left out. With vek lo there are 2
  // elements, last is 1, the loop does not run and the root's words are filtered by lo*. Only from
  // last 2 on does a word stand between program and cursor.
  out << "    }\n"
      << "    $elements = @($commandAst.CommandElements | ForEach-Object { $_.ToString() })\n"
      << "    $last = $elements.Count\n"
      << "    if ($wordToComplete -ne '') { $last = $elements.Count - 1 }\n"
      << "    $path = " << doubled_quote(name) << "\n"
      << "    for ($i = 1; $i -lt $last; $i++) {\n"
      << "        $key = $path + '__' + $elements[$i]\n"
      << "        if ($children.ContainsKey($key)) { $path = $children[$key] }\n"
      << "    }\n"
      << "    $cands = $words[$path]\n"
      << "    if ($last -ge 2) {\n"
      << "        $vkey = $path + '__' + $elements[$last - 1]\n"
      << "        if ($values.ContainsKey($vkey)) { $cands = $values[$vkey] }\n"
      << "    }\n"
      << "    $cands | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n"
      << "        [CompletionResult]::new($_, $_, [CompletionResultType]::ParameterValue, $_)\n"
      << "    }\n"
      << "}\n";
}

}  // namespace

// The writers put name bare into function names, variable names or registration lines, so it must
// be a plain word. The switch has no default: a value outside the listed shells writes nothing.
void completions(CompletionShell shell, const args::CommandDef& tree, std::string_view name, std::ostream& out) {
  auto table = docs::completion_table(tree, name);
  std::string n(name);
  switch (shell) {
    case CompletionShell::Bash: write_bash(table, n, out); break;
    case CompletionShell::Elvish: write_elvish(table, n, out); break;
    case CompletionShell::Fish: write_fish(table, n, out); break;
    case CompletionShell::Powershell: write_powershell(table, n, out); break;
    case CompletionShell::Zsh: write_zsh(table, n, out); break;
  }
}

}  // namespace vek::cli
