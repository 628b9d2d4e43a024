// The checkout pipeline: refuse or snapshot, load the target for history only, remove what
// the target no longer has, then write what differs, rendering text files chunk by chunk on
// the thread pool and writing them in path order on this thread.
#include "core/ops/checkout/check_out.hpp"
#include "core/error/unreachable.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include "core/ops/checkout/clean_check.hpp"
#include "core/ops/checkout/set_aside.hpp"
#include "core/ops/checkout/write_files.hpp"
#include "core/flat/tree_section.hpp"
#include "core/graph/render.hpp"
#include "core/worktree/dirty.hpp"
#include "core/worktree/beneath.hpp"
#include "core/objects/fields.hpp"
#include "core/repo/checkout_journal.hpp"
#include "core/repo/hooks.hpp"
#include "core/repo/load.hpp"
#include "core/worktree/path_locks.hpp"
#include "core/repo/repo_blob_source.hpp"
#include "core/ops/subrepo/subrepo.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/graph_keys.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/repo/kept_renders.hpp"
#include "core/repo/state_cache.hpp"
#include "core/state/graph_stream.hpp"
#include "core/state/materialize.hpp"
#include "core/state/state.hpp"
#include "core/timings/timings.hpp"
#include "core/util/alongside.hpp"
#include "core/util/give_back.hpp"
#include "core/util/parallel.hpp"
#include "core/util/process_tricks.hpp"

namespace vek {

namespace checkout {

std::string changes_refusal(std::span<const std::string> items) {
  std::string list;
  for (std::size_t i = 0; i < items.size() && i < kNamedChanges; ++i) {
    if (i) list += ", ";
    list += items[i];
  }
  if (items.size() > kNamedChanges) list += ", \u2026";
  return "the working copy has changes (" + list +
         "); commit them, take them along with --carry, or drop them with --discard";
}

std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> render_chunks(std::span<const std::uint64_t> sizes, std::size_t from) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t begin = from;
  std::uint64_t bytes = 0;
  for (std::size_t i = from; i < sizes.size(); ++i) {
    // A file is added to a chunk it would take past its budget only as that chunk's first.
    const bool full = i - begin == kRenderChunk || (i > begin && sizes[i] > kRenderChunkBytes - std::min(bytes, kRenderChunkBytes));
    if (full) {
      out.emplace_back(begin, i);
      begin = i;
      bytes = 0;
    }
    bytes += sizes[i];
  }
  if (begin < sizes.size()) out.emplace_back(begin, sizes.size());
  return out;
}

std::string conflict_name(std::string_view path, std::size_t position) {
  return std::string(path) + ".vek-conflict-" + std::to_string(position);
}

}  // namespace checkout

namespace {

namespace stdfs = std::filesystem;
using checkout::WriteOutcome;
using checkout::Writer;

Error object_error(ObjectError e) { return Error::from_object(std::move(e)); }

// The entry `full` without following a link at its end.
bool lstat_at(fs::FileSystem& fs, const std::string& full, struct stat& st) {
  return fs.stat_at(AT_FDCWD, full.c_str(), st);
}

bool is_dir_at(fs::FileSystem& fs, const std::string& full) {
  struct stat st;
  return lstat_at(fs, full, st) && S_ISDIR(st.st_mode);
}

// A file of the target and what the checkout learns of it before writing anything.
struct TargetFile {
  std::string_view path;  // in the stored flattened tree, or a key of the target's view
  const flat::StoredViewEntry* entry;
  const ManifestEntry* recorded = nullptr;  // none for a changed path
  const ManifestEntries::value_type* row = nullptr;  // the path's manifest row, changed or not
  bool in_filter = false;
  bool text_kept = false;  // a text file the manifest's graph key vouches for
  bool opaque_kept = false;  // an opaque file whose recorded content hash is the target's
  const ScannedEntry* written = nullptr;  // the new manifest entry of what was written
};

// Below this many files the per-file passes run on this thread: starting the pool's threads
// costs more than they save.
constexpr std::size_t kParallelFrom = 4096;

// Rendering and writing a file costs far more than looking it up, but a few small files are
// written sooner than the pool's threads are made.
constexpr std::size_t kParallelRenderFrom = 32;

// Reading a file by content to prove it as recorded costs about as much as writing one.
constexpr std::size_t kParallelReadFrom = 32;

// Changes left behind whose headers are read from the store before the cached state file's
// records are used for the rest.
constexpr std::uint64_t kHeadersBeforeTable = 16;

template <class F>
void for_each_file(std::size_t n, F&& fn, std::size_t parallel_from = kParallelFrom) {
  if (n < parallel_from) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  const std::size_t grain = parallel_from >= kParallelFrom ? 1024 : 1;
  util::parallel_for_blocks(0, n, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) fn(i);
  });
}

// The repository's blobs for the checkout's chunks, each large change read and checked once
// for all of them: the first change of a big tree holds the lines of most of its files, and
// every chunk needs it. Smaller changes are read again by the chunk that needs them, so that
// what a checkout holds stays bounded by its chunk.
class ChunkBlobSource final : public ForwardingBlobSource {
 public:
  // `read` holds change bodies the target's load read already: each is taken from there once,
  // instead of being read and checked again.
  ChunkBlobSource(Repo& repo, repo::ChangeBodies read)
      : ForwardingBlobSource(repo_), repo_(repo), read_(std::move(read)) {}
  [[nodiscard]] StoreResult<std::shared_ptr<const store::ObjectView>> view_object(const Hash& id) override {
    if (auto it = large_.find(id); it != large_.end()) return it->second;
    if (auto it = read_.find(id); it != read_.end()) {
      auto view = store::view_of_read(ObjectKind::Change, std::move(it->second));
      read_.erase(it);
      return view;
    }
    auto view = repo_.view_object(id);
    if (view && (*view)->body().size() >= kKeepViewFrom) large_.emplace(id, *view);
    return view;
  }
  // The pages a chunk read of the large objects go back: the next chunk reads other files'
  // lines, and those pages would otherwise stay resident until the last chunk.
  void let_go_of_pages() const {
    for (const auto& [id, view] : large_) view->let_go_of_pages();
  }
  // The bodies the load read that the first chunk did not take: a later chunk reads its own.
  void let_go_of_read_bodies() { repo::ChangeBodies().swap(read_); }

 private:
  static constexpr std::size_t kKeepViewFrom = std::size_t{1} << 20;
  RepoBlobSource repo_;
  std::unordered_map<Hash, std::shared_ptr<const store::ObjectView>> large_;
  repo::ChangeBodies read_;
};

// A text file to render, from the target's tree entry.
struct RenderJob {
  std::string_view path;
  NodeId node;
  bool executable;
  std::uint64_t expected_size = checkout::kUnknownTextSize;  // the file's size before the checkout
};

// Everything below `dir` (relative paths, links not followed) that is not a directory.
void files_below(fs::FileSystem& fs, const std::string& full, const std::string& rel, std::vector<std::string>& out,
                 int& unreadable) {
  auto listed = checkout::list_entries(fs, full);
  if (!listed) {
    unreadable = listed.error();
    return;
  }
  for (const checkout::ListedEntry& e : *listed) {
    std::string child_rel = rel + "/" + e.name;
    if (e.is_dir) files_below(fs, full + "/" + e.name, child_rel, out, unreadable);
    else out.push_back(std::move(child_rel));
  }
}

// A recorded file whose bytes on disk are still those the manifest vouches for.
bool unchanged_on_disk(const repo::Beneath& beneath, const Manifest& manifest, const std::string& path) {
  const ManifestEntry* e = manifest.find(path);
  struct stat st;
  if (!e || !beneath.lstat(path, st)) return false;
  if (S_ISLNK(st.st_mode)) return dirty::link_digest_matches(beneath.read_link(path), e->digest);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != e->size) return false;
  // Size and time as recorded, outside the racy window, prove it as they do everywhere else:
  // narrowing the filter then reads none of the files it removes.
  if (manifest.vouches_for(path, FileStat{e->size, manifest::mtime_ns(st)})) return true;
  return dirty::content_digest_matches(beneath.digest(path), e->digest);
}

ScannedEntry written_entry(ByteView bytes, bool executable, NodeKind kind) {
  ScannedEntry e;
  e.digest = hash::blake3(bytes);
  e.content = std::make_shared<const Bytes>();
  e.executable = executable;
  e.kind = kind;
  return e;
}

