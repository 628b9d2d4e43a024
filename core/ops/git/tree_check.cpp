#include "core/ops/git/tree_check.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "core/ops/git/readers.hpp"
#include "core/util/hex.hpp"

namespace vek::git {

namespace {

bool is_octal(std::string_view s) {
  return !s.empty() && s.size() <= 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '7'; });
}

std::string where_of(std::string_view dir) { return dir.empty() ? "the root tree" : "tree " + escaped_bytes(dir); }

std::string joined(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
}

}  // namespace

Result<std::vector<RawTreeEntry>> parse_tree_object(ByteView raw, std::size_t id_bytes) {
  const std::string_view text = as_text(raw);
  std::vector<RawTreeEntry> out;
  std::size_t pos = 0;
  auto bad = [&](std::string_view why) -> Result<std::vector<RawTreeEntry>> {
    std::string text = std::string(why);
    if (!out.empty()) text += " after the entry " + escaped_bytes(out.back().name);
    return fail_msg(text);
  };
  while (pos < text.size()) {
    const std::size_t blank = text.find(' ', pos);
    if (blank == std::string_view::npos || !is_octal(text.substr(pos, blank - pos)))
      return bad("an entry does not start with an octal mode");
    const std::size_t nul = text.find('\0', blank + 1);
    if (nul == std::string_view::npos) return bad("an entry's name does not end");
    if (text.size() - (nul + 1) < id_bytes) return bad("an entry's object id is cut short");
    RawTreeEntry e;
    e.mode = std::string(text.substr(pos, blank - pos));
    e.name = std::string(text.substr(blank + 1, nul - blank - 1));
    e.id = hex::encode(raw.subspan(nul + 1, id_bytes));
    out.push_back(std::move(e));
    pos = nul + 1 + id_bytes;
  }
  return out;
}

std::optional<std::string> tree_entry_problem(const std::vector<RawTreeEntry>& entries, std::string_view where) {
  std::set<std::string_view> names;
  for (const RawTreeEntry& e : entries) {
    const std::string name = escaped_bytes(e.name);
    if (e.name.empty() || e.name == "." || e.name == "..")
      return std::string(where) + " has an entry named " + name + ", which no path can hold";
    if (e.name.find('/') != std::string::npos)
      return std::string(where) + " has an entry named " + name + ", with a \"/\" in it";
    if (!names.insert(e.name).second) return std::string(where) + " lists " + name + " twice";
  }
  return std::nullopt;
}

Result<std::optional<std::string>> TreeCheck::problem(CatFileBatch& cat, std::string_view commit,
                                                      std::string_view tree) {
  const std::size_t id_bytes = tree.size() / 2;
  // A level of the tree at a time, so each level's reads go to git together.
  std::vector<std::pair<std::string, std::string>> level;  // (directory path, tree id)
  std::vector<std::string> read;
  if (!sound_.contains(std::string(tree))) level.emplace_back(std::string(), std::string(tree));
  while (!level.empty()) {
    std::vector<std::string> ids;
    for (const auto& [dir, id] : level) ids.push_back(id);
    auto raw = cat_file_read_many(cat, ids, "tree");
    if (!raw) return std::unexpected(std::move(raw.error()));
    std::vector<std::pair<std::string, std::string>> next;
    for (std::size_t i = 0; i < level.size(); ++i) {
      const auto& [dir, id] = level[i];
      auto entries = parse_tree_object((*raw)[i], id_bytes);
      if (!entries)
        return fail_msg("commit " + std::string(commit) + ": " + where_of(dir) + " (" + id +
                        ") is not a well-formed Git tree: " + entries.error().to_string());
      if (auto p = tree_entry_problem(*entries, where_of(dir))) return std::optional<std::string>(std::move(*p));
      for (const RawTreeEntry& e : *entries)
        if (e.is_tree() && !sound_.contains(e.id) &&
            std::none_of(next.begin(), next.end(), [&](const auto& n) { return n.second == e.id; }))
          next.emplace_back(joined(dir, e.name), e.id);
    }
    for (auto& [dir, id] : level) read.push_back(std::move(id));
    level = std::move(next);
  }
  // Sound, every tree below them too: later commits sharing them read them no more.
  for (auto& id : read) sound_.insert(std::move(id));
  return std::optional<std::string>();
}

Result<void> TreeCheck::check(CatFileBatch& cat, std::string_view commit, std::string_view tree) {
  auto found = problem(cat, commit, tree);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return fail_msg("commit " + std::string(commit) + ": " + **found);
  return {};
}

}  // namespace vek::git
