/*
 * Turns ignore-file text into an ordered rule list and decides whether a path is ignored,
 * re-included or left undecided. Parsing strips each line's markers into flags and compiles what
 * remains as a glob. Matching one file scans its rules backwards, and classify runs that match
 * along a chain of directories, rewriting the path to suit each one. The first result other than
 * None ends the search.
 */
#include "core/worktree/ignore.hpp"

#include "core/util/quote.hpp"
#include "core/util/utf8.hpp"

namespace vek::repo {

namespace {

// Trailing blanks are dropped unless the last is escaped by a backslash.
std::string_view trim_trailing_blanks(std::string_view line) {
  while (!line.empty() && line.back() == ' ') {
    std::size_t slashes = 0;
    for (std::size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++slashes;
    if (slashes % 2 == 1) break;  // "\ " keeps the blank
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

IgnoreFile IgnoreFile::parse(std::string_view raw, std::string_view source, std::vector<std::string>& errors) {
  std::string text = utf8::lossy(raw);
  IgnoreFile file;
  std::size_t start = 0, number = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    ++number;
    bool last = end == text.size();
    start = end + 1;
    // The carriage return goes first; otherwise it would hide trailing blanks from the trim.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_trailing_blanks(line);
    if (line.empty() || line.front() == '#') {
      if (last) break;
      continue;
    }
    IgnoreRule rule{*glob::Glob::compile("", glob::Dialect::Component)};
    std::string_view pat = line;
    if (pat.front() == '!') {
      rule.negated = true;
      pat.remove_prefix(1);
    } else if (pat.starts_with("\\!") || pat.starts_with("\\#")) {
      pat.remove_prefix(1);  // a literal "!" or "#"
    }
    bool anchored = false;
    if (!pat.empty() && pat.front() == '/') {
      anchored = true;
      pat.remove_prefix(1);
    }
    if (!pat.empty() && pat.back() == '/' && !(pat.size() >= 2 && pat[pat.size() - 2] == '\\')) {
      rule.dir_only = true;
      pat.remove_suffix(1);
    }
    // Lines such as "/" or "!" leave no pattern and are skipped without an error.
    if (pat.empty()) {
      if (last) break;
      continue;
    }
    // Tested after the trailing slash is gone, so "build/" still matches at any depth, while
    // "/build" and "a/b" need the whole relative path.
    if (!anchored && pat.find('/') == std::string_view::npos) rule.basename_only = true;
    auto glob = glob::Glob::compile(pat, glob::Dialect::Component);
    if (!glob) {
      errors.push_back(std::string(source) + ": line " + std::to_string(number) + ": invalid pattern " +
                       debug_quote(line));
    } else {
      rule.glob = std::move(*glob);
      file.rules.push_back(std::move(rule));
    }
    if (last) break;
  }
  return file;
}

IgnoreMatch IgnoreFile::match(std::string_view rel, bool is_dir) const {
  std::string_view base = rel;
  if (auto slash = rel.rfind('/'); slash != std::string_view::npos) base = rel.substr(slash + 1);
  // Backwards, so later lines win: after "*.log", "!keep.log" is met first and re-includes
  // keep.log.
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->glob.matches(it->basename_only ? base : rel)) return it->negated ? IgnoreMatch::Include : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

IgnoreMatch classify(const IgnoreDir* dir, std::string_view rel, bool is_dir) {
  std::string longer;
  // The whole chain is searched for one kind before the other, so even a distant `vek` rule beats
  // a nearer `plain` one.
  for (int pass = 0; pass < 2; ++pass) {
    for (const IgnoreDir* d = dir; d != nullptr; d = d->parent.get()) {
      const std::optional<IgnoreFile>& file = pass == 0 ? d->vek : d->plain;
      if (!file || file->rules.empty()) continue;
      IgnoreMatch m;
      if (d->is_ancestor) {
        longer.assign(d->prefix);
        longer.append(rel);
        m = file->match(longer, is_dir);
      } else if (d->rel_len == 0) {
        m = file->match(rel, is_dir);
      } else {
        // Skips the directory and its slash: with rel_len 3, "src/a.c" becomes "a.c". The path
        // must lie below that directory.
        m = file->match(rel.substr(d->rel_len + 1), is_dir);
      }
      if (m != IgnoreMatch::None) return m;
    }
  }
  return IgnoreMatch::None;
}

}  // namespace vek::repo