// A large content (kStreamAbove bytes or more) is written chunk by chunk, never whole: its
// entry, and whether it wrote.
Result<std::pair<ScannedEntry, bool>> write_streamed(Repo& repo, checkout::Writer& writer, const std::string& path,
                                                     const Hash& blob, const Blob& record, bool executable) {
  std::optional<Hash> digest;
  checkout::StreamedContent content;
  content.size = record.length;
  content.pieces = [&](const std::function<Result<void>(ByteView)>& each) -> Result<void> {
    hash::Hasher h;
    VEK_CHECK(repo.for_each_blob_chunk(record, [&](ByteView piece) -> Result<void> {
      h.update(piece);
      return each(piece);
    }));
    digest = h.finalize();
    return {};
  };
  content.held_by = [&](int fd) {
    auto held = repo::hash_file(repo.file_system(), fd);
    if (!held || held->id != blob) return false;
    digest = held->digest;
    return true;
  };
  VEK_TRY(bool wrote, writer.write_streamed_unless_same(path, content, executable));
  // Either way the write went sets it; without it the manifest could only vouch wrongly.
  if (!digest) return std::unexpected(Error::msg("checkout: no digest of the written " + path));
  ScannedEntry e;
  e.digest = digest;
  e.content = std::make_shared<const Bytes>();
  e.executable = executable;
  e.kind = NodeKind::File;
  e.content_hash = blob;
  return std::pair{std::move(e), wrote};
}

// 2. What the working copy holds against its manifest, in `look`: uncommitted work is refused
// unless discarded, and its paths count as tracked below. The fast pass looks at the files
// against the manifest; the second at the snapshot's.
struct WorkingCopyLook {
  bool clean = false;
  std::optional<u128> kept_written;  // set when the fast pass found the working copy clean
  bool all_walked = false;           // and its walk met every row
  bool recorded_now = false;  // the files are as the caller's snapshot just recorded them
  // The target's state from the workspace's cache, read while the files are looked at.
  std::optional<Result<std::optional<repo::CachedState>>> preloaded;
  // The target's changes, when the cached state held them all but could not be taken down.
  HashSet<Hash> reached;
  std::vector<std::string> changed;  // the changed paths, sorted
};

Result<void> look_at_working_copy(Repo& repo, const std::vector<Hash>& heads, bool discard, std::string_view description,
                                  const checkout::JournalExtras& extras, bool resuming, bool fast,
                                  WorkingCopyLook& look) {
  if (resuming) {
    // The files differ from the manifest only where the interrupted checkout wrote them (or
    // the caller discards): no snapshot, which would record them as edits.
    look.clean = true;
  } else if (fast) {
    VEK_TRY(auto recorded, repo.read_manifest());
    // A manifest that records uncommitted work says the working copy is not clean before
    // any file is looked at: the snapshot below decides, and the target's state is not
    // loaded for a checkout that may be refused. Conflicted files still as the manifest
    // records them hold nothing uncommitted, like any other.
    if (recorded && !recorded->uncommitted) {
      // The walk, on a worker, reads only the files, the root and the settings, which the
      // cache read here leaves alone; the store stays with this thread.
      Result<checkout::CleanCheck> check = checkout::CleanCheck{};
      util::parallel_invoke(
          [&] { look.preloaded.emplace(repo::cached_state(repo, heads, /*take_down=*/true, &look.reached)); },
          [&] { check = checkout::check_clean(repo, *recorded); });
      if (!check) return std::unexpected(std::move(check.error()));
      look.clean = check->clean;
      look.all_walked = look.clean && check->all_walked;
      if (look.clean) look.kept_written = check->written;
      else look.preloaded.reset();  // the snapshot below may write the cache anew
    } else if (recorded && discard && extras.just_recorded) {
      VEK_TRY(const bool differs, dirty::working_copy_differs({repo.file_system(), repo.root, repo.config.filter_paths},
                                                               *recorded, true));
      look.recorded_now = !differs;
    }
  } else {
    VEK_TRY(look.clean, snapshot::files_unchanged(repo));
  }
  if (look.recorded_now) {
    look.changed = *extras.just_recorded;
  } else if (!look.clean) {
    VEK_TRY(auto snap, snapshot::snapshot(repo, description, true));
    // A conflicted file edited with its markers kept is a changed path without an edit.
    if ((!discard || extras.refuse_changes) &&
        (!snap.change.tree_ops.empty() || !snap.change.edits.empty() || !snap.path_changes.empty())) {
      if (extras.refuse_changes) return fail_msg(*extras.refuse_changes);
      std::vector<std::string> items;
      for (const auto& pc : snap.path_changes) items.push_back(std::string(snapshot::word(pc.kind)) + " " + pc.path);
      return fail_msg(checkout::changes_refusal(items));
    }
    for (const auto& pc : snap.path_changes) look.changed.push_back(pc.path);
  }
  std::sort(look.changed.begin(), look.changed.end());
  return {};
}

// The target's entries in path order, read in place from the stored flattened tree when the
// state came from an index file: a large tree's view costs tens of megabytes of map nodes and
// path copies to build, and the checkout needs no more of each entry than its path, node,
// kind and mode.
struct TargetView {
  std::shared_ptr<const TreeEntries> handle;  // the built view the entries point into, if one was built
  std::vector<flat::StoredViewItem> entries;

  const flat::StoredViewEntry* find(std::string_view p) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), p,
                               [](const flat::StoredViewItem& item, std::string_view q) { return item.path < q; });
    return it != entries.end() && it->path == p ? &it->entry : nullptr;
  }
};

// 7. The view of the target; `conflicted` set when building it found tree conflicts.
TargetView target_view(const State& target, bool& conflicted) {
  TargetView view;
  if (const ByteView block = target.tree.stored_view_block(); !block.empty())
    if (auto stored = flat::stored_view_items(block)) view.entries = std::move(*stored);
  if (view.entries.empty()) {
    auto [problems, handle] = target.tree_entries();
    conflicted = !problems.empty();
    view.handle = std::move(handle);
    view.entries.reserve(view.handle->size());
    for (const auto& [path, e] : *view.handle)
      view.entries.push_back(flat::StoredViewItem{path, flat::StoredViewEntry{e.node, e.kind, e.mode}});
  }
  return view;
}

// The target's files (not directories), each paired with the manifest's row for it and marked
// in `held` (one flag a row): both lists are sorted by path, so one pass over them side by
// side pairs them. A row vouches for its file (`recorded`) unless its path changed or the
// checkout resumes; then `text_kept` tells the text files whose graph key it records.
std::vector<TargetFile> pair_with_manifest(const Repo& repo, const State& target,
                                           const std::vector<flat::StoredViewItem>& entries,
                                           const ManifestEntries& rows, const std::vector<std::string>& changed,
                                           bool resuming, std::vector<char>& held) {
  auto is_changed = [&](std::string_view p) { return std::binary_search(changed.begin(), changed.end(), p); };
  std::vector<TargetFile> files;
  files.reserve(entries.size());
  for (const auto& item : entries)
    if (item.entry.kind != NodeKind::Dir) files.push_back(TargetFile{item.path, &item.entry});
  {
    // In runs of files on the pool, each run starting at its first path's place in the rows.
    constexpr std::size_t kRun = 4096;
    const std::size_t runs = (files.size() + kRun - 1) / kRun;
    for_each_file(runs, [&](std::size_t run) {
      const std::size_t end = std::min(files.size(), (run + 1) * kRun);
      auto row = std::lower_bound(rows.begin(), rows.end(), std::string_view(files[run * kRun].path),
                                  [](const ManifestEntries::value_type& r, std::string_view p) { return r.first < p; });
      for (std::size_t i = run * kRun; i < end; ++i) {
        TargetFile& f = files[i];
        f.in_filter = repo.path_in_filter(f.path);
        if (!f.in_filter) continue;
        const std::string_view p(f.path);
        while (row != rows.end() && row->first < p) ++row;
        if (row == rows.end() || row->first != p) continue;
        held[static_cast<std::size_t>(row - rows.begin())] = 1;
        f.row = row;
        // Resuming, the manifest no longer vouches for the files: each is compared as written.
        if (!is_changed(p) && !resuming) f.recorded = &row->second;
      }
    }, 2);
  }

  // Which text files the manifest vouches for, on the pool: each needs its graph key.
  for_each_file(files.size(), [&](std::size_t i) {
    TargetFile& f = files[i];
    const flat::StoredViewEntry& e = *f.entry;
    if (!f.recorded || (repo.exec_bits && f.recorded->executable != e.mode.exec)) return;
    if (e.kind != NodeKind::File || e.mode.opaque || repo::is_attribute_file(f.path)) return;
    auto key = target.graph_key(e.node);
    f.text_kept = key && f.recorded->graph_key && key->is_hex(*f.recorded->graph_key);
  });
  return files;
}

