// Blame: the change that inserted each line of a file, read from the file's graph, so conflict
// sides are listed too and uncommitted edits never are.
#include "core/ops/history/blame.hpp"

#include <map>

#include "core/identity/identity.hpp"
#include "core/repo/repo_blob_source.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/state/state.hpp"
#include "core/util/utf8.hpp"

namespace vek {

namespace history {

// Goes through the message line by line, dropping a trailing carriage return before the match.
// "Git-Author: A B <c>" gives "A B"; without a "<" the rest of the line is taken. The first
// matching line decides, even if its name is empty.
std::string git_author_label(std::string_view message) {
  constexpr std::string_view kTrailer = "Git-Author: ";
  while (!message.empty()) {
    std::size_t nl = message.find('\n');
    std::string_view line = message.substr(0, nl);
    message = nl == std::string_view::npos ? std::string_view{} : message.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(kTrailer)) continue;
    std::string_view name = line.substr(kTrailer.size());
    return std::string(utf8::trim(name.substr(0, name.find('<'))));
  }
  return "unknown";
}

}  // namespace history

// Starts from the dependencies of the working copy's change, not from the change itself, which is
// what keeps uncommitted edits out.
Result<std::vector<BlameLine>> history::blame(Repo& repo, std::string_view path) {
  auto wc = repo.working_copy_change();
  if (!wc) return std::unexpected(std::move(wc.error()));
  return blame_in_state(repo, path, wc->second.deps, "the working copy's base state");
}

Result<std::vector<BlameLine>> history::blame_in_state(Repo& repo, std::string_view path,
                                                       const std::vector<Hash>& heads, std::string_view context) {
  auto state = repo::load_state(repo, heads, {.cache = repo::CacheUse::Read});
  if (!state) return std::unexpected(std::move(state.error()));
  return blame_lines(repo, path, *state, context);
}

Result<std::vector<BlameLine>> history::blame_lines(Repo& repo, std::string_view path, State& state,
                                                    std::string_view context) {
  // The path is looked up before any graph is read, so a missing path, a directory or an opaque
  // file fails early with a message of its own.
  auto [problems, entries] = state.tree_entries();
  auto it = entries->find(std::string(path));
  if (it == entries->end()) return fail_msg(std::string(path) + " is not in " + std::string(context));
  const TreeEntry entry = it->second;
  if (entry.kind != NodeKind::File || entry.mode.opaque) return fail_msg(std::string(path) + " is not a text file");
  // Just this file's graph is loaded into the caller's state; the line listing below depends on
  // it.
  const NodeId nodes[] = {entry.node};
  RepoBlobSource blobs(repo, RepoBlobSource::Kept::OfferAndKeep);
  if (auto loaded = state.load_graphs_of(nodes, blobs); !loaded)
    return std::unexpected(Error::from_object(std::move(loaded.error())));

  std::map<KeyId, std::string> labels;  // one identity read per author
  auto label_of = [&](const ChangeMeta& meta) -> std::string {
    // A zero author has no identity to look up, so the name comes from the message. This is done
    // per line and not kept in labels, since many changes can share the zero key.
    if (meta.author.is_zero()) return history::git_author_label(meta.message);
    auto [pos, fresh] = labels.try_emplace(meta.author);
    if (fresh) {
      auto identity = repo.store.get_identity(meta.author);
      // An identity that cannot be read does not fail the blame: the first 12 hex digits of its
      // key stand in, and are remembered like a name.
      pos->second = identity ? identity->name : meta.author.to_hex_prefix(12);
    }
    return pos->second;
  };

  std::vector<BlameLine> out;
  std::uint64_t n = 0;
  for (auto& [atom, text] : state.file_lines_with_vertices(entry.node)) {
    BlameLine b;
    b.line = ++n;
    b.text = std::move(text);
    b.hash = atom.change;
    b.index = atom.index;
    // For a change the state does not know, the line is still listed, with its hash and index but
    // with the default change id and time.
    if (const ChangeMeta* meta = state.change(atom.change)) {
      b.change_id = meta->change_id;
      b.when_ms = meta->wall;
      b.author = label_of(*meta);
    } else {
      b.author = "unknown";
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace vek
