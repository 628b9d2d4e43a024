/*
 * Reads raw Git tree objects and finds names that no path can hold or that one tree lists twice. A
 * single scanner walks the bytes and hands entries to a callback: parse_tree_object copies them
 * out, while TreeCheck::problem keeps views of them and descends level by level from a commit's
 * root tree. Ids of trees that passed are kept in sound_, so a TreeCheck used for many commits
 * skips the trees they share. Malformed bytes come back as an error and a bad name as a text
 * value; check turns both into errors.
 */
#include "core/ops/git/tree_check.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "core/ops/git/readers.hpp"
#include "core/util/hex.hpp"

namespace vek::git {

namespace {

// An empty mode and one longer than six digits are both refused, so "100644" passes and "0100644"
// does not.
bool is_octal(std::string_view s) {
  return !s.empty() && s.size() <= 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '7'; });
}

std::string where_of(std::string_view dir) { return dir.empty() ? "the root tree" : "tree " + escaped_bytes(dir); }

std::string joined(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
}

}  // namespace

namespace {

// One entry as it lies in a raw tree.
struct EntryView {
  // Views into the raw tree's bytes, valid only as long as that buffer lives.
  std::string_view mode, name;
  ByteView id;
  bool is_tree() const { return mode == "40000" || mode == "040000"; }
};

// Each entry of a raw tree handed to F in order; the error says where the bytes stop being a
// tree, after the last entry read.
template <class F>
Result<void> scan_tree(ByteView raw, std::size_t id_bytes, F&& f) {
  const std::string_view text = as_text(raw);
  std::size_t pos = 0;
  // The last entry read in full, so that an error can point at the place; unset while the first
  // entry is being read.
  std::optional<std::string_view> last;
  auto bad = [&](std::string_view why) -> Result<void> {
    std::string message(why);
    if (last) message += " after the entry " + escaped_bytes(*last);
    return fail_msg(message);
  };
  while (pos < text.size()) {
    const std::size_t blank = text.find(' ', pos);
    if (blank == std::string_view::npos || !is_octal(text.substr(pos, blank - pos)))
      return bad("an entry does not start with an octal mode");
    const std::size_t nul = text.find('\0', blank + 1);
    if (nul == std::string_view::npos) return bad("an entry's name does not end");
    // The NUL was found inside the text, so nul + 1 is at most its size and the subtraction cannot
    // wrap. An id that ends exactly at the end of the text is accepted.
    if (text.size() - (nul + 1) < id_bytes) return bad("an entry's object id is cut short");
    EntryView e{text.substr(pos, blank - pos), text.substr(blank + 1, nul - blank - 1), raw.subspan(nul + 1, id_bytes)};
    f(e);
    last = e.name;
    // The id is stepped over by its length, not searched: its raw bytes may themselves contain
    // blanks or NULs.
    pos = nul + 1 + id_bytes;
  }
  return {};
}

// What is wrong with a tree's names, said after the tree's own words: the first bad name, or a
// name listed twice (NAMES are sorted here).
std::optional<std::string> names_problem(std::vector<std::string_view>& names) {
  for (std::string_view name : names) {
    if (name.empty() || name == "." || name == "..")
      return " has an entry named " + escaped_bytes(name) + ", which no path can hold";
    if (name.find('/') != std::string_view::npos)
      return " has an entry named " + escaped_bytes(name) + ", with a \"/\" in it";
  }
  // Sorting puts equal names side by side, whatever their modes, so a file and a directory of one
  // name count as a duplicate. It comes after the loop above so that the bad name reported is the
  // first in the tree's own order.
  std::sort(names.begin(), names.end());
  if (auto twice = std::adjacent_find(names.begin(), names.end()); twice != names.end())
    return " lists " + escaped_bytes(*twice) + " twice";
  return std::nullopt;
}

}  // namespace