// Proves the racy rows the clean check left unproven (the kept texts aside) by their content;
// false when one differs. `proven` gets a flag a row: found as recorded. Every other row the
// walk met it found as recorded: by its size, bit and time outside the racy window, or by its
// content where the time moved (a link by its target). A row the walk did not meet (an ignored
// path's) passed on less: it is looked at again before it is removed.
bool prove_what_changes(Repo& repo, const Manifest& manifest, const std::vector<TargetFile>& files, bool all_walked,
                        std::vector<char>& proven) {
  auto prove_phase = timings::start("checkout: prove what changes");
  const ManifestEntries& rows = manifest.entries();
  std::vector<char> kept(rows.size(), 0);
  for (const TargetFile& f : files)
    if (f.in_filter && f.text_kept && f.row) kept[static_cast<std::size_t>(f.row - rows.begin())] = 1;
  std::vector<std::size_t> unproven;
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (!kept[r] && checkout::left_unproven(rows.begin()[r].second, manifest.written())) unproven.push_back(r);
  const repo::Beneath beneath(repo.file_system(), repo.root);
  std::atomic<bool> differs{false};
  for_each_file(unproven.size(), [&](std::size_t i) {
    if (differs.load(std::memory_order_relaxed)) return;
    const auto& [path, entry] = rows.begin()[unproven[i]];
    if (checkout::unproven_differs(beneath, path, entry)) differs.store(true, std::memory_order_relaxed);
  }, kParallelReadFrom);
  if (differs.load()) return false;
  proven.assign(rows.size(), all_walked ? 1 : 0);
  for (const std::size_t r : unproven) proven[r] = 1;
  return true;
}

// The target's state, for history only: from the workspace's cache (`preloaded`, when it was
// read already), or else loaded in full.
struct LoadedTarget {
  std::optional<State> state;
  repo::ChangeBodies bodies;  // of the changes a load reads, for the texts it renders
  bool cache_exact = false;     // the cached state was the target's itself
  bool cache_previous = false;  // and the workspace's previous one
};

Result<void> load_target(Repo& repo, const std::vector<Hash>& heads,
                         std::optional<Result<std::optional<repo::CachedState>>> preloaded, HashSet<Hash>& reached,
                         LoadedTarget& loaded) {
  VEK_TRY(auto cached, preloaded ? std::move(*preloaded) : repo::cached_state(repo, heads, /*take_down=*/true, &reached));
  loaded.cache_exact = cached && cached->exact;
  loaded.cache_previous = cached && cached->previous;
  if (cached) {
    loaded.state.emplace(std::move(cached->state));
  } else {
    repo::LoadOptions options;
    if (!reached.empty()) options.reached = &reached;
    options.bodies = &loaded.bodies;
    VEK_TRY(auto state, repo::load_state(repo, heads, options));
    loaded.state.emplace(std::move(state));
  }
  return {};
}

// 8. How many changes of the old base the target leaves behind.
Result<std::uint64_t> count_left_behind(Repo& repo, const State& target, const std::vector<Hash>& old_heads) {
  std::uint64_t left_behind = 0;
  std::unordered_set<Hash> seen;
  std::vector<Hash> stack(old_heads.begin(), old_heads.end());
  // Going back a long way, the old base's changes are mostly in the workspace's cached
  // state file, whose records (under its checksum) hold each change's dependencies: read
  // there instead of opening every change. A few are read from the store before the
  // file is asked for, which a large tree's file would cost more than; but the file this
  // command has checked already, still the one there, serves from the first change.
  std::shared_ptr<const repo::CheckedCacheFile> cache_file;
  const flat::ChangeTable* table = nullptr;
  while (!stack.empty()) {
    Hash h = stack.back();
    stack.pop_back();
    if (target.contains_change(h) || !seen.insert(h).second) continue;
    ++left_behind;
    if (left_behind == 1 && repo.keep_state_file && repo.state_file_memo) {
      cache_file = repo::checked_cache_file(repo, /*max_size=*/0);  // the one checked, or none: nothing is read
      if (cache_file) table = cache_file->change_table();
    }
    if (!table && left_behind == kHeadersBeforeTable) {
      cache_file = repo::checked_cache_file(repo);
      if (cache_file) table = cache_file->change_table();
    }
    if (table) {
      if (const std::size_t i = table->find(h); i < table->size()) {
        table->append_deps_at(i, stack);
        continue;
      }
    }
    auto header = repo.store.get_change_header(h);
    if (!header) return std::unexpected(Error::from_store(std::move(header.error())));
    for (const auto& d : header->deps) stack.push_back(d);
  }
  return left_behind;
}

// 13. Directories emptied by the removals go, up to (never including) the root. Each is
// listed once, after every directory below it (which sorts after it); one that stays keeps
// its ancestors without a look, where a climb from each removed file's directory listed a
// shared parent once per child.
Result<void> remove_emptied_directories(fs::FileSystem& files_fs, const std::string& root_text,
                                        const std::vector<std::string>& removed_parents) {
  auto parent_of = [](const std::string& dir) {
    auto slash = dir.rfind('/');
    return slash == std::string::npos ? std::string() : dir.substr(0, slash);
  };
  std::set<std::string> dirs;
  for (const auto& d : removed_parents)
    for (std::string dir = d; !dir.empty() && dirs.insert(dir).second;) dir = parent_of(dir);
  std::unordered_set<std::string> staying;
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    const std::string& dir = *it;
    bool stays = staying.contains(dir);
    if (!stays) {
      // Removing it is the test of emptiness: one call where listing it first took
      // seven. Only a refusal that says nothing of its entries has it listed, so that one
      // holding something (or unreadable) stays and an empty one that will not go fails.
      const std::string full = root_text + "/" + dir;
      if (!files_fs.remove_at(AT_FDCWD, full.c_str(), true)) {
        const int err = errno;
        stays = err == ENOTEMPTY || err == EEXIST || err == ENOENT || err == ENOTDIR;
        if (!stays) {
          auto listed = checkout::list_entries(files_fs, full);
          stays = !listed || !listed->empty();
          if (!stays) return std::unexpected(Error::from_errno(err));
        }
      }
    }
    if (stays) staying.insert(parent_of(dir));
  }
  return {};
}

// 15. The checkout's operation: the workspace on a fresh working-copy change on the target's
// heads, unless the interrupted run being finished recorded it already.
Result<void> record_checkout_op(Repo& repo, bool resuming, const Hash& from_op, const std::vector<Hash>& target_heads,
                                std::string_view description) {
  VEK_TRY(auto current, repo.current_op());
  // An interrupted checkout may have recorded its operation already: the workspace is then
  // on a change of the target.
  bool already_recorded = false;
  if (resuming && current.first != from_op) {
    VEK_TRY(auto wc_now, repo.working_copy_change());
    std::vector<Hash> deps = wc_now.second.deps;
    std::sort(deps.begin(), deps.end());
    already_recorded = deps == target_heads;
  }
  if (!already_recorded) {
    // The fresh working-copy change waits in a batch for the operation naming it: the two
    // are written and synced side by side, both before the head moves, not one after the other.
    auto batch = repo.store.begin_batch();
    Change fresh = repo::new_working_copy_change(repo.config, target_heads, "");
    auto fresh_hash = repo.store.put_change(fresh);
    if (!fresh_hash) return std::unexpected(Error::from_store(std::move(fresh_hash.error())));
    View view = current.second.view;
    view.workspaces.insert_or_assign(repo.workspace_id, *fresh_hash);
    auto recorded = repo.record_op(current.first, description, std::move(view));
    if (!recorded) {
      // A failure after the head was moved (syncing its directory) leaves the operation
      // recorded: the checkout stands, and goes on.
      auto head = repo.current_op();
      if (!head || head->first == current.first || head->second.parents.empty() ||
          std::find(head->second.parents.begin(), head->second.parents.end(), current.first) ==
              head->second.parents.end() ||
          !head->second.command.starts_with(description))
        return std::unexpected(std::move(recorded.error()));
    }
    if (auto flushed = batch.finish(); !flushed) return std::unexpected(Error::from_store(std::move(flushed.error())));
  }
  return {};
}

// The intent, on disk before the first file changes: a later command finds it and has the
// checkout finished instead of taking its half-written files for edits.
Result<repo::CheckoutJournal> write_journal(Repo& repo, const std::optional<repo::CheckoutJournal>& interrupted,
                                            const std::vector<Hash>& heads, std::string_view description,
                                            const checkout::JournalExtras& extras) {
  VEK_TRY(auto started, repo.current_op());
  repo::CheckoutJournal journal;
  journal.from_op = interrupted && interrupted->heads == heads ? interrupted->from_op : started.first;
  journal.heads = heads;
  journal.description = std::string(description);
  journal.bookmark = extras.bookmark;
  journal.carried = extras.carried;
  if (!interrupted || *interrupted != journal) {
    if (auto w = repo::write_checkout_journal(repo, journal); !w) {
      // Nothing was changed: a journal that came to be anyway must not stop the next command.
      if (!interrupted) (void)repo::remove_checkout_journal(repo);
      return std::unexpected(std::move(w.error()));
    }
  }
  return journal;
}

