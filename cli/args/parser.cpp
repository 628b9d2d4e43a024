/*
 * Walks the argument words once, left to right, against the command tree and yields either the
 * matched values or the text and exit code to print instead. One level of the matcher handles one
 * command: options and words collect in a map, and a subcommand's name makes it recurse with the
 * same word cursor. A command without subcommands has its map validated before it becomes the
 * result. The first help request, version request or fault ends the parse at once. Globals are
 * gathered across levels and written last, to the root's matches.
 */
#include "cli/args/parser.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "cli/args/help.hpp"
#include "cli/args/suggest.hpp"
#include "cli/args/values.hpp"

namespace vek::cli::args {
namespace {

// A lone "-" is a plain word, but "-1" looks like an option.
bool option_like(const std::string& t) { return t.size() > 1 && t[0] == '-'; }

// What one command's words supplied for one argument. An entry in the map means the argument was
// given, which validate and fill rely on; defaults never create one.
struct Given {
  std::vector<std::string> values;
  int occurrences = 0;
  int seq = 0;  // order of the first occurrence across the command line
};

// Serves one parse. It keeps references and pointers into the tree and the words, so both must
// outlive it and stay unchanged while it runs.
class Matcher {
 public:
  Matcher(const CommandDef& root, const std::vector<std::string>& toks) : root_(root), toks_(toks) {
    for (const auto& a : root.args)
      if (a.global) globals_.push_back(&a);
  }

  ParseOutcome run() {
    Matches m;
    Level lv{&root_, root_.name, {}, true};
    if (auto exit = level(lv, m)) return std::move(*exit);
    // A global may be given below the root, after the root's fill has run, so its final true or
    // false is written here. Only presence counts: this replaces what fill stored under the id.
    for (const ArgDef* g : globals_) m.values[g->id] = {global_seen_.count(g->id) ? "true" : "false"};
    return m;
  }

 private:
  const CommandDef& root_;
  const std::vector<std::string>& toks_;
  // Index of the next unread word, shared by all levels, so a subcommand carries on where its
  // parent stopped.
  size_t i_ = 0;
  int seq_ = 0;
  std::vector<const ArgDef*> globals_;
  std::map<std::string, bool> global_seen_;

  static ParseExit error(const Level& lv, const std::string& msg, std::vector<std::string> context = {},
                         const std::string& tip = {}) {
    return {2, render_usage_error(msg, context, tip, usage_line(lv)), true};
  }

  ParseExit version() const { return {0, root_.name + " " + root_.version + "\n", false}; }

  static const ArgDef* find_long(const Level& lv, std::string_view name) {
    // The empty check keeps positionals out: "--=x" yields an empty name, which would otherwise
    // match them.
    for (const auto& a : lv.cmd->args)
      if (!a.long_name.empty() && a.long_name == name) return &a;
    for (const ArgDef* g : lv.globals)
      if (g->long_name == name) return g;
    return nullptr;
  }

  static const ArgDef* find_short(const Level& lv, char c) {
    for (const auto& a : lv.cmd->args)
      if (a.short_name == c) return &a;
    for (const ArgDef* g : lv.globals)
      if (g->short_name == c) return g;
    return nullptr;
  }

  static bool has_positionals(const CommandDef& c) {
    return std::any_of(c.args.begin(), c.args.end(), [](const ArgDef& a) { return a.positional(); });
  }

  // For "--colr=x", `shown` is "--colr" and `whole` the full word. A similar long name gives the
  // tip; failing that, a command with positionals gets the advice to use "--".
  ParseExit unknown_option(const Level& lv, const std::string& shown, const std::string& whole,
                           bool is_long) const {
    std::string tip;
    if (is_long) {
      std::vector<std::string> longs;
      for (const auto& a : lv.cmd->args)
        if (!a.long_name.empty()) longs.push_back(a.long_name);
      for (const ArgDef* g : lv.globals) longs.push_back(g->long_name);
      longs.push_back("help");
      if (lv.is_root) longs.push_back("version");
      auto name = shown.substr(2);
      auto close = similar(name, longs);
      if (!close.empty()) tip = "a similar argument exists: '--" + close.front() + "'";
    }
    if (tip.empty() && has_positionals(*lv.cmd)) tip = "to pass '" + whole + "' as a value, use '-- " + whole + "'";
    return error(lv, "unexpected argument '" + shown + "' found", {}, tip);
  }

