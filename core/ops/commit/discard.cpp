// Putting working-copy paths and hunks back the way the working copy's base has them.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_set>

#include "core/error/try.hpp"
#include "core/ops/checkout/write_files.hpp"
#include "core/ops/commit/discard.hpp"
#include "core/repo/repo_blob_source.hpp"
#include "core/repo/repo.hpp"
#include "core/worktree/working_tree.hpp"
#include "core/ops/snapshot/hunks.hpp"
#include "core/ops/snapshot/node_path.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/state/materialize.hpp"

namespace vek {

namespace stdfs = std::filesystem;

namespace {

std::optional<Bytes> read_whole(const Repo& repo, const stdfs::path& full) {
  auto bytes = repo.file_system().read_file(full);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The attribute rules of a rendered state's ".vekattributes" files. A file the snapshot left
// unrendered is clean, so the working copy holds the same text.
AttributeRules rendered_attribute_rules(const Repo& repo, const MaterializedState& rendered) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& [path, file] : rendered.files) {
    if (!repo::is_attribute_file(path) || file.kind != NodeKind::File) continue;
    if (rendered.unrendered.contains(path)) {
      if (auto text = read_whole(repo, repo.root / path)) files.emplace_back(path, std::move(*text));
    } else if (file.content.kind == MaterializedContent::Kind::Text) {
      files.emplace_back(path, file.content.bytes);
    }
  }
  return repo::load_attribute_files(files);
}

Bytes with_crlf(ByteView text) {
  Bytes out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

// A file written only when the working copy does not hold it so already: true when written.
Result<bool> write_if_other(Repo& repo, const std::string& path, ByteView bytes, bool exec) {
  auto full = checkout::safe_path(repo.root, path);
  if (!full) return std::unexpected(std::move(full.error()));
  if (checkout::file_matches(repo, *full, bytes, exec)) return false;
  VEK_CHECK(checkout::write_file(repo.root, path, bytes, exec));
  return true;
}

// Writes one path from a rendered entry. Directories are created only when `make_dirs`.
// True when anything on disk changed.
Result<bool> write_entry(Repo& repo, const AttributeRules& rules, const MaterializedState& rendered,
                         const std::string& path, const MaterializedFile& file, bool make_dirs) {
  const MaterializedContent& content = file.content;
  switch (content.kind) {
    case MaterializedContent::Kind::Directory: {
      if (!make_dirs) return false;
      auto full = checkout::safe_path(repo.root, path);
      if (!full) return std::unexpected(std::move(full.error()));
      // A link or file where the directory belongs is the edit being discarded: it goes as
      // itself (a link is never followed), and the directory comes back in its place.
      if (auto there = repo.file_system().stat_nofollow(*full); there && !there->is_dir)
        if (auto gone = repo.file_system().remove_file(*full); !gone)
          return std::unexpected(Error::from_io(std::move(gone.error())));
      if (auto made = repo.file_system().create_dirs(*full, 0777); !made)
        return std::unexpected(Error::from_io(std::move(made.error())));
      return true;
    }
    case MaterializedContent::Kind::Text: {
      if (rendered.unrendered.contains(path)) {
        // Clean text the snapshot did not render: the file holds the base's bytes already,
        // only its executable bit can differ.
        auto full = checkout::safe_path(repo.root, path);
        if (!full) return std::unexpected(std::move(full.error()));
        auto bytes = read_whole(repo, *full);
        if (!bytes) return std::unexpected(Error::from_errno(errno ? errno : EIO));
        return write_if_other(repo, path, *bytes, file.mode.exec);
      }
      if (Attributes::for_path(rules, path).eol == Attributes::Crlf)
        return write_if_other(repo, path, with_crlf(content.bytes), file.mode.exec);
      return write_if_other(repo, path, content.bytes, file.mode.exec);
    }
    case MaterializedContent::Kind::Versions: {
      if (file.kind == NodeKind::Subrepo) return false;  // the nested repository is left as it is
      Bytes bytes;
      if (!content.versions.empty()) {
        auto read = repo.read_object(content.versions.front());
        if (!read) return std::unexpected(std::move(read.error()));
        bytes = std::move(*read);
      }
      if (file.kind != NodeKind::Symlink) return write_if_other(repo, path, bytes, file.mode.exec);
      auto full = checkout::safe_path(repo.root, path);
      if (!full) return std::unexpected(std::move(full.error()));
      if (checkout::link_target_equals(checkout::read_link(*full), bytes)) return false;
      VEK_CHECK(checkout::write_symlink(repo.root, path, bytes));
      return true;
    }
  }
  return false;
}

// The elements that leave the working-copy change with the chosen ones: a created node's every
// element and the creates below it, and inserts anchored on lines a dropped insert adds. What
// stays then needs nothing that goes.
std::vector<std::uint8_t> dropped_with(const Change& change, std::span<const std::uint32_t> chosen) {
  const std::size_t t = change.tree_ops.size(), e = change.edits.size();
  std::vector<std::uint8_t> drop(t + e, 0);
  for (std::uint32_t i : chosen)
    if (i < t + e) drop[i] = 1;
  // The own lines of each insert: [first, first + count) of its node.
  std::vector<std::uint32_t> first(e, 0);
  std::unordered_map<NodeId, std::uint32_t> counted;
  for (std::size_t j = 0; j < e; ++j) {
    const Edit& x = change.edits[j];
    if (x.tag != Edit::Tag::Insert) continue;
    first[j] = counted[x.node];
    counted[x.node] += static_cast<std::uint32_t>(x.lines.len());
  }
  std::set<NodeId> gone;  // nodes whose create is dropped
  for (bool grew = true; grew;) {
    grew = false;
    auto mark = [&](std::size_t k) {
      if (!drop[k]) drop[k] = 1, grew = true;
    };
    for (std::size_t i = 0; i < t; ++i)
      if (drop[i] && change.tree_ops[i].tag == TreeOp::Tag::Create) gone.insert(change.tree_ops[i].node);
    for (std::size_t i = 0; i < t; ++i) {
      const TreeOp& op = change.tree_ops[i];
      if (gone.contains(snapshot::node_of(op)) || (op.tag == TreeOp::Tag::Create && gone.contains(op.parent))) mark(i);
    }
    for (std::size_t j = 0; j < e; ++j) {
      const Edit& x = change.edits[j];
      if (gone.contains(x.node)) mark(t + j);
      if (drop[t + j] || x.tag != Edit::Tag::Insert) continue;
      for (const Vertex* v : {&x.after, &x.before}) {
        if (!v->is_atom() || !v->atom.change.is_zero()) continue;
        for (std::size_t k = 0; k < e; ++k) {
          const Edit& y = change.edits[k];
          if (drop[t + k] && y.tag == Edit::Tag::Insert && y.node == x.node && v->atom.index >= first[k] &&
              v->atom.index - first[k] < y.lines.len())
            mark(t + j);
        }
      }
    }
  }
  return drop;
}

}  // namespace

namespace discard {

void remove_path(fs::FileSystem& fs, const stdfs::path& root, std::string_view path) {
  // The checks of writing apply: nothing through a symbolic link, nothing inside a
  // repository directory, nothing outside the working copy.
  auto full = checkout::safe_path(root, path);
  if (!full) return;
  auto info = fs.stat_nofollow(*full);
  if (!info) return;
  if (info->is_dir) {
    (void)checkout::remove_tree(*full, path);
    return;
  }
  (void)fs.remove_file(*full);  // a link goes as a link; its target stays
}

}  // namespace discard

namespace snapshot {

std::vector<std::uint32_t> kept_hunk_numbers(std::span<const Hunk> hunks, std::span<const std::uint32_t> chosen) {
  std::unordered_set<std::uint32_t> set(chosen.begin(), chosen.end());
  std::vector<std::uint32_t> out;
  for (const auto& h : hunks)
    if (!set.contains(h.index)) out.push_back(h.index);
  return out;
}

}  // namespace snapshot

Result<std::uint64_t> discard::restore_paths(Repo& repo, std::span<const std::string> paths) {
  auto lock = repo.lock_working_copy();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto taken = snapshot::snapshot(repo, "vek discard", true);
  if (!taken) return std::unexpected(std::move(taken.error()));
  const WorkingCopySnapshot& snap = *taken;
  const MaterializedState& rendered = snap.rendered;
  AttributeRules rules = rendered_attribute_rules(repo, rendered);

  // Where the working-copy change moves base nodes: the new path of a rename is restored
  // together with the old one, so the file is never lost from both places.
  snapshot::EntriesByNode by_node;
  for (const auto& item : *rendered.entries) by_node.emplace(item.second.node, &item);
  auto created = snapshot::created_node_map(snap.change.tree_ops);

  std::uint64_t count = 0;
  for (const auto& pc : snap.path_changes) {
    if (!inspect::path_matches_any(paths, pc.path)) continue;
    if (auto it = rendered.files.find(pc.path); it != rendered.files.end()) {
      if (auto w = write_entry(repo, rules, rendered, pc.path, it->second, true); !w)
        return std::unexpected(std::move(w.error()));
    } else {
      discard::remove_path(repo.file_system(), repo.root, pc.path);
      if (pc.kind == PathChangeKind::Renamed) {
        for (const auto& op : snap.change.tree_ops) {
          if (op.tag != TreeOp::Tag::Move) continue;
          auto parent = op.parent == NodeId{} ? std::optional<std::string>("")
                                             : snapshot::node_path(op.parent, by_node, created);
          if (!parent) continue;
          std::string moved_to = parent->empty() ? op.name : *parent + "/" + op.name;
          auto old = by_node.find(op.node);
          if (moved_to != pc.path || old == by_node.end()) continue;
          auto from = rendered.files.find(old->second->first);
          if (from != rendered.files.end())
            if (auto w = write_entry(repo, rules, rendered, from->first, from->second, true); !w)
              return std::unexpected(w.error());
        }
      }
    }
    ++count;
  }
  repo.forget_manifest();
  return count;
}

Result<std::uint64_t> discard::discard_hunks(Repo& repo, std::span<const std::uint32_t> numbers) {
  auto lock = repo.lock_working_copy();
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Named as `vek hunks` and `vek commit --hunks` name theirs: the hunks are numbered alike.
  auto taken = snapshot::snapshot(repo, "vek commit", true);
  if (!taken) return std::unexpected(std::move(taken.error()));
  const WorkingCopySnapshot& snap = *taken;
  const Change& wc = snap.change;
  const std::size_t total = wc.tree_ops.size() + wc.edits.size();
  const std::vector<std::uint8_t> drop = dropped_with(wc, numbers);
  std::vector<std::uint32_t> kept;
  std::set<NodeId> touched;
  for (std::size_t i = 0; i < total; ++i) {
    if (!drop[i]) kept.push_back(static_cast<std::uint32_t>(i));
    else touched.insert(i < wc.tree_ops.size() ? snapshot::node_of(wc.tree_ops[i]) : wc.edits[i - wc.tree_ops.size()].node);
  }
  if (touched.empty()) {
    repo.forget_manifest();
    return 0;
  }

  auto [ops, edits] = snapshot::select_hunks(wc, kept, false);
  Change part = wc;
  part.tree_ops = std::move(ops);
  part.edits = std::move(edits);
  State target = snap.base.clone();
  target.apply_inline(part);
  if (target.history_only()) {
    RepoBlobSource blobs(repo);
    if (auto loaded = target.load_graphs(blobs); !loaded) return std::unexpected(Error::from_object(loaded.error()));
  }
  MaterializedState rendered = target.materialize();
  AttributeRules rules = rendered_attribute_rules(repo, rendered);

  std::unordered_map<NodeId, const std::string*> target_paths;
  for (const auto& [path, file] : rendered.files) target_paths.emplace(file.node, &path);
  snapshot::EntriesByNode base_entries;
  for (const auto& item : *snap.rendered.entries) base_entries.emplace(item.second.node, &item);
  const snapshot::CreatedNodeMap created = snapshot::created_node_map(wc.tree_ops);

  // Each discarded rename gives up its own working-copy path: a path once taken is not taken
  // again for another node.
  std::set<std::string> taken_paths;
  auto first_unused_rename = [&]() -> const std::string* {
    for (const auto& pc : snap.path_changes)
      if (pc.kind == PathChangeKind::Renamed && !rendered.files.contains(pc.path) && !taken_paths.contains(pc.path)) {
        taken_paths.insert(pc.path);
        return &pc.path;
      }
    return nullptr;
  };

  std::uint64_t count = 0;
  std::vector<std::string> new_dirs;
  for (const auto& node : touched) {
    if (auto it = target_paths.find(node); it != target_paths.end()) {
      const std::string& path = *it->second;
      VEK_TRY(bool wrote, write_entry(repo, rules, rendered, path, rendered.files.at(path), false));
      bool moved_back = false;
      if (const std::string* moved = first_unused_rename()) {
        discard::remove_path(repo.file_system(), repo.root, *moved);
        moved_back = true;
      }
      if (wrote || moved_back) ++count;
    } else if (!base_entries.contains(node)) {
      // Added in the working copy: its file goes; a new directory goes once it is empty.
      auto c = created.find(node);
      auto path = snapshot::node_path(node, base_entries, created);
      if (c == created.end() || !path) continue;
      if (c->second.kind == NodeKind::Dir) {
        new_dirs.push_back(*path);
        continue;
      }
      discard::remove_path(repo.file_system(), repo.root, *path);
      ++count;
    }
  }
  // Deepest first, and only when empty: whatever else is in one is not the discard's to remove.
  std::sort(new_dirs.rbegin(), new_dirs.rend());
  for (const std::string& dir : new_dirs)
    if (auto full = checkout::safe_path(repo.root, dir)) (void)repo.file_system().remove_dir(*full);
  repo.forget_manifest();
  return count;
}

}  // namespace vek