// Before anything is written: a directory that stands where the target has a file goes
// only when it holds nothing but tracked files (or the caller discards), and never when
// it holds a nested repository. Returns the ignored files that stand where the target makes
// a directory, to be discarded.
Result<std::vector<std::string>> check_what_stands_in_the_way(fs::FileSystem& files_fs, const std::string& root_text,
                                                              std::span<const TargetFile> files,
                                                              const std::function<bool(std::string_view)>& is_tracked,
                                                              bool discard, bool keep_ignored) {
  std::vector<std::string> in_the_way;
  std::unordered_map<std::string, bool> dir_exists;  // parent directories looked at
  auto parent_exists = [&](std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return true;
    std::string parent(path.substr(0, slash));
    auto it = dir_exists.find(parent);
    if (it != dir_exists.end()) return it->second;
    bool exists = is_dir_at(files_fs, root_text + "/" + parent);
    dir_exists.emplace(std::move(parent), exists);
    return exists;
  };
  std::unordered_set<std::string> looked_above;
  for (const TargetFile& f : files) {
    if (!f.in_filter || f.recorded) continue;  // a file, known
    const std::string path(f.path);
    if (!parent_exists(path)) {
      // Something other than a directory may stand where the target makes one.
      for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string above = path.substr(0, slash);
        struct stat ast;
        if (!lstat_at(files_fs, root_text + "/" + above, ast)) break;  // made below
        if (S_ISDIR(ast.st_mode)) continue;
        // A tracked one goes with the removals; an untracked one the snapshot saw was refused.
        if (is_tracked(above) || !looked_above.insert(above).second) break;
        if (!discard || keep_ignored)
          return fail_msg(above + ": an untracked, ignored file stands where the checkout makes a directory; move it away or use --discard");
        in_the_way.push_back(std::move(above));
        break;
      }
      continue;
    }
    std::string full = root_text + "/" + path;
    struct stat st;
    if (!lstat_at(files_fs, full, st)) continue;
    if (!S_ISDIR(st.st_mode)) {
      // An untracked file the snapshot did not see (an ignored one) is the user's as much
      // as any other untracked file.
      if ((!discard || keep_ignored) && !is_tracked(path))
        return fail_msg(path + ": an untracked, ignored file stands where the checkout writes a file; move it away or use --discard");
      continue;
    }
    if (checkout::holds_nested_repository(files_fs, full))
      return fail_msg(path + ": a nested repository stands where the checkout writes a file; move it away first");
    std::vector<std::string> below;
    int unreadable = 0;
    files_below(files_fs, full, path, below, unreadable);
    if (unreadable) return std::unexpected(Error::from_errno(unreadable));
    if (discard) continue;
    for (const auto& b : below)
      if (!is_tracked(b))
        return fail_msg(path + ": the directory holds untracked files (" + b +
                        ") where the checkout writes a file; move them away or use --discard");
  }
  return in_the_way;
}

// The paths a checkout removes, sorted and distinct, each with whether it was found as
// recorded before (its proof need not be taken again).
struct Removals {
  std::vector<std::string> paths;
  std::vector<char> proven;
};

// The recorded rows not `held` and the `changed` paths (sorted) that `target_holds` says the
// target does not hold. `proven` (empty, or one flag a row) marks the rows found as recorded.
Removals list_removals(const ManifestEntries& rows, std::span<const char> held, std::span<const std::string> changed,
                       std::span<const char> proven, const std::function<bool(std::string_view)>& target_holds) {
  auto is_changed = [&](std::string_view p) { return std::binary_search(changed.begin(), changed.end(), p); };
  Removals out;
  std::size_t r = 0;
  auto c = changed.begin();
  std::optional<std::string_view> last;
  for (;;) {
    while (r < rows.size() && held[r]) ++r;
    if (r == rows.size() && c == changed.end()) break;
    std::string_view p;
    bool was_proven = false;
    if (c == changed.end() || (r < rows.size() && rows.begin()[r].first < std::string_view(*c))) {
      was_proven = !proven.empty() && proven[r] && !is_changed(rows.begin()[r].first);
      p = rows.begin()[r++].first;
    } else {
      p = *c++;
    }
    if (last && *last == p) continue;
    last = p;
    if (!target_holds(p)) {
      out.paths.emplace_back(p);
      out.proven.push_back(was_proven ? 1 : 0);
    }
  }
  return out;
}

// Where removed files go: the working copy, and the texts set aside for a later checkout (the
// files the manifest vouches for, `vouched_key`).
struct RemovalPlace {
  Repo& repo;
  fs::FileSystem& files_fs;
  const std::string& root_text;
  Writer& writer;
  checkout::SetAside& aside;
  const Manifest& manifest;
  std::function<const ManifestEntry*(std::string_view)> vouched_key;
};

// Removes the files, telling in `out` what was removed and what was left in place; returns the
// directories that held them (and the tracked files that became directories), to be removed
// once empty.
Result<std::vector<std::string>> remove_files(const RemovalPlace& at, const Removals& removals, CheckoutOutcome& out) {
  Repo& repo = at.repo;
  fs::FileSystem& files_fs = at.files_fs;
  std::vector<std::string> removed_parents;
  const repo::Beneath beneath(repo.file_system(), repo.root);
  // The snapshot does not see files the filter leaves out: one edited since it was
  // recorded stays, so that narrowing the filter never loses work. Those not proven
  // above are compared now, on the pool when they are many.
  std::vector<char> edited_outside(removals.paths.size(), 0);
  for_each_file(removals.paths.size(), [&](std::size_t i) {
    if (removals.proven[i] || repo.path_in_filter(removals.paths[i])) return;
    edited_outside[i] = !unchanged_on_disk(beneath, at.manifest, removals.paths[i]);
  }, kParallelReadFrom);
  // A removed file's directory goes too, once empty.
  auto note_parent = [&removed_parents](const std::string& p) {
    if (auto slash = p.rfind('/'); slash != std::string::npos) removed_parents.push_back(p.substr(0, slash));
  };
  for (std::size_t i = 0; i < removals.paths.size(); ++i) {
    const std::string& p = removals.paths[i];
    if (edited_outside[i]) {
      out.notices.push_back(p + ": left in place: it changed and the sparse filter leaves it out");
      continue;
    }
    std::string full = at.root_text + "/" + p;
    struct stat st;
    // Only a directory (or a link to one) can hold a nested repository.
    const bool exists = lstat_at(files_fs, full, st);
    if (exists && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
      if (files_fs.exists_at(AT_FDCWD, (full + "/.vek").c_str()) ||
          files_fs.exists_at(AT_FDCWD, (full + "/.git").c_str())) {
        out.notices.push_back(p + ": nested repository left in place");
        continue;
      }
    }
    VEK_TRY(auto safe, at.writer.safe_path(p));
    if (!exists) {
      // Gone already (an interrupted checkout removed it, or the caller discards its removal):
      // its directory may be left empty all the same, and goes like the others, once empty.
      note_parent(p);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // A tracked file that became a directory: its files are in the set themselves, and
      // the directory goes once it is empty.
      removed_parents.push_back(p);
      continue;
    }
    const ManifestEntry* kept = S_ISREG(st.st_mode) ? at.vouched_key(p) : nullptr;
    if (!(kept && at.aside.move_in(safe.native(), *kept->graph_key, kept->digest)) &&
        !files_fs.remove_at(AT_FDCWD, safe.c_str(), false))
      return std::unexpected(Error::from_errno(errno));
    ++out.removed;
    note_parent(p);
  }
  return removed_parents;
}

// 10. A link, an opaque file or a subrepo of the target, written (or brought to its pin) now
// unless the manifest vouches for it (then marked `opaque_kept`); conflicting versions of an
// opaque file are written beside it. The entries of what was written go to `new_entries`.
Result<void> write_other_file(Repo& repo, Writer& writer, const State& target, TargetFile& f,
                              const std::set<std::string, std::less<>>& carried,
                              const std::function<const flat::StoredViewEntry*(std::string_view)>& target_entry,
                              ScanMap& new_entries, CheckoutOutcome& out) {
  fs::FileSystem& files_fs = repo.file_system();
  const std::string path(f.path);
  const flat::StoredViewEntry& e = *f.entry;
  const ManifestEntry* recorded = f.recorded;
  std::vector<Hash> versions = target.binary_versions(e.node);
  if (versions_conflict(versions)) out.conflicted = true;
  if (versions.empty()) return {};
  const Hash& content_hash = versions.front();
  if (e.kind == NodeKind::Subrepo) {
    if (carried.contains(path)) return {};
    VEK_TRY(auto record, repo.read_object(content_hash));
    auto pin = subrepo::decode_pin(record);
    if (!pin) return std::unexpected(Error::from_object(std::move(pin.error())));
    VEK_TRY(auto status, checkout::update_subrepos(repo, path, *pin, false));
    if (status.kind == SubrepoStatus::Kind::Updated || status.kind == SubrepoStatus::Kind::BookmarkKept)
      ++out.written;
    if (auto line = subrepo::status_message(status, path)) out.notices.push_back(std::move(*line));
    return {};
  }
  if (e.kind == NodeKind::File && recorded && versions.size() == 1 && recorded->content_hash == content_hash) {
    f.opaque_kept = true;
    return {};
  }
  VEK_TRY(auto blob, repo.read_blob_record(content_hash));
  if (e.kind == NodeKind::File && versions.size() == 1 && blob.length >= repo::kStreamAbove) {
    VEK_TRY(auto streamed, write_streamed(repo, writer, path, content_hash, blob, e.mode.exec));
    if (streamed.second) ++out.written;
    new_entries.emplace(path, std::move(streamed.first));
    return {};
  }
  VEK_TRY(auto bytes, repo.read_blob_content(blob));
  if (e.kind == NodeKind::Symlink) {
    VEK_TRY(auto full, writer.safe_path(path));
    if (!checkout::link_target_equals(checkout::read_link(files_fs, full), bytes)) {
      VEK_CHECK(writer.write_symlink(path, bytes));
      ++out.written;
    }
    new_entries.emplace(path, written_entry(bytes, false, NodeKind::Symlink));
    return {};
  }
  VEK_TRY(bool wrote, writer.write_file_unless_same(path, bytes, e.mode.exec));
  if (wrote) ++out.written;
  ScannedEntry ne = written_entry(bytes, e.mode.exec, NodeKind::File);
  if (versions.size() == 1) ne.content_hash = content_hash;
  new_entries.emplace(path, std::move(ne));
  // The other versions beside it, never over a file the user keeps under such a name.
  std::size_t next = 2;
  for (std::size_t i = 1; i < versions.size(); ++i) {
    VEK_TRY(auto extra, repo.read_object(versions[i]));
    for (;; ++next) {
      std::string name = checkout::conflict_name(path, next);
      if (target_entry(name)) continue;
      VEK_TRY(auto extra_full, writer.safe_path(name));
      struct stat st;
      if (lstat_at(files_fs, extra_full.native(), st)) {
        if (checkout::file_matches(repo, extra_full, extra, e.mode.exec)) break;  // written before
        continue;
      }
      VEK_CHECK(writer.write_file(name, extra, e.mode.exec));
      break;
    }
    ++next;
  }
  return {};
}

