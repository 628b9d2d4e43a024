/*
 * Turns attribute files into an ordered list of glob rules, and folds the rules matching a path
 * into one set of attributes. load_attribute_files picks the attribute files out of the given
 * pairs, orders them from shallow to deep and hands each to AttributeRules::parse, which appends
 * to the shared list. Attributes::for_path later walks that list from the front, so its order is
 * the whole precedence: a deeper file, a later line or a later word overrides what came before.
 */
#include "core/worktree/attributes.hpp"

#include <algorithm>
#include <map>

#include "core/util/utf8.hpp"

namespace vek {

namespace {

// Splits at runs of Unicode white space.
std::vector<std::string_view> split_blank(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < line.size()) {
    // Kept before next() advances `pos`, so a piece ends ahead of the space however many bytes
    // that space takes.
    std::size_t at = pos;
    char32_t c = utf8::next(line, pos);
    if (utf8::is_space(c)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// Words not known here leave the attributes as earlier rules set them. A word with a value counts
// only for "eol": "text=x" changes nothing, while "text" does.
void apply(Attributes& a, const AttributeWord& w) {
  const std::string& n = w.name;
  if (w.value) {
    if (n == "eol") {
      if (*w.value == "lf") a.eol = Attributes::Lf;
      else if (*w.value == "crlf") a.eol = Attributes::Crlf;
    }
    return;
  }
  if (n == "text" || n == "-binary") a.binary = Attributes::Text;
  else if (n == "binary") a.binary = Attributes::IsBinary;
  else if (n == "-eol") a.eol = Attributes::Unset;
  else if (n == "lockable") a.lockable = true;
  else if (n == "-lockable") a.lockable = false;
  else if (n == "nocompress") a.nocompress = true;
  else if (n == "-nocompress") a.nocompress = false;
}

}  // namespace

void AttributeRules::parse(AttributeRules& rules, std::string_view dir, std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utf8::trim(line);
    if (!line.empty() && line.front() != '#') {
      auto pieces = split_blank(line);
      std::string_view pattern = pieces.front();
      // The directory is a literal prefix: a directory named "a*" or "[x" must scope its rules to
      // itself, not to its siblings (or lose them to a glob that does not compile).
      const std::string scope = glob::escape(dir);
      std::string glob_text;
      if (pattern.find('/') != std::string_view::npos) {
        while (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
        glob_text = dir.empty() ? std::string(pattern) : scope + "/" + std::string(pattern);
      } else {
        glob_text = dir.empty() ? "**/" + std::string(pattern) : scope + "/**/" + std::string(pattern);
      }
      if (auto glob = glob::Glob::compile(glob_text, glob::Dialect::Crossing)) {
        AttributeRule rule{std::move(*glob), {}};
        for (std::size_t i = 1; i < pieces.size(); ++i) {
          std::string_view w = pieces[i];
          // Only the first "=" splits: "a=b=c" gives the name "a" and the value "b=c". "eol=" has
          // an empty value, which differs from having none.
          auto eq = w.find('=');
          if (eq == std::string_view::npos) rule.words.push_back({std::string(w), std::nullopt});
          else rule.words.push_back({std::string(w.substr(0, eq)), std::string(w.substr(eq + 1))});
        }
        rules.rules.push_back(std::move(rule));
      }
    }
    if (last) break;
  }
}

Attributes Attributes::for_path(const AttributeRules& rules, std::string_view path) {
  Attributes a;
  for (const auto& rule : rules.rules) {
    if (!rule.glob.matches(path)) continue;
    for (const auto& w : rule.words) apply(a, w);
  }
  return a;
}

namespace repo {

bool is_attribute_file(std::string_view path) {
  if (path == kAttributesName) return true;
  return path.size() > kAttributesName.size() && path.ends_with("/.vekattributes");
}

AttributeRules load_attribute_files(std::span<const std::pair<std::string, Bytes>> entries) {
  std::map<std::string, const Bytes*> files;
  for (const auto& [path, content] : entries)
    if (is_attribute_file(path)) files[path] = &content;
  // The views point at the keys of `files`, so the map must outlive this list. Its bytewise order
  // is what the stable sort keeps among files of equal depth.
  std::vector<std::pair<std::string_view, const Bytes*>> ordered(files.begin(), files.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return std::ranges::count(a.first, '/') < std::ranges::count(b.first, '/');
  });
  AttributeRules rules;
  for (const auto& [path, content] : ordered) {
    // "a/b/.vekattributes" leaves "a/b/", then "a/b" without its slash; the root's file leaves "".
    std::string_view dir = path.substr(0, path.size() - kAttributesName.size());
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    AttributeRules::parse(rules, dir, utf8::lossy(as_text(*content)));
  }
  return rules;
}

std::size_t count_attribute_files(std::span<const std::string> paths) {
  return static_cast<std::size_t>(std::ranges::count_if(paths, [](const std::string& p) { return is_attribute_file(p); }));
}

}  // namespace repo

}  // namespace vek
