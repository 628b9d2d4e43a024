// Carrying the working copy's uncommitted edits onto another state: record them, refuse when
// the target holds other versions of what was changed, save the changed paths' content, check
// the target out, and put the saved content back on top of it.
//
// The checkout in the middle discards the working copy's files, so the saved content must not
// get lost on the way back: every saved path is written back even when an earlier one fails,
// and every failure is reported by path. The edits are also held by the working-copy change
// the first snapshot recorded, which the failure message names.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/ops/checkout/write_files.hpp"
#include "core/fs/files.hpp"
#include "core/objects/fields.hpp"
#include "core/repo/checkout_journal.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/state_cache.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/switch/switch.hpp"
#include "core/state/materialize.hpp"
#include "core/state/state.hpp"
#include "core/worktree/manifest.hpp"

namespace vek {

namespace carry {

std::string conflict_refusal(std::string_view label, const std::vector<std::string>& paths) {
  std::string list;
  for (std::size_t i = 0; i < paths.size() && i < kNamedPaths; ++i) {
    if (i) list += ", ";
    list += paths[i];
  }
  if (paths.size() > kNamedPaths) list += ", \u2026";
  return std::string(label) + " has other versions of " + (paths.size() == 1 ? "a file" : "files") + " you changed (" +
         list + "); commit first, or drop the changes with --discard";
}

}  // namespace carry

namespace {

namespace stdfs = std::filesystem;

// The entry at the repository path, links not followed. A path that leads through a symbolic
// link is no entry of the working copy at all, so it is reported as absent.
std::optional<fs::FileInfo> entry_at(fs::FileSystem& fs, const stdfs::path& root, const std::string& path,
                                     stdfs::path* full = nullptr) {
  auto safe = checkout::safe_path(root, path);
  if (!safe) return std::nullopt;
  auto info = fs.stat_nofollow(*safe);
  if (!info) return std::nullopt;
  if (full) *full = *safe;
  return *info;
}

// Two versions of a path are the same when both are absent, or when content, conflicted
// flag, mode and kind agree. The node does not matter: a file re-created with the same text
// is the same file to the person who edits it.
bool same_version(const MaterializedFile* a, const MaterializedFile* b) {
  if (!a || !b) return !a && !b;
  return a->content.kind == b->content.kind && a->content.bytes == b->content.bytes &&
         a->content.versions == b->content.versions && a->is_conflicted() == b->is_conflicted() &&
         a->mode == b->mode && a->kind == b->kind;
}

const MaterializedFile* version_at(const MaterializedState& s, const std::string& path) {
  auto it = s.files.find(path);
  return it == s.files.end() ? nullptr : &it->second;
}

// True when the target holds something other than a directory above the path: the path's
// content could not be written back there.
bool blocked_by_target(const MaterializedState& target, const std::string& path) {
  for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const MaterializedFile* above = version_at(target, path.substr(0, slash));
    if (above && above->kind != NodeKind::Dir) return true;
  }
  return false;
}

// The target's state for history only, as the checkout after the comparison loads it: from
// the workspace's cached state (written for it, the previous file, grown or taken down to it),
// else from a checkpoint and the changes after it. Switching to a bookmark and back then reads
// no checkpoint.
Result<repo::CachedState> target_state(Repo& repo, const std::vector<Hash>& heads) {
  VEK_TRY(auto cached, repo::cached_state(repo, heads, /*take_down=*/true));
  if (cached) return std::move(*cached);
  VEK_TRY(auto loaded, repo::load_state(repo, heads));
  return repo::CachedState{std::move(loaded)};
}

// The target's versions of the changed paths and of what lies above them. The target is read
// for history only and only the graphs of those paths are built: a carry costs what it
// carries, not the size of the tree.
Result<MaterializedState> target_versions(Repo& repo, State& state, const std::set<std::string>& changed) {
  auto [problems, entries] = state.tree_entries();
  std::set<std::string> wanted;
  for (const std::string& path : changed) {
    wanted.insert(path);
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      wanted.insert(path.substr(0, slash));
  }
  std::vector<const std::pair<const std::string, TreeEntry>*> found;
  std::vector<NodeId> nodes;
  for (const std::string& path : wanted) {
    auto it = entries->find(path);
    if (it == entries->end()) continue;
    found.push_back(&*it);
    if (it->second.kind == NodeKind::File) nodes.push_back(it->second.node);
  }
  VEK_CHECK(repo.load_file_graphs(state, nodes));
  MaterializedState out;
  out.problems = std::move(problems);
  out.entries = entries;
  for (const auto* e : found) out.files.emplace(e->first, state.materialize_file(e->second));
  return out;
}

// The selective snapshot leaves the files it found clean unrendered; a changed path is never
// one of them, except where a tree with problems holds its node at a clean path too. Such a
// path is rendered here, so that it is compared by its content.
Result<void> render_changed(Repo& repo, WorkingCopySnapshot& snap, const std::set<std::string>& changed) {
  std::vector<std::pair<std::string, TreeEntry>> todo;
  for (const std::string& path : changed) {
    if (!snap.rendered.unrendered.contains(path) || !snap.rendered.entries) continue;
    auto it = snap.rendered.entries->find(path);
    if (it != snap.rendered.entries->end()) todo.emplace_back(path, it->second);
  }
  if (todo.empty()) return {};
  std::vector<NodeId> nodes;
  for (const auto& [path, e] : todo) nodes.push_back(e.node);
  VEK_CHECK(repo.load_file_graphs(snap.base, nodes));
  for (const auto& [path, e] : todo) {
    snap.rendered.files.insert_or_assign(path, snap.base.materialize_file(e));
    snap.rendered.unrendered.erase(path);
  }
  return {};
}

// The manifest the checkout wrote still vouches for every file but the ones put back over it
// (and what lay below them): their entries go, so that the next snapshot reads just those.
// The written time stays, so entries the checkout left racy stay racy. Without a manifest, or
// when it cannot be rewritten, it goes: the snapshot then reads every file.
void forget_carried_entries(Repo& repo, const std::vector<CarriedEntry>& saved) {
  auto read = repo.read_manifest();
  if (!read || !*read) {
    repo.forget_manifest();
    return;
  }
  const Manifest manifest = std::move(**read);
  std::set<std::string, std::less<>> carried;
  for (const CarriedEntry& entry : saved) carried.insert(entry.path);
  auto is_carried = [&](std::string_view path) {
    if (carried.contains(path)) return true;
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
      if (carried.contains(path.substr(0, slash))) return true;
    return false;
  };
  std::vector<const ManifestEntries::value_type*> kept;
  for (const auto& row : manifest.entries())
    if (!is_carried(row.first)) kept.push_back(&row);
  auto line = [&](std::size_t i) {
    ManifestLine out{kept[i]->first};
    out.recorded = &kept[i]->second;
    out.executable = kept[i]->second.executable;
    out.with_content_hash = kept[i]->second.content_hash.has_value();
    return out;
  };
  if (!repo.write_manifest_lines(manifest.conflicted, true, kept.size(), line,
                                 ManifestWriteOptions{manifest.written(), false}))
    repo.forget_manifest();
}

// Saves one changed path's working-copy content; none for a directory or a device.
Result<std::optional<CarriedEntry>> save(fs::FileSystem& fs, const stdfs::path& root, const std::string& path,
                                         bool kept) {
  if (kept) return CarriedEntry{path, CarriedEntry::Keep{}};
  stdfs::path full;
  auto st = entry_at(fs, root, path, &full);
  if (!st) return CarriedEntry{path, CarriedEntry::Remove{}};
  if (st->is_regular) {
    auto bytes = repo::read_file(full);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return CarriedEntry{path, CarriedEntry::File{to_bytes(*bytes), (st->mode & 0111) != 0}};
  }
  if (st->is_symlink) {
    auto target = checkout::read_link(full);
    if (!target) return std::unexpected(Error::from_io(std::move(target.error())));
    // The target's bytes as they are: a link is put back exactly as it was.
    return CarriedEntry{path, CarriedEntry::Symlink{std::string(target->begin(), target->end())}};
  }
  return std::optional<CarriedEntry>{};
}

// Puts one saved entry back; Remove ignores failures (the path may be gone already).
Result<void> restore(const stdfs::path& root, const CarriedEntry& entry) {
  return std::visit(
      [&](const auto& c) -> Result<void> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, CarriedEntry::Keep>) {
          return {};
        } else if constexpr (std::is_same_v<T, CarriedEntry::Remove>) {
          if (auto safe = checkout::safe_path(root, entry.path)) {
            std::error_code ec;
            stdfs::remove(*safe, ec);
          }
          return {};
        } else if constexpr (std::is_same_v<T, CarriedEntry::File>) {
          return checkout::write_file(root, entry.path, c.bytes, c.executable);
        } else {
          return checkout::write_symlink(root, entry.path, as_bytes(c.target));
        }
      },
      entry.content);
}