// 11. One chunk of the text files to write, [begin, end) of the jobs: each text rendered from
// its graph, or taken whole from a text kept by an earlier checkout or held by the donor, then
// written in path order.
// What every chunk of a checkout's texts uses.
struct ChunkShared {
  Repo& repo;
  fs::FileSystem& files_fs;
  Writer& writer;
  checkout::SetAside& aside;
  const State& target;
  const std::vector<RenderJob>& jobs;
  const std::unordered_map<NodeId, std::string>& keys;  // the graph keys of the jobs' nodes
  std::function<const ManifestEntry*(std::string_view)> vouched_key;
  std::optional<repo::Beneath>& donor_files;
  const checkout::ContentDonor* donor;
  AttributeRules& rules;  // set by the chunk of attribute files, which comes first
  ChunkBlobSource& chunk_blobs;
};

// 11. One chunk of the text files to write, [begin, end) of the jobs: each text rendered from
// its graph, or taken whole from a text kept by an earlier checkout or held by the donor, then
// written in path order.
struct TextChunk : ChunkShared {
  TextChunk(const ChunkShared& shared, std::size_t begin_at, std::size_t end_at, bool attributes)
      : ChunkShared(shared), begin(begin_at), n(end_at - begin_at), attribute_chunk(attributes), rendered(n),
        conflicted(n, 0), placed(n, 0), moved_out(n, 0), placed_outcomes(n), placed_digests(n), donated(n, 0),
        conflict_sections(n) {}

  // The steps in order; the new manifest entries of the texts go to `new_entries`.
  Result<void> write_out(ScanMap& new_entries, CheckoutOutcome& out) {
    keep_texts_written_over();
    place_kept_texts();
    read_donated_texts();
    take_kept_renders();
    VEK_CHECK(build_and_render());
    return write(new_entries, out);
  }

  void keep_texts_written_over();
  void place_kept_texts();
  void read_donated_texts();
  void take_kept_renders();
  Result<void> build_and_render();
  Result<void> write(ScanMap& new_entries, CheckoutOutcome& out);

  const std::size_t begin;
  const std::size_t n;
  const bool attribute_chunk;

  std::vector<Bytes> rendered;
  std::vector<char> conflicted;
  std::vector<char> placed;     // written from a kept or donated file, not from memory
  std::vector<char> moved_out;  // placed by moving the kept file itself
  std::vector<WriteOutcome> placed_outcomes;
  std::vector<Hash> placed_digests;
  std::vector<char> donated;  // its text known without building its graph
  std::vector<std::vector<Section>> conflict_sections;
};

void TextChunk::keep_texts_written_over() {
  // A text written over in place is kept first, as a removed one is.
  for (std::size_t k = 0; k < n; ++k) {
    const RenderJob& j = jobs[begin + k];
    const ManifestEntry* old = vouched_key(j.path);
    auto key = keys.find(j.node);
    if (!old || (key != keys.end() && *old->graph_key == key->second)) continue;
    auto full = writer.prepare_parents(j.path);
    struct stat st;
    if (full && lstat_at(files_fs, *full, st) && S_ISREG(st.st_mode))
      (void)aside.copy_in(*full, *old->graph_key, old->digest);
  }
}

void TextChunk::place_kept_texts() {
  // Texts kept by an earlier checkout, or held by the donor, as the target has them are moved
  // or copied into place without passing through memory; no graph is built for them. Only
  // where the text is written as its graph gives it (no line-ending rule), and never in the
  // chunk of attribute files, whose rules are not known yet.
  if (!attribute_chunk) {
    // A donor's file is opened where it is copied, on the worker: opened here, a chunk's
    // hundreds of files held open at once grew the process's file table past its first
    // sizes, each growth waiting out the kernel's grace period (some 10-30 ms) while the
    // pool's threads share the table, and a chunk of 2,048 files would meet the limit on
    // open files.
    struct Source {
      std::string full;  // the target path, its parents made
      std::optional<checkout::SetAside::Found> kept;
      bool from_donor = false;
      std::uint64_t size = 0;
      std::string digest;
    };
    std::vector<std::optional<Source>> sources(n);
    std::size_t any = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const RenderJob& j = jobs[begin + k];
      auto key = keys.find(j.node);
      if (key == keys.end() || Attributes::for_path(rules, j.path).eol != Attributes::Unset) continue;
      Source src;
      if (auto kept = aside.find(key->second)) {
        src.digest = kept->digest;
        src.kept = std::move(kept);
      } else if (donor_files && donor_files->ok()) {
        const ManifestEntry* d = donor->manifest.find(j.path);
        if (!d || !d->graph_key || *d->graph_key != key->second) continue;
        src.from_donor = true;
        src.size = d->size;
        src.digest = std::string(d->digest);
      } else {
        continue;
      }
      auto full = writer.prepare_parents(j.path);
      if (!full) continue;  // the write below reports it
      src.full = std::move(*full);
      sources[k].emplace(std::move(src));
      ++any;
    }
    if (any) {
      auto place_phase = timings::start("checkout: place kept texts");
      for_each_file(n, [&](std::size_t k) {
        if (!sources[k]) return;
        Source& src = *sources[k];
        const RenderJob& j = jobs[begin + k];
        auto expected = Hash::from_hex(src.digest);
        if (!expected) return;
        repo::Fd from;
        if (src.from_donor) {
          auto opened = donor_files->open(j.path);
          if (!opened) return;  // read or rendered below
          from = std::move(*opened);
        } else if (src.kept) {
          repo::Fd fd(files_fs.open_read_at(AT_FDCWD, src.kept->full.c_str()));
          struct stat st;
          if (fd.fd < 0 || !files_fs.stat_handle(fd.fd, st) || !S_ISREG(st.st_mode)) return;
          auto held = repo::digest_fd(files_fs, fd.fd);
          if (!held || held->digest != *expected) return;  // damaged: built as if never kept
          if (!lstat_at(files_fs, src.full, st) && errno == ENOENT) {
            auto moved = writer.move_prepared(src.full, src.kept->full, j.executable);
            if (!moved) return;
            placed_outcomes[k] = *moved;
            placed_digests[k] = *expected;
            placed[k] = 1;
            moved_out[k] = 1;
            return;
          }
          from = std::move(fd);
          src.size = held->length;
        }
        Hash digest{};
        auto w = writer.write_prepared_from(src.full, from.fd, src.size, *expected, j.executable, true, false,
                                            digest);
        if (!w || w->directory_in_the_way || digest != *expected) return;  // rendered and written below
        placed_outcomes[k] = *w;
        placed_digests[k] = *expected;
        placed[k] = 1;
      }, kParallelRenderFrom);
      // A kept file used, moved, or found wanting goes: none is ever taken twice. One moved
      // into place has left already.
      for (std::size_t k = 0; k < n; ++k) {
        if (!sources[k] || !sources[k]->kept) continue;
        const std::string& key = keys.find(jobs[begin + k].node)->second;
        if (moved_out[k]) aside.moved_out(key);
        else aside.taken(key);
      }
      place_phase.finish();
    }
  }
}