  // Adds one value (or, for a flag, the occurrence) to an argument; refuses repeats and bad values.
  std::optional<ParseExit> record(const Level& lv, std::map<std::string, Given>& given, const ArgDef& a,
                                  const std::string& value, bool new_occurrence) {
    Given& g = given[a.id];
    if (new_occurrence) {
      // The map belongs to one level, so a global flag may stand once before and once after a
      // subcommand's name, but not twice at the same level.
      if ((a.takes == Takes::One || a.takes == Takes::Flag) && g.occurrences > 0)
        return error(lv, "the argument '" + arg_display(a) + "' cannot be used multiple times");
      if (g.occurrences == 0) g.seq = seq_++;
      ++g.occurrences;
    }
    if (a.global) global_seen_[a.id] = true;
    if (a.takes == Takes::Flag) {
      g.values = {"true"};
      return std::nullopt;
    }
    std::vector<std::string> pieces;
    if (a.delimiter) {
      size_t start = 0;
      // With ',' as the delimiter, "a,,b" gives "a", "" and "b", and "a," ends in an empty piece.
      // Each piece is checked by itself, so the argument's type decides whether an empty one
      // passes.
      while (true) {
        size_t at = value.find(a.delimiter, start);
        pieces.push_back(value.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
      }
    } else {
      pieces.push_back(value);
    }
    for (auto& p : pieces) {
      ValueCheck check = check_value(a, p);
      std::vector<std::string> ctx;
      if (!a.choices.empty()) {
        std::string list = "  [possible values: ";
        for (size_t k = 0; k < a.choices.size(); ++k) list += (k ? ", " : "") + a.choices[k];
        ctx.push_back(list + "]");
      }
      switch (check.fault) {
        case ValueFault::None:
          break;
        case ValueFault::Empty:
          return error(lv, "a value is required for '" + arg_display(a) + "' but none was supplied", ctx);
        case ValueFault::NotUtf8:
          return error(lv, "invalid UTF-8 was detected");
        case ValueFault::Invalid: {
          std::string msg = "invalid value '" + p + "' for '" + arg_display(a) + "'";
          if (!check.reason.empty()) msg += ": " + check.reason;
          return error(lv, msg, ctx);
        }
      }
      g.values.push_back(std::move(p));
    }
    return std::nullopt;
  }

  // Follows the words after "help" down the tree: "help a b" renders the help of "a b", and "help"
  // alone that of the current level. Words after -h or --help are not read.
  std::optional<ParseExit> help_subcommand(const Level& lv) {
    // Static because a Level points to its command, and target may still point here when
    // render_help runs.
    static const CommandDef help_cmd = help_command();
    Level target = lv;
    while (i_ < toks_.size()) {
      const std::string& name = toks_[i_++];
      if (name == "-h" || name == "--help") {
        target = Level{&help_cmd, lv.path + " help", lv.globals, false};
        break;
      }
      const CommandDef* sc = target.cmd->find_sub(name);
      if (!sc && name == "help" && target.cmd->is_group()) {
        target = Level{&help_cmd, target.path + " help", globals_, false};
        continue;
      }
      if (!sc) {
        std::vector<std::string> names;
        for (const auto& s : target.cmd->subcommands) names.push_back(s.name);
        auto close = similar(name, names);
        std::string tip = close.empty() ? "" : "a similar subcommand exists: '" + close.front() + "'";
        return error(target, "unrecognized subcommand '" + name + "'", {}, tip);
      }
      target = Level{sc, target.path + " " + name, globals_, false};
    }
    return ParseExit{0, render_help(target), false};
  }

  // Reads one command's words from the cursor on; nullopt means `out` is complete. The order of
  // the tests matters: an open trailing list takes everything, then comes an open Many option,
  // then "--", long options, short options and last plain words.
  std::optional<ParseExit> level(const Level& lv, Matches& out) {
    const CommandDef& c = *lv.cmd;
    if (c.help_on_empty && i_ == toks_.size()) return ParseExit{2, render_help(lv), true};

    std::vector<const ArgDef*> positionals;
    for (const auto& a : c.args)
      if (a.positional()) positionals.push_back(&a);

    std::map<std::string, Given> given;
    size_t pos_idx = 0;
    bool escaped = false;
    const ArgDef* pending_many = nullptr;
    const ArgDef* trailing = nullptr;

    while (i_ < toks_.size()) {
      const std::string& tok = toks_[i_++];
      if (trailing) {
        if (auto e = record(lv, given, *trailing, tok, false)) return e;
        continue;
      }
      if (!escaped && pending_many) {
        if (!option_like(tok)) {
          if (auto e = record(lv, given, *pending_many, tok, false)) return e;
          continue;
        }
        // The word that ends the list is not consumed by it; the tests below parse it.
        pending_many = nullptr;
      }
      if (!escaped && tok == "--") {
        escaped = true;
        continue;
      }
      if (!escaped && tok.size() > 2 && tok.starts_with("--")) {
        std::string body = tok.substr(2);
        // Splits at the first '=', so "--x=a=b" has the value "a=b". "--x=" attaches an empty
        // value, which goes to record instead of making the next word the value.
        size_t eq = body.find('=');
        std::string name = body.substr(0, eq);
        std::optional<std::string> attached;
        if (eq != std::string::npos) attached = body.substr(eq + 1);
        // Comes before the tree's own names and before validate, so help works while required
        // arguments are missing. Faults in earlier words still win.
        if (name == "help") return ParseExit{0, render_help(lv), false};
        if (name == "version" && lv.is_root) return version();
        const ArgDef* a = find_long(lv, name);
        if (!a) return unknown_option(lv, "--" + name, tok, true);
        if (a->takes == Takes::Flag) {
          if (attached)
            return error(lv, "unexpected value '" + *attached + "' for '" + arg_display(*a) +
                                 "' found; no more were expected");
          if (auto e = record(lv, given, *a, {}, true)) return e;
        } else if (attached) {
          // An attached value may start with '-': "--n=-1" passes "-1" on, while "--n -1" ends in
          // missing_value.
          if (auto e = record(lv, given, *a, *attached, true)) return e;
        } else if (i_ < toks_.size() && !option_like(toks_[i_])) {
          if (auto e = record(lv, given, *a, toks_[i_++], true)) return e;
          // Only the separate form opens a list; after "--x=a" the next plain word is a positional
          // or a subcommand's name.
          if (a->takes == Takes::Many) pending_many = a;
        } else {
          return missing_value(lv, *a);
        }
        continue;
      }
      if (!escaped && option_like(tok) && tok != "--") {
        // Flags may be joined, and the first option that takes a value claims the rest of the
        // word. With flags a and b and an option n, "-abn5" sets both flags and gives n "5".
        for (size_t j = 1; j < tok.size(); ++j) {
          char ch = tok[j];
          if (ch == 'h') return ParseExit{0, render_help(lv), false};
          if (ch == 'V' && lv.is_root) return version();
          const ArgDef* a = find_short(lv, ch);
          if (!a) return unknown_option(lv, std::string("-") + ch, tok, false);
          if (a->takes == Takes::Flag) {
            if (auto e = record(lv, given, *a, {}, true)) return e;
            continue;
          }
          std::string rest = tok.substr(j + 1);
          if (!rest.empty()) {
            if (rest[0] == '=') rest.erase(0, 1);
            if (auto e = record(lv, given, *a, rest, true)) return e;
          } else if (i_ < toks_.size() && !option_like(toks_[i_])) {
            if (auto e = record(lv, given, *a, toks_[i_++], true)) return e;
            if (a->takes == Takes::Many) pending_many = a;
          } else {
            return missing_value(lv, *a);
          }
          break;
        }
        continue;
      }
      // A word in a value's place.
      if (c.is_group()) {
        if (escaped) return error(lv, "unexpected argument '" + tok + "' found");
        if (tok == "help") return help_subcommand(lv);
        const CommandDef* sc = c.find_sub(tok);
        if (!sc) {
          std::vector<std::string> names;
          for (const auto& s : c.subcommands) names.push_back(s.name);
          names.push_back("help");
          auto close = similar(tok, names);
          std::string tip = close.empty() ? "" : "a similar subcommand exists: '" + close.front() + "'";
          return error(lv, "unrecognized subcommand '" + tok + "'", {}, tip);
        }
        // The group's own values are complete here, since later words belong to the next level.
        // This path does not call validate, which runs for commands without subcommands.
        fill(c, given, out);
        out.sub_name = tok;
        out.sub = std::make_unique<Matches>();
        Level next{sc, lv.path + " " + tok, globals_, false};
        return level(next, *out.sub);
      }
      if (pos_idx >= positionals.size()) return error(lv, "unexpected argument '" + tok + "' found");
      const ArgDef* a = positionals[pos_idx];
      bool first = given.find(a->id) == given.end();
      if (auto e = record(lv, given, *a, tok, first)) return e;
      // A Many positional keeps its place until the words run out, so a positional defined after
      // it is never reached.
      if (a->takes == Takes::Many) {
        if (a->trailing) trailing = a;
      } else {
        ++pos_idx;
      }
    }

    if (c.is_group()) {
      std::string list = "  [subcommands: ";
      for (const auto& s : c.subcommands) list += s.name + ", ";
      list += "help]";
      return error(lv, "'" + lv.path + "' requires a subcommand but one was not provided", {list});
    }
    // Must come before fill, which moves the values out and adds the defaults: a default neither
    // causes a conflict nor meets a requirement.
    if (auto e = validate(lv, given)) return e;
    fill(c, given, out);
    return std::nullopt;
  }

  ParseExit missing_value(const Level& lv, const ArgDef& a) const {
    std::vector<std::string> ctx;
    if (!a.choices.empty()) {
      std::string list = "  [possible values: ";
      for (size_t k = 0; k < a.choices.size(); ++k) list += (k ? ", " : "") + a.choices[k];
      ctx.push_back(list + "]");
    }
    return error(lv, "a value is required for '" + arg_display(a) + "' but none was supplied", ctx);
  }

  static std::optional<ParseExit> validate(const Level& lv, const std::map<std::string, Given>& given) {
    const CommandDef& c = *lv.cmd;
    // Conflicts: the argument given later is named first.
    std::vector<std::pair<int, const ArgDef*>> order;
    for (const auto& a : c.args)
      if (auto it = given.find(a.id); it != given.end()) order.emplace_back(it->second.seq, &a);
    std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    auto conflict = [](const ArgDef& x, const ArgDef& y) {
      auto in = [](const std::vector<std::string>& v, const std::string& id) {
        return std::find(v.begin(), v.end(), id) != v.end();
      };
      return in(x.conflicts_with, y.id) || in(y.conflicts_with, x.id);
    };
    // Either side may declare the conflict. If a names b and the words are "--b --a", k stands at
    // a and j at b, so the message says a cannot be used with b.
    for (size_t k = 0; k < order.size(); ++k)
      for (size_t j = 0; j < k; ++j)
        if (conflict(*order[k].second, *order[j].second))
          return error(lv, "the argument '" + arg_display(*order[k].second) + "' cannot be used with '" +
                               arg_display(*order[j].second) + "'");
    // Requirements, listed in definition order.
    std::vector<std::string> missing;
    for (const auto& a : c.args) {
      if (given.count(a.id)) continue;
      // A default does not lift `required`. An argument that a given one requires is needed even
      // when its own required_unless would excuse it.
      bool needed = a.required && (a.required_unless.empty() || !given.count(a.required_unless));
      for (const auto& other : c.args)
        if (given.count(other.id) &&
            std::find(other.requires_args.begin(), other.requires_args.end(), a.id) != other.requires_args.end())
          needed = true;
      if (needed) missing.push_back("  " + arg_display(a));
    }
    if (!missing.empty()) return error(lv, "the following required arguments were not provided:", missing);
    return std::nullopt;
  }

  // Empties the values in `given`, so it runs once per level. An argument that is not given, not a
  // flag and without a default gets no entry. Defaults go in whole, neither split nor checked.
  static void fill(const CommandDef& c, std::map<std::string, Given>& given, Matches& out) {
    for (const auto& a : c.args) {
      if (auto it = given.find(a.id); it != given.end())
        out.values[a.id] = std::move(it->second.values);
      else if (a.takes == Takes::Flag)
        out.values[a.id] = {"false"};
      else if (a.default_value)
        out.values[a.id] = {*a.default_value};
    }
  }
};

}  // namespace

ParseOutcome parse(const CommandDef& root, const std::vector<std::string>& argv) {
  return Matcher(root, argv).run();
}

}  // namespace vek::cli::args