Result<std::vector<RawTreeEntry>> parse_tree_object(ByteView raw, std::size_t id_bytes) {
  std::vector<RawTreeEntry> out;
  auto scanned = scan_tree(raw, id_bytes, [&](const EntryView& e) {
    out.push_back(RawTreeEntry{std::string(e.mode), std::string(e.name), hex::encode(e.id)});
  });
  // Entries gathered before the malformed one are dropped with the error.
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return out;
}

std::optional<std::string> tree_entry_problem(const std::vector<RawTreeEntry>& entries, std::string_view where) {
  std::vector<std::string_view> names;
  for (const RawTreeEntry& e : entries) names.push_back(e.name);
  auto problem = names_problem(names);
  if (!problem) return std::nullopt;
  return std::string(where) + *problem;
}

Result<std::optional<std::string>> TreeCheck::problem(CatFileBatch& cat, std::string_view commit,
                                                      std::string_view tree, const Trees& changed) {
  // Two hex digits stand for one byte: a root id of 40 digits gives 20, one of 64 gives 32.
  const std::size_t id_bytes = tree.size() / 2;
  // A level of the tree at a time, so each level's reads go to git together; the changed trees
  // of every depth come with the root.
  Trees level;
  // Ids wait here until the whole walk has succeeded. Entering them in sound_ earlier would mark a
  // tree as sound while a subtree below it could still turn out bad.
  std::vector<std::string> read;
  if (!sound_.contains(std::string(tree))) level.emplace_back(std::string(), std::string(tree));
  for (const auto& [dir, id] : changed)
    if (!sound_.contains(id) && std::none_of(level.begin(), level.end(), [&](const auto& l) { return l.second == id; }))
      level.emplace_back(dir, id);
  // Ids already scheduled in this walk. A tree reached by two paths is read once and is named in
  // messages by the first path that led to it.
  std::unordered_set<std::string> queued;
  for (const auto& [dir, id] : level) queued.insert(id);
  while (!level.empty()) {
    std::vector<std::string> ids;
    for (const auto& [dir, id] : level) ids.push_back(id);
    auto raw = cat_file_read_many(cat, ids, "tree");
    if (!raw) return std::unexpected(std::move(raw.error()));
    std::vector<std::pair<std::string, std::string>> next;
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < level.size(); ++i) {
      const auto& [dir, id] = level[i];
      // The views point into this level's raw buffers, so they are cleared for each tree and used
      // up before the next level is read.
      names.clear();
      std::vector<EntryView> subtrees;
      auto scanned = scan_tree((*raw)[i], id_bytes, [&](const EntryView& e) {
        names.push_back(e.name);
        if (e.is_tree()) subtrees.push_back(e);
      });
      if (!scanned)
        return fail_msg("commit " + std::string(commit) + ": " + where_of(dir) + " (" + id +
                        ") is not a well-formed Git tree: " + scanned.error().to_string());
      // Returning here leaves sound_ untouched, so another commit that shares the bad tree gets
      // the problem reported again.
      if (auto p = names_problem(names)) return std::optional<std::string>(where_of(dir) + *p);
      for (const EntryView& e : subtrees) {
        std::string sub = hex::encode(e.id);
        if (!sound_.contains(sub) && queued.insert(sub).second) next.emplace_back(joined(dir, e.name), std::move(sub));
      }
    }
    // The ids can be moved out because this level is finished and queued holds its own copies.
    for (auto& [dir, id] : level) read.push_back(std::move(id));
    level = std::move(next);
  }
  // Sound, every tree below them too: later commits sharing them read them no more.
  for (auto& id : read) sound_.insert(std::move(id));
  return std::optional<std::string>();
}

Result<void> TreeCheck::check(CatFileBatch& cat, std::string_view commit, std::string_view tree,
                              const Trees& changed) {
  auto found = problem(cat, commit, tree, changed);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return fail_msg("commit " + std::string(commit) + ": " + **found);
  return {};
}

}  // namespace vek::git