void TextChunk::read_donated_texts() {
  // Texts the donor holds as the target has them are read from it; no graph is built.
  for (std::size_t k = 0; k < n; ++k) donated[k] = placed[k];
  if (donor_files && donor_files->ok()) {
    auto donor_phase = timings::start("checkout: read the donor's texts");
    const Manifest& dm = donor->manifest;
    for_each_file(n, [&](std::size_t k) {
      const RenderJob& j = jobs[begin + k];
      if (placed[k]) return;
      const ManifestEntry* d = dm.find(j.path);
      auto key = keys.find(j.node);
      if (!d || !d->graph_key || key == keys.end() || *d->graph_key != key->second) return;
      auto bytes = donor_files->read(j.path);
      if (!bytes || bytes->size() != d->size || !hash::blake3(*bytes).is_hex(d->digest)) return;
      rendered[k] = std::move(*bytes);
      donated[k] = 1;
    }, kParallelRenderFrom);
  }
}

void TextChunk::take_kept_renders() {
  // A conflicted text comes from the rendering kept of it (by the status that showed the
  // conflict, or the checkout that last wrote it): its graph is built only when none is kept.
  std::vector<std::pair<NodeId, std::string_view>> wanted;
  for (std::size_t k = 0; k < n; ++k) {
    auto key = keys.find(jobs[begin + k].node);
    if (!donated[k] && key != keys.end()) wanted.emplace_back(key->first, key->second);
  }
  auto renders = repo::read_conflicted_renders(repo, wanted);
  // Told only when it happens: it shows which checkouts took kept renderings.
  if (!renders.empty()) timings::start("checkout: conflicted texts from kept renderings").finish();
  for (std::size_t k = 0; k < n && !renders.empty(); ++k) {
    auto it = renders.find(jobs[begin + k].node);
    if (donated[k] || it == renders.end()) continue;
    rendered[k] = std::move(it->second.bytes);
    conflicted[k] = 1;
    donated[k] = 1;
    renders.erase(it);
  }
}

Result<void> TextChunk::build_and_render() {
  auto render_one = [&](std::size_t k, const FileGraph& g) {
    auto sections = graph::order(g, target);
    conflicted[k] = sections_conflict(sections);
    rendered[k] = lines::render(g, sections, [&](const Hash& h) { return target.change_label(h); });
    if (conflicted[k]) conflict_sections[k] = std::move(sections);
  };
  // Graphs of the chunk, read without keeping them in the target and each rendered as soon
  // as it is built, then let go: the chunk holds its texts, not its graphs.
  auto build_phase = timings::start("checkout: build and render graphs");
  std::vector<NodeId> to_read;
  std::vector<std::size_t> read_at;
  for (std::size_t k = 0; k < n; ++k)
    if (!donated[k] && !target.graphs.contains(jobs[begin + k].node)) {
      to_read.push_back(jobs[begin + k].node);
      read_at.push_back(k);
    }
  if (!to_read.empty()) {
    auto built = state::each_graph_of(target, to_read, chunk_blobs,
                                      [&](std::size_t i, FileGraph&& g) { render_one(read_at[i], g); });
    if (!built) return std::unexpected(object_error(std::move(built.error())));
    chunk_blobs.let_go_of_pages();
  }
  chunk_blobs.let_go_of_read_bodies();
  build_phase.finish();

  auto render_phase = timings::start("checkout: render");
  for_each_file(n, [&](std::size_t k) {
    if (donated[k]) return;  // the text of a graph with no conflict
    // A graph the target holds built; one built above is rendered already, and a node with
    // neither is an empty file.
    if (auto st = target.graphs.find(jobs[begin + k].node); st != target.graphs.end()) render_one(k, *st->second);
  }, kParallelRenderFrom);
  // Kept for the next checkout or status that needs the same conflicted text.
  for (std::size_t k = 0; k < n; ++k) {
    if (!conflicted[k] || donated[k]) continue;
    auto key = keys.find(jobs[begin + k].node);
    if (key == keys.end()) continue;
    if (auto h = Hash::from_hex(key->second)) (void)repo::keep_render(repo, key->first, *h, rendered[k], conflict_sections[k]);
  }
  render_phase.finish();
  return {};
}

Result<void> TextChunk::write(ScanMap& new_entries, CheckoutOutcome& out) {
  auto write_chunk = timings::start("checkout: write");
  if (attribute_chunk) {
    std::vector<std::pair<std::string, Bytes>> files;
    for (std::size_t k = 0; k < n; ++k) files.emplace_back(jobs[k].path, rendered[k]);
    rules = repo::load_attribute_files(files);
  }
  // The bytes to write and their digests are made on the pool; the files are written here,
  // in path order, so a failure stops the checkout at the first path it could not write.
  struct Written {
    WriteOutcome outcome;
    Hash digest{};
    bool eol_unset = true;
  };
  std::vector<Written> results(n);
  for_each_file(n, [&](std::size_t k) {
    const RenderJob& j = jobs[begin + k];
    Written& w = results[k];
    if (placed[k]) return;
    Attributes attrs = Attributes::for_path(rules, j.path);
    w.eol_unset = attrs.eol == Attributes::Unset;
    if (attrs.eol == Attributes::Crlf) rendered[k] = to_bytes(checkout::to_crlf(as_text(rendered[k])));
    w.digest = hash::blake3(rendered[k]);
  }, kParallelRenderFrom);
  std::vector<std::string> fulls(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (placed[k]) {
      results[k].outcome = placed_outcomes[k];
      results[k].digest = placed_digests[k];
      continue;
    }
    VEK_TRY(fulls[k], writer.prepare_parents(jobs[begin + k].path));
    VEK_TRY(results[k].outcome, writer.write_prepared(fulls[k], rendered[k], jobs[begin + k].executable, true, false));
  }
  for (std::size_t k = 0; k < n; ++k) {
    const RenderJob& j = jobs[begin + k];
    Written& w = results[k];
    if (w.outcome.directory_in_the_way) {
      // Removing a directory changes what the writer knows: done here, in order.
      VEK_CHECK(writer.write_file(j.path, rendered[k], j.executable));
      w.outcome.wrote = true;
      struct stat st;
      if (lstat_at(files_fs, fulls[k], st))
        w.outcome.stat = FileStat{static_cast<std::uint64_t>(st.st_size), manifest::mtime_ns(st)};
    }
    if (w.outcome.wrote) ++out.written;
    if (conflicted[k]) out.conflicted = true;
    ScannedEntry ne;
    ne.stat = w.outcome.stat;
    ne.digest = w.digest;
    ne.content = std::make_shared<const Bytes>();
    ne.executable = j.executable;
    ne.kind = NodeKind::File;
    if (w.eol_unset && !conflicted[k])
      if (auto it = keys.find(j.node); it != keys.end()) ne.graph_key = lower_hex_hash(it->second);
    new_entries.insert_or_assign(std::string(j.path), std::move(ne));
  }
  write_chunk.finish();
  return {};
}

// 10. Plan: keep what the manifest vouches for, write links and opaque files now (their
// entries to `new_entries`), and return the text files to render.
Result<std::vector<RenderJob>> plan_files(Repo& repo, Writer& writer, const State& target, std::vector<TargetFile>& files,
                                          const std::set<std::string, std::less<>>& carried,
                                          const std::function<const flat::StoredViewEntry*(std::string_view)>& target_entry,
                                          ScanMap& new_entries, CheckoutOutcome& out) {
  // A recorded file whose executable state changes is written again.
  for (TargetFile& f : files)
    if (f.recorded && repo.exec_bits && f.recorded->executable != f.entry->mode.exec) f.recorded = nullptr;
  std::vector<RenderJob> jobs;
  for (TargetFile& f : files) {
    if (!f.in_filter || f.text_kept) continue;
    const flat::StoredViewEntry& e = *f.entry;
    if (e.kind == NodeKind::File && !e.mode.opaque) {
      jobs.push_back(RenderJob{f.path, e.node, e.mode.exec, f.row ? f.row->second.size : checkout::kUnknownTextSize});
      continue;
    }
    VEK_CHECK(write_other_file(repo, writer, target, f, carried, target_entry, new_entries, out));
  }
  return jobs;
}