// The saved entries as the journal names them, their contents stored.
Result<std::vector<repo::JournalCarry>> store_saved(Repo& repo, const std::vector<CarriedEntry>& saved) {
  using Kind = repo::JournalCarry::Kind;
  std::vector<repo::JournalCarry> out;
  auto batch = repo.store.begin_batch();
  for (const CarriedEntry& entry : saved) {
    repo::JournalCarry c;
    c.path = entry.path;
    ByteView bytes;
    if (std::holds_alternative<CarriedEntry::Keep>(entry.content)) {
      c.kind = Kind::Keep;
    } else if (std::holds_alternative<CarriedEntry::Remove>(entry.content)) {
      c.kind = Kind::Remove;
    } else if (const auto* f = std::get_if<CarriedEntry::File>(&entry.content)) {
      c.kind = f->executable ? Kind::Executable : Kind::File;
      bytes = f->bytes;
    } else {
      c.kind = Kind::Symlink;
      bytes = as_bytes(std::get<CarriedEntry::Symlink>(entry.content).target);
    }
    if (c.kind != Kind::Keep && c.kind != Kind::Remove) {
      auto blob = repo.store_blob(bytes);
      if (!blob) return std::unexpected(Error::from_store(std::move(blob.error())));
      c.blob = *blob;
    }
    out.push_back(std::move(c));
  }
  if (auto flushed = batch.finish(); !flushed) return std::unexpected(Error::from_store(std::move(flushed.error())));
  return out;
}

}  // namespace

