// The `.vekmodules` and `.gitmodules` texts.
#include <fstream>
#include <sstream>

#include "core/ops/snapshot/subrepo_pins.hpp"
#include "core/util/utf8.hpp"
#include "core/util/text_lines.hpp"

namespace vek::subrepo {

namespace {

// Trimming first lets the parsers test a line's first and last characters directly, and accepts
// the tab-indented keys `write_gitmodules` emits.
template <class Fn>
void for_each_trimmed_line(std::string_view text, Fn&& fn) {
  util::for_each_line(text, [&](std::string_view line) { fn(utf8::trim(line)); });
}

// Each end is stripped on its own, so quotes need not balance, and a string of quotes alone
// becomes empty. The result is a view into `s`.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Characters, not bytes: "[" alone is one character long and not a header.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: the two bytes C3 A9 count as
  // one character.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// What has been read of one section so far. An entry can only be made once the section ends, since
// its keys may come in any order.
struct GitSection {
  std::optional<std::string> path;
  std::optional<std::string> url;
  std::optional<std::string> branch;
};

// A section without a path declares nothing. A later section for the same path replaces the
// earlier entry whole, where `parse_vekmodules` adds to it.
void add_declaration(SubrepoDeclarations& map, GitSection&& s) {
  if (!s.path) return;
  map.insert_or_assign(std::move(*s.path),
                       SubrepoEntry{s.url.value_or(std::string()), std::move(s.branch), true});
}

}  // namespace

SubrepoDeclarations parse_vekmodules(std::string_view text) {
  SubrepoDeclarations map;
  SubrepoEntry* current = nullptr;
  for_each_trimmed_line(text, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    if (line.front() == '[' && line.back() == ']' && char_count(line) > 1) {
      std::string_view name = line.substr(1, line.size() - 2);
      // The order matters: the slash in `["lib/"]` can only be reached once the quotes are off,
      // which gives `lib`.
      name = strip_trailing_slashes(strip_quotes(utf8::trim(name)));
      // A repeated header returns to the entry already there, so keys after it overwrite single
      // fields and leave the others as they were.
      current = &map.try_emplace(std::string(name)).first->second;
      return;
    }
    auto eq = line.find('=');
    // Keys before the first header have no entry to go to and are skipped.
    if (eq == std::string_view::npos || current == nullptr) return;
    std::string_view key = utf8::trim(line.substr(0, eq));
    std::string value(strip_quotes(utf8::trim(line.substr(eq + 1))));
    if (key == "url") {
      current->url = std::move(value);
    } else if (key == "kind") {
      current->is_git = value == "git";
    } else if (key == "branch") {
      // Naming a branch also makes the entry a git one, and naming a bookmark makes it a vek one,
      // so the last of "kind", "branch" and "bookmark" decides.
      current->ref_name = std::move(value);
      current->is_git = true;
    } else if (key == "bookmark") {
      current->ref_name = std::move(value);
      current->is_git = false;
    }
  });
  return map;
}

std::string write_vekmodules(const SubrepoDeclarations& map) {
  std::string out;
  for (const auto& [path, e] : map) {
    out += "[" + path + "]\n";
    out += "url = " + e.url + "\n";
    if (e.is_git) {
      // Written even when a branch follows, because an entry without a ref name would otherwise
      // lose its kind.
      out += "kind = git\n";
      if (e.ref_name) out += "branch = " + *e.ref_name + "\n";
    } else if (e.ref_name) {
      out += "bookmark = " + *e.ref_name + "\n";
    }
    out += "\n";
  }
  return out;
}

SubrepoDeclarations parse_gitmodules(std::string_view text) {
  SubrepoDeclarations map;
  GitSection section;
  for_each_trimmed_line(text, [&](std::string_view line) {
    if (line.size() >= 10 && line.starts_with("[submodule")) {
      // A header closes the section before it. At the first header the section is still empty
      // unless keys came earlier, and without a path it is dropped.
      add_declaration(map, std::move(section));
      // A moved-from optional still holds a value, so without this reset fields of one submodule
      // could carry over into the next.
      section = GitSection{};
      return;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view key = utf8::trim(line.substr(0, eq));
    std::string_view value = utf8::trim(line.substr(eq + 1));
    if (key == "path") section.path = std::string(strip_trailing_slashes(value));
    else if (key == "url") section.url = std::string(value);
    else if (key == "branch") section.branch = std::string(value);
  });
  // No header follows the last section, so it is added here.
  add_declaration(map, std::move(section));
  return map;
}

std::string write_gitmodules(const SubrepoDeclarations& map) {
  std::string out;
  for (const auto& [path, e] : map) {
    // Git can follow only its own submodules, so vek entries are left out. The path serves as the
    // submodule's name too.
    if (!e.is_git) continue;
    out += "[submodule \"" + path + "\"]\n";
    out += "\tpath = " + path + "\n";
    out += "\turl = " + e.url + "\n";
    if (e.ref_name) out += "\tbranch = " + *e.ref_name + "\n";
  }
  return out;
}

// An absent or unreadable file gives an empty map, which a caller cannot tell from a file that
// declares nothing.
SubrepoDeclarations read_vekmodules(const std::filesystem::path& root) {
  std::ifstream f(root / kVekmodules, std::ios::binary);
  if (!f) return {};
  std::stringstream s;
  s << f.rdbuf();
  if (f.bad()) return {};
  std::string text = s.str();
  if (utf8::lossy(text) != text) return {};  // not UTF-8 text: as if absent
  return parse_vekmodules(text);
}

}  // namespace vek::subrepo