// 11. Renders and writes the text files (their entries to `new_entries`), chunk by chunk:
// attribute files first, so that their rules are known before any other file is written.
// Returns those rules.
Result<AttributeRules> write_texts(Repo& repo, Writer& writer, checkout::SetAside& aside, const State& target,
                                   std::vector<RenderJob>& jobs,
                                   const std::function<const ManifestEntry*(std::string_view)>& vouched_key,
                                   const checkout::ContentDonor* donor, repo::ChangeBodies bodies, ScanMap& new_entries,
                                   CheckoutOutcome& out) {
  // Building graphs takes the most memory of the checkout: the state files' pages read so far
  // go back to the page cache first (the paths read in place come back as they are read).
  repo::let_go_of_all_cache_pages();
  std::stable_partition(jobs.begin(), jobs.end(), [](const RenderJob& j) { return repo::is_attribute_file(j.path); });
  std::unordered_map<NodeId, std::string> keys;
  for (const auto& j : jobs)
    if (auto k = target.graph_key(j.node)) keys.emplace(j.node, k->to_hex());
  const std::size_t attribute_jobs = static_cast<std::size_t>(
      std::count_if(jobs.begin(), jobs.end(), [](const RenderJob& j) { return repo::is_attribute_file(j.path); }));
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  if (attribute_jobs) chunks.emplace_back(0, attribute_jobs);
  {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(jobs.size());
    for (const RenderJob& j : jobs) sizes.push_back(j.expected_size);
    for (const auto& c : checkout::render_chunks(sizes, attribute_jobs)) chunks.push_back(c);
  }

  std::optional<repo::Beneath> donor_files;
  if (donor) donor_files.emplace(repo.file_system(), donor->root);
  AttributeRules rules;
  ChunkBlobSource chunk_blobs(repo, std::move(bodies));
  const ChunkShared shared{repo,        repo.file_system(), writer, aside, target, jobs, keys, vouched_key,
                           donor_files, donor,              rules,  chunk_blobs};
  for (const auto& [begin, end] : chunks) {
    TextChunk chunk(shared, begin, end, attribute_jobs && begin == 0);
    VEK_CHECK(chunk.write_out(new_entries, out));
    // A file larger than a chunk's budget came alone, and its graph took many times its text:
    // that memory goes back before the next chunk reads its files and objects beside it.
    std::uint64_t chunk_bytes = 0;
    for (std::size_t k = begin; k < end; ++k) chunk_bytes += jobs[k].expected_size;
    if (chunk_bytes > checkout::kRenderChunkBytes) util::give_back_freed_memory();
  }

  // The graphs and texts of the chunks are freed: their pages go back rather than stay
  // beside the manifest written next. Not after less than a chunk's texts: their graphs took
  // little, and trimming every arena costs a page-table flush on each thread per free range.
  std::uint64_t job_bytes = 0;
  for (const RenderJob& j : jobs) job_bytes += j.expected_size;
  if (job_bytes >= checkout::kRenderChunkBytes) util::give_back_freed_memory();
  return rules;
}

// 12. Lockable files stay read-only until someone locks them: those the manifest line (by
// index of `files`) says are regular files written or kept.
void keep_lockable_files_read_only(Repo& repo, const AttributeRules& rules, const std::vector<TargetFile>& files,
                                   const std::function<ManifestLine(std::size_t)>& manifest_line) {
  if (rules.rules.empty()) return;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ManifestLine line = manifest_line(i);
    if (!line.recorded && !(line.scanned && line.scanned->kind == NodeKind::File)) continue;
    const std::string_view path = files[i].path;
    if (!Attributes::for_path(rules, path).lockable || repo.is_path_locked(path)) continue;
    (void)repo::clear_write_bits(repo.root / path);
  }
}

// Points each file at its entry in `new_entries`, if it was written (both lists are in path
// order).
void attach_written_entries(std::vector<TargetFile>& files, const ScanMap& new_entries) {
  auto w = new_entries.begin();
  for (TargetFile& f : files) {
    while (w != new_entries.end() && w->first < f.path) ++w;
    if (w == new_entries.end()) break;
    if (w->first == f.path) f.written = &(w++)->second;
  }
}

// The new manifest's line of a target file: its written entry, or the recorded one it keeps.
ManifestLine manifest_line_of(const TargetFile& f) {
  ManifestLine line{f.path};
  if (!f.in_filter) return line;
  if (f.text_kept || f.opaque_kept) {
    line.recorded = f.recorded;
    line.executable = f.entry->mode.exec;
    line.with_content_hash = f.opaque_kept;
  } else {
    line.scanned = f.written;
  }
  return line;
}

// A large target's state, tree, file list and old manifest take a while to free; the caller
// need not wait for that. Everything goes with the function object, at the end of a thread of
// its own; nothing shared with the rest of the program (no static object) is touched there.
template <class... Held>
void free_beside(Held&&... held) {
  util::free_aside([... held = std::move(held)] {});
}

// The ignored files that stand where the target makes a directory, removed.
Result<void> remove_in_the_way(Writer& writer, fs::FileSystem& files_fs, const std::vector<std::string>& in_the_way,
                               CheckoutOutcome& out) {
  for (const auto& p : in_the_way) {
    VEK_TRY(auto safe, writer.safe_path(p));
    if (!files_fs.remove_at(AT_FDCWD, safe.c_str(), false) && errno != ENOENT)
      return std::unexpected(Error::from_errno(errno));
    ++out.removed;
  }
  writer.forget_directories();
  return {};
}

// The manifest is a cache of what the files are: one that cannot be written is removed, and
// the next look scans the files against the recorded target instead.
void write_new_manifest(Repo& repo, std::size_t count, const std::function<ManifestLine(std::size_t)>& line,
                        std::optional<u128> kept_written, CheckoutOutcome& out) {
  if (auto m = repo.write_manifest_lines(out.conflicted, false, count, line, ManifestWriteOptions{kept_written, false});
      !m) {
    repo.forget_manifest();
    out.notices.push_back("the manifest could not be written (" + m.error().to_string() +
                          "); the next command scans the files");
  }
}

// 9. Removes the recorded and the changed paths the target does not hold. The marked
// (`held`) rows it holds; the others are looked up (on a large tree they are few). Returns the
// directories to remove once empty, as remove_files does.
Result<std::vector<std::string>> remove_what_target_lacks(const RemovalPlace& at, const TargetView& view,
                                                          std::span<const char> held,
                                                          std::span<const std::string> changed,
                                                          std::span<const char> proven, CheckoutOutcome& out) {
  auto target_holds = [&](std::string_view p) {
    // A file the sparse filter now leaves out is no longer materialized.
    if (!at.repo.path_in_filter(p)) return false;
    const flat::StoredViewEntry* e = view.find(p);
    if (!e) return false;
    if (e->kind != NodeKind::Dir) return true;
    struct stat st;  // a directory in the target: keep only what already is one
    std::string full = at.root_text + "/" + std::string(p);
    return !lstat_at(at.files_fs, full, st) || S_ISDIR(st.st_mode);
  };
  const Removals removals = list_removals(at.manifest.entries(), held, changed, proven, target_holds);
  return remove_files(at, removals, out);
}

// What one checkout asks for, as each of its passes takes it.
struct CheckoutRequest {
  const std::vector<Hash>& heads;
  bool discard;
  std::string_view description;
  const std::set<std::string, std::less<>>& carried;  // subrepos the caller writes
  const checkout::JournalExtras& extras;
  const std::optional<repo::CheckoutJournal>& interrupted;  // the journal of the checkout it finishes
  bool resuming;
};