Result<std::vector<std::string>> carry::put_back(Repo& repo, const std::vector<repo::JournalCarry>& carried) {
  using Kind = repo::JournalCarry::Kind;
  std::vector<std::string> done, failures;
  for (const repo::JournalCarry& c : carried) {
    CarriedEntry entry{c.path, CarriedEntry::Keep{}};
    if (c.kind == Kind::Remove) {
      entry.content = CarriedEntry::Remove{};
    } else if (c.kind != Kind::Keep) {
      auto bytes = repo.read_object(c.blob);
      if (!bytes) {
        failures.push_back(c.path + ": " + bytes.error().to_string());
        continue;
      }
      if (c.kind == Kind::Symlink) entry.content = CarriedEntry::Symlink{std::string(as_text(*bytes))};
      else entry.content = CarriedEntry::File{std::move(*bytes), c.kind == Kind::Executable};
    }
    if (auto put = restore(repo.root, entry); !put) failures.push_back(c.path + ": " + put.error().to_string());
    else done.push_back(c.path);
  }
  if (!failures.empty()) {
    std::string message = "could not put back " + std::to_string(failures.size()) + " of " +
                          std::to_string(carried.size()) + " carried paths (";
    for (std::size_t i = 0; i < failures.size(); ++i) message += (i ? "; " : "") + failures[i];
    return fail_msg(message + ")");
  }
  return done;
}

