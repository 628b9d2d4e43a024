// Putting working-copy paths and hunks back the way the working copy's base has them.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_set>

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

// Writes one path from a rendered entry. Directories are created only when `make_dirs`.
Result<void> write_entry(Repo& repo, const AttributeRules& rules, const MaterializedState& rendered,
                         const std::string& path, const MaterializedFile& file, bool make_dirs) {
  const MaterializedContent& content = file.content;
  switch (content.kind) {
    case MaterializedContent::Kind::Directory: {
      if (!make_dirs) return {};
      auto full = checkout::safe_path(repo.root, path);
      if (!full) return std::unexpected(std::move(full.error()));
      // A link or file where the directory belongs is the edit being discarded: it goes as
      // itself (a link is never followed), and the directory comes back in its place.
      if (auto there = repo.file_system().stat_nofollow(*full); there && !there->is_dir)
        if (auto gone = repo.file_system().remove_file(*full); !gone)
          return std::unexpected(Error::from_io(std::move(gone.error())));
      if (auto made = repo.file_system().create_dirs(*full, 0777); !made)
        return std::unexpected(Error::from_io(std::move(made.error())));
      return {};
    }
    case MaterializedContent::Kind::Text: {
      if (rendered.unrendered.contains(path)) {
        // Clean text the snapshot did not render: the file holds the base's bytes already,
        // only its executable bit can differ.
        auto full = checkout::safe_path(repo.root, path);
        if (!full) return std::unexpected(std::move(full.error()));
        auto bytes = read_whole(repo, *full);
        if (!bytes) return std::unexpected(Error::from_errno(errno ? errno : EIO));
        return checkout::write_file(repo.root, path, *bytes, file.mode.exec);
      }
      if (Attributes::for_path(rules, path).eol == Attributes::Crlf)
        return checkout::write_file(repo.root, path, with_crlf(content.bytes), file.mode.exec);
      return checkout::write_file(repo.root, path, content.bytes, file.mode.exec);
    }
    case MaterializedContent::Kind::Versions: {
      if (file.kind == NodeKind::Subrepo) return {};  // the nested repository is left as it is
      Bytes bytes;
      if (!content.versions.empty()) {
        auto read = repo.read_object(content.versions.front());
        if (!read) return std::unexpected(std::move(read.error()));
        bytes = std::move(*read);
      }
      if (file.kind == NodeKind::Symlink) return checkout::write_symlink(repo.root, path, bytes);
      return checkout::write_file(repo.root, path, bytes, file.mode.exec);
    }
  }
  return {};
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
      if (auto w = write_entry(repo, rules, rendered, pc.path, it->second, true); !w) return std::unexpected(w.error());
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
  auto listed = snapshot::hunks(snap.change, snap.base, *snap.rendered.entries);
  auto kept = snapshot::kept_hunk_numbers(listed, numbers);
  std::set<NodeId> touched = snapshot::selected_hunk_nodes(listed, snap.change, numbers);
  if (touched.empty()) {
    repo.forget_manifest();
    return 0;
  }

  auto [ops, edits] = snapshot::select_hunks(snap.change, kept);
  Change part = snap.change;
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

  std::unordered_map<NodeId, const std::string*> target_paths, base_paths;
  for (const auto& [path, file] : rendered.files) target_paths.emplace(file.node, &path);
  for (const auto& [path, entry] : *snap.rendered.entries) base_paths.emplace(entry.node, &path);

  // Each discarded rename or addition gives up its own working-copy path: a path once taken
  // is not taken again for another node.
  std::set<std::string> taken_paths;
  auto first_unused = [&](PathChangeKind kind) -> const std::string* {
    for (const auto& pc : snap.path_changes)
      if (pc.kind == kind && !rendered.files.contains(pc.path) && !taken_paths.contains(pc.path)) {
        taken_paths.insert(pc.path);
        return &pc.path;
      }
    return nullptr;
  };

  std::uint64_t count = 0;
  for (const auto& node : touched) {
    if (auto it = target_paths.find(node); it != target_paths.end()) {
      const std::string& path = *it->second;
      if (auto w = write_entry(repo, rules, rendered, path, rendered.files.at(path), false); !w)
        return std::unexpected(w.error());
      if (const std::string* moved = first_unused(PathChangeKind::Renamed)) discard::remove_path(repo.file_system(), repo.root, *moved);
      ++count;
    } else if (!base_paths.contains(node)) {
      if (const std::string* added = first_unused(PathChangeKind::Added)) {
        discard::remove_path(repo.file_system(), repo.root, *added);
        ++count;
      }
    }
  }
  repo.forget_manifest();
  return count;
}

}  // namespace vek