// One pass of check_out_journaled, its steps in order. None when the fast pass finds, before
// anything is written, that a racy file it would write over or remove differs: the second
// pass then takes the full look.
Result<std::optional<CheckoutOutcome>> check_out_pass(Repo& repo, const CheckoutRequest& request, bool fast) {
  const std::vector<Hash>& heads = request.heads;
  const bool discard = request.discard;
  const std::string_view description = request.description;
  const checkout::JournalExtras& extras = request.extras;
  const bool resuming = request.resuming;
  auto whole = timings::start("checkout");
  CheckoutOutcome out;

  // 2. Uncommitted work is refused unless discarded; its paths count as tracked below.
  WorkingCopyLook look;
  VEK_CHECK(look_at_working_copy(repo, heads, discard, description, extras, resuming, fast, look));
  const std::optional<u128> kept_written = look.kept_written;
  const std::vector<std::string>& changed = look.changed;
  if (extras.filter)
    if (auto set = repo.set_config(config::kFilterPathsKey, *extras.filter); !set) return std::unexpected(std::move(set.error()));
  auto is_changed = [&](std::string_view p) { return std::binary_search(changed.begin(), changed.end(), p); };

  // 3, 4.
  auto base_phase = timings::start("checkout: base and manifest");
  VEK_TRY(auto wc, repo.working_copy_change());
  const std::vector<Hash> old_heads = wc.second.deps;
  VEK_TRY(auto read, repo.read_manifest());
  Manifest manifest = read ? std::move(*read) : Manifest::empty();
  base_phase.finish();

  // 5, 6. The target, for history only: unchanged files are recognised by their graph keys.
  // The workspace's cached state gives the same state when the target is it, lies above it
  // (checking out a later state) or below it (an earlier one), with its tree view and graph
  // keys already made.
  if (fast && extras.target && (look.clean || look.recorded_now))
    look.preloaded.emplace(std::optional<repo::CachedState>(std::move(*extras.target)));
  LoadedTarget loaded;
  VEK_CHECK(load_target(repo, heads, std::move(look.preloaded), look.reached, loaded));
  std::optional<State>& target_slot = loaded.state;
  repo::ChangeBodies& bodies = loaded.bodies;
  const bool cache_exact = loaded.cache_exact;
  const bool cache_previous = loaded.cache_previous;
  // Read only from here on: the cache file may be written from it beside the files.
  const State& target = *target_slot;
  std::vector<Hash> target_heads = target.heads_of(heads);
  std::sort(target_heads.begin(), target_heads.end());

  // 7. The target's files.
  auto view_phase = timings::start("checkout: target view");
  TargetView view = target_view(target, out.conflicted);
  const std::vector<flat::StoredViewItem>& entries = view.entries;
  auto target_entry = [&view](std::string_view p) { return view.find(p); };
  view_phase.finish();

  // 8. Changes of the old base the target leaves behind.
  auto behind_phase = timings::start("checkout: left behind");
  VEK_TRY(out.left_behind, count_left_behind(repo, target, old_heads));
  behind_phase.finish();

  // The paths of the old working copy that checkout may touch: recorded or changed.
  auto removal_phase = timings::start("checkout: removals");
  auto is_tracked = [&](std::string_view p) { return manifest.find(p) != nullptr || is_changed(p); };

  // The target's files, each with what the manifest recorded for it (none for a changed
  // path); a recorded path the target holds as a file in the filter is marked: it stays.
  const ManifestEntries& rows = manifest.entries();
  std::vector<char> held(rows.size(), 0);
  std::vector<TargetFile> files = pair_with_manifest(repo, target, entries, rows, changed, resuming, held);

  // The racy files the check left unproven are kept with their entries, racy still, or
  // compared by content now, before anything is written over or removed; one that differs
  // has the second pass take the full look. `proven`: the rows found as recorded, by the
  // check's walk or by content here, which the removals need not look at again.
  std::vector<char> proven;
  if (kept_written && !prove_what_changes(repo, manifest, files, look.all_walked, proven)) return std::nullopt;

  fs::FileSystem& files_fs = repo.file_system();
  Writer writer(files_fs, repo.root, repo.exec_bits);
  const std::string root_text = repo.root.native();
  // Texts this checkout takes out of the working copy are kept for the one that brings them
  // back. Only files the manifest vouches for go there: resuming, it vouches for none.
  checkout::SetAside aside(repo.file_system(), checkout::SetAside::dir_of(repo));
  auto vouched_key = [&](std::string_view p) -> const ManifestEntry* {
    if (resuming || is_changed(p)) return nullptr;
    const ManifestEntry* e = manifest.find(p);
    return e && e->graph_key ? e : nullptr;
  };

  // Ignored files where the target makes a directory, discarded.
  VEK_TRY(const std::vector<std::string> in_the_way,
          check_what_stands_in_the_way(files_fs, root_text, files, is_tracked, discard, extras.keep_ignored));

  // The intent, on disk before the first file changes: a later command finds it and has the
  // checkout finished instead of taking its half-written files for edits.
  VEK_TRY(const repo::CheckoutJournal journal, write_journal(repo, request.interrupted, heads, description, extras));

  // The cached state follows the working copy: the commands after a checkout load the target's
  // state, not the old one grown or taken down to it every time. It needs the target alone, so
  // on a large tree it is written on a thread of its own while the files are (it is a cache,
  // checked against the heads it names: written for a checkout that then fails, it is still
  // the target's); it is done before the hook runs.
  util::Beside cache_write;
  if (!cache_exact)
    cache_write.start(entries.size() >= kParallelFrom,
                      [&repo, &target, &heads] { repo::write_state_cache(repo, target, heads); });

  VEK_CHECK(remove_in_the_way(writer, files_fs, in_the_way, out));

  // 9. Remove what the target does not hold; a tracked file where the target has a
  // directory goes too, so that the directory can be made.
  const RemovalPlace place{repo, files_fs, root_text, writer, aside, manifest, vouched_key};
  VEK_TRY(const std::vector<std::string> removed_parents,
          remove_what_target_lacks(place, view, held, changed, proven, out));

  removal_phase.finish();

  // 10. Plan: keep what the manifest vouches for, write links and opaque files now, and
  // collect the text files to render.
  auto plan_phase = timings::start("checkout: plan");
  // The entries of what is written; the kept files' entries are carried over from the
  // manifest when it is written, without an entry of their own here.
  ScanMap new_entries;
  VEK_TRY(std::vector<RenderJob> jobs,
          plan_files(repo, writer, target, files, request.carried, target_entry, new_entries, out));
  plan_phase.finish();

  // 11. Render and write the text files: attribute files first, so that their rules are
  // known before any other file is written.
  auto write_phase = timings::start("checkout: render and write");
  VEK_TRY(const AttributeRules rules,
          write_texts(repo, writer, aside, target, jobs, vouched_key, extras.donor, std::move(bodies), new_entries, out));

  // Each file's new manifest entry: the written ones have theirs; the kept ones are carried
  // over from the manifest when it is written.
  attach_written_entries(files, new_entries);
  auto manifest_line = [&files](std::size_t i) { return manifest_line_of(files[i]); };

  // 12. Lockable files stay read-only until someone locks them.
  keep_lockable_files_read_only(repo, rules, files, manifest_line);

  // 13. Directories emptied by the removals go, up to (never including) the root. Each is
  // listed once, after every directory below it (which sorts after it); one that stays keeps
  // its ancestors without a look, where a climb from each removed file's directory listed a
  // shared parent once per child.
  writer.forget_directories();
  VEK_CHECK(remove_emptied_directories(files_fs, root_text, removed_parents));
  // What earlier checkouts set aside and this one did not take goes now.
  aside.trim();
  write_phase.finish();

  // 15. Record the operation, then the manifest, then tell the hook.
  auto record_phase = timings::start("checkout: record and manifest");
  VEK_CHECK(record_checkout_op(repo, resuming, journal.from_op, target_heads, description));
  write_new_manifest(repo, files.size(), manifest_line, kept_written, out);
  // The files, the operation and the manifest agree: the checkout is done. A journal that
  // stays (its removal failed) is finished again, at no cost, by the next command.
  if (!extras.caller_removes) (void)repo::remove_checkout_journal(repo);
  cache_write.finish();
  if (cache_exact && cache_previous) repo::promote_previous_state(repo);
  (void)hooks::run(repo.file_system(), repo.repo_dir, repo.root, "post-checkout",
                   [&] { return hooks::post_checkout_payload(target_heads, out.written, out.removed); });
  record_phase.finish();
  whole.finish();
  if (files.size() >= kParallelFrom)
    free_beside(std::move(target_slot), std::move(view), std::move(files), std::move(new_entries), std::move(manifest));
  return std::optional<CheckoutOutcome>(std::move(out));
}

}  // namespace

Result<CheckoutOutcome> checkout::check_out(Repo& repo, const std::vector<Hash>& heads, bool discard,
                                            std::string_view description) {
  return check_out_carrying(repo, heads, discard, description, {});
}

Result<CheckoutOutcome> checkout::check_out_carrying(Repo& repo, const std::vector<Hash>& heads, bool discard,
                                                     std::string_view description,
                                                     const std::set<std::string, std::less<>>& carried) {
  return check_out_journaled(repo, heads, discard, description, carried, {});
}

checkout::FinishingScope::FinishingScope(Repo& repo) : repo_(repo), was_(repo.finishing_checkout) {
  repo.finishing_checkout = true;
}

checkout::FinishingScope::~FinishingScope() { repo_.finishing_checkout = was_; }

Result<CheckoutOutcome> checkout::check_out_journaled(Repo& repo, const std::vector<Hash>& heads, bool discard,
                                                      std::string_view description,
                                                      const std::set<std::string, std::less<>>& carried,
                                                      const JournalExtras& extras) {
  if (repo.bare) return fail_msg("this is a bare repository: it has no working copy");
  // An interrupted checkout's files are half the old state and half its target: only a
  // checkout that drops what the working copy holds may start over them (finishing is one).
  VEK_TRY(auto interrupted, repo::read_checkout_journal(repo));
  if (interrupted && !discard && !repo.finishing_checkout)
    return fail_msg(repo::interrupted_checkout_message(*interrupted));
  if (interrupted && interrupted->heads != heads) {
    // Another target, discarding: the interrupted checkout is finished first (its carried
    // edits stay in the operation log), so that the manifest describes the files again.
    FinishingScope finishing(repo);
    VEK_TRY(auto first, check_out_journaled(repo, interrupted->heads, true, interrupted->description, {}, {}));
    (void)first;
    interrupted.reset();
  }
  const bool resuming = interrupted.has_value();
  std::optional<FinishingScope> finishing;
  if (resuming) finishing.emplace(repo);
  VEK_TRY(auto lock, repo.lock_working_copy());
  // The first pass leaves racy files it keeps as they are to the next look (clean_check.hpp);
  // when one it would write over or remove turns out to differ, before anything is written, a
  // second pass takes the full look. That pass starts from the sparse filter the working copy
  // had (the first sets the new one before it may give up): under the new one, it would not
  // see edits to the files that filter leaves out, and would neither refuse nor remove them.
  const Config config_before = repo.config;
  const CheckoutRequest request{heads, discard, description, carried, extras, interrupted, resuming};
  for (const bool fast : {true, false}) {
    if (!fast) repo.config = config_before;
    VEK_TRY(auto done, check_out_pass(repo, request, fast));
    if (done) return std::move(*done);
  }
  VEK_UNREACHABLE("every checkout path returns");
}

}  // namespace vek