Result<CarryOutcome> switching::merge_carry(Repo& repo, const std::vector<Hash>& heads, std::string_view label,
                                            std::string_view op_name, std::optional<std::string> bookmark) {
  VEK_TRY(auto lock, repo.lock_working_copy());

  // 2. The edits go into the working-copy change first, so they are recorded before any file
  // is touched. A conflicted file left as rendered comes from its kept rendering, unbuilt.
  VEK_TRY(auto snap, snapshot::snapshot_viewed(repo, op_name));

  // 3. What was changed: the snapshot's paths and the base's files that are gone.
  std::set<std::string> changed;
  for (const auto& pc : snap.path_changes) changed.insert(pc.path);
  for (const auto& [path, file] : snap.rendered.files) {
    if (file.kind != NodeKind::File && file.kind != NodeKind::Symlink) continue;
    if (changed.contains(path) || !repo.path_in_filter(path)) continue;
    if (!entry_at(repo.file_system(), repo.root, path)) changed.insert(path);
  }

  VEK_CHECK(render_changed(repo, snap, changed));

  // 4, 5. The target as files where edits were made; refused when it differs from the base there.
  // Loaded once: the checkout below takes this state rather than loading the target again.
  VEK_TRY(repo::CachedState target_loaded, target_state(repo, heads));
  VEK_TRY(const MaterializedState target, target_versions(repo, target_loaded.state, changed));
  std::vector<std::string> conflicts;
  for (const std::string& path : changed) {
    if (!same_version(version_at(snap.rendered, path), version_at(target, path))) {
      conflicts.push_back(path);
      continue;
    }
    // A file the working copy holds below what the target has as a file or link could not
    // be put back after the checkout; it is refused like a conflict, before anything is written.
    auto st = entry_at(repo.file_system(), repo.root, path);
    if (st && !st->is_dir && blocked_by_target(target, path)) conflicts.push_back(path);
  }
  if (!conflicts.empty()) return fail_msg(carry::conflict_refusal(label, conflicts));

  // 6, 7. Subrepos stay where they are; everything else is saved, in path order.
  std::set<std::string, std::less<>> kept;
  std::vector<CarriedEntry> saved;
  std::set<std::string> absent_dirs;
  for (const std::string& path : changed) {
    const MaterializedFile* entry = version_at(snap.rendered, path);
    if (!entry) entry = version_at(target, path);
    const bool is_kept = entry && entry->kind == NodeKind::Subrepo;
    if (is_kept) kept.insert(path);
    VEK_TRY(auto one, save(repo.file_system(), repo.root, path, is_kept));
    if (!one) continue;
    if (std::holds_alternative<CarriedEntry::Remove>(one->content)) {
      for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (!entry_at(repo.file_system(), repo.root, dir)) absent_dirs.insert(std::move(dir));
      }
    }
    saved.push_back(std::move(*one));
  }

  // 8. The saved content stored, and named in the journal before the checkout changes a file:
  // killed from here on, the next command has the carry finished with these contents.
  VEK_TRY(auto journaled, store_saved(repo, saved));
  checkout::FinishingScope finishing(repo);
  checkout::JournalExtras extras{std::move(bookmark), std::move(journaled), true, true};
  extras.target = &target_loaded;
  // What the snapshot above recorded stands for the checkout while the files are as it left them.
  std::vector<std::string> recorded;
  for (const auto& pc : snap.path_changes) recorded.push_back(pc.path);
  std::sort(recorded.begin(), recorded.end());
  extras.just_recorded = &recorded;
  VEK_TRY(auto report, checkout::check_out_journaled(repo, heads, true, op_name, kept, extras));

  // 9. Every entry is written back, whatever happened to the one before.
  std::vector<std::string> failures;
  for (const CarriedEntry& entry : saved) {
    if (auto put = restore(repo.root, entry); !put) failures.push_back(entry.path + ": " + put.error().to_string());
  }
  // Directories the working copy did not have, which the checkout made for removed files,
  // go again once empty, deepest first.
  for (auto it = absent_dirs.rbegin(); it != absent_dirs.rend(); ++it)
    if (auto safe = checkout::safe_path(repo.root, *it)) (void)::rmdir(safe->c_str());

  // 10. The carried edits become the working-copy change on top of the target.
  // Only recorded, never read back: kept views and renderings serve the files it compares.
  forget_carried_entries(repo, saved);
  auto again = snapshot::snapshot_reading(repo, op_name);

  if (!failures.empty()) {
    std::string message = "could not carry " + std::to_string(failures.size()) + " of " +
                          std::to_string(saved.size()) + " changed paths onto " + std::string(label) + " (";
    for (std::size_t i = 0; i < failures.size(); ++i) message += (i ? "; " : "") + failures[i];
    message += "); their edits are kept in the working-copy change #" + snap.hash.to_hex().substr(0, 12) +
               " recorded before the checkout";
    if (!again) message += "; recording the working copy afterwards failed too: " + again.error().to_string();
    // The message says where the edits are: nothing is left to finish.
    (void)repo::remove_checkout_journal(repo);
    return fail_msg(std::move(message));
  }
  if (!again) return std::unexpected(std::move(again.error()));
  if (extras.bookmark) VEK_CHECK(switching::adopt_bookmark(repo, *extras.bookmark));
  VEK_CHECK(repo::remove_checkout_journal(repo));

  CarryOutcome out;
  out.report = std::move(report);
  for (const CarriedEntry& entry : saved) out.carried.push_back(entry.path);
  return out;
}

}  // namespace vek
