// The builder's frame: renames paired, paths visited in order, removals, stray placements.
#include <algorithm>
#include <deque>
#include <set>
#include <unordered_set>

#include "core/error/unreachable.hpp"
#include "core/fs/files.hpp"
#include "core/objects/change_codec.hpp"
#include "core/objects/packed_inserts.hpp"
#include "core/ops/snapshot/builder.hpp"
#include "core/ops/snapshot/text_checks.hpp"
#include "core/repo/repo.hpp"
#include "core/store/blob_hash.hpp"
#include "core/timings/timings.hpp"
#include "core/util/give_back.hpp"
#include "core/util/parallel.hpp"
#include "core/worktree/beneath.hpp"

namespace vek::snapshot {

namespace {

// Above this many (removed, added) combinations only equal contents pair.
constexpr std::uint64_t kMaxSimilarityPairs = 10000;
constexpr std::uint32_t kMinRenameScore = 50;

BaseFiles index_base(const RenderedBase& rendered) {
  BaseFiles out;
  out.items.reserve(rendered.files.size());
  for (const auto& [path, f] : rendered.files) out.items.emplace_back(path, &f);
  return out;
}

ScanFiles index_scan(const ScanMap& scanned) {
  ScanFiles out;
  out.items.reserve(scanned.size());
  for (const auto& [path, e] : scanned) out.items.emplace_back(path, &e);
  return out;
}

// The ancestors of a path, nearest first, until one already in the set.
void add_parent_dirs(std::unordered_set<std::string_view>& live, std::string_view path) {
  while (true) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return;
    path = path.substr(0, slash);
    if (!live.insert(path).second) return;
  }
}

AttributeRules attribute_rules(const ScanFiles& scanned) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& [path, e] : scanned.items)
    if (repo::is_attribute_file(path)) files.emplace_back(std::string(path), *e->content);
  return repo::load_attribute_files(files);
}

// Blocks of this size or more are mapped on their own while the build stores texts.
constexpr std::size_t kMapBlocksFrom = std::size_t{4} << 20;

// Inserts are written into changes of this version (the snapshot's and the commit's).
constexpr std::uint32_t kStoredTextVersion = 3;

// Files the scan left unread are read here a batch at a time, and each batch's large insert
// texts go to the store before the next batch is read: a whole tree's texts are never held at
// once, yet every text blob and the change come out as from a scan that held them all.
// read_unread reads the unread entries of items [first, last) into copies held by `held` and
// points the items at them; their digests go to `sink`.
Result<void> read_unread(Repo& repo, ScanFiles& items, std::size_t first, std::size_t last,
                         std::deque<ScannedEntry>& held, const DigestSink& sink) {
  std::vector<std::size_t> wanted;
  for (std::size_t i = first; i < last; ++i)
    if (items.items[i].second->unread) wanted.push_back(i);
  if (wanted.empty()) return {};
  std::vector<Result<Bytes>> read(wanted.size(), Bytes{});
  std::vector<Hash> digest(wanted.size());
  const repo::Beneath beneath(repo.file_system(), repo.root);
  util::parallel_for(std::size_t{0}, wanted.size(), [&](std::size_t k) {
    read[k] = beneath.read(items.items[wanted[k]].first);
    if (read[k]) digest[k] = hash::blake3(*read[k]);
  });
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    auto& [path, entry] = items.items[wanted[k]];
    if (!read[k]) {
      const Error& e = read[k].error();
      if (e.kind == Error::Kind::Io && e.io().not_found())
        return fail_msg(std::string(path) + ": no longer reachable in the working copy; try again");
      if (e.kind == Error::Kind::Io && e.io().code != 0)
        return std::unexpected(repo::io_error("read", std::filesystem::path(path), e.io().code));
      return std::unexpected(e);
    }
    ScannedEntry& copy = held.emplace_back(*entry);
    copy.content = std::make_shared<const Bytes>(std::move(*read[k]));
    copy.unread = false;
    sink(path, digest[k]);
    entry = &copy;
  }
  return {};
}

// Stores the text blobs of the large inserts among edits [first, end) and lets go of their lines.
Result<void> store_large_texts(ChangeBuilder& b, std::size_t first) {
  std::vector<std::size_t> large;
  for (std::size_t i = first; i < b.edits.size(); ++i)
    if (objects::is_large_insert(b.edits[i], kStoredTextVersion)) large.push_back(i);
  if (large.empty()) return {};
  std::vector<std::pair<TextBlobItem, TextRef>> texts(large.size());
  util::parallel_for(std::size_t{0}, large.size(), [&](std::size_t k) {
    texts[k] = objects::text_blob_of(b.edits[large[k]].lines, kStoredTextVersion);
  });
  std::vector<TextBlobItem> items;
  items.reserve(texts.size());
  for (auto& t : texts) items.push_back(std::move(t.first));
  // The lines go before the texts are cut and compressed: the bytes read are otherwise held
  // beside their copy and its compressed chunks (a header of tens of megabytes, three times).
  // A failure below ends the build, so nothing reads them again.
  for (std::size_t k = 0; k < large.size(); ++k) b.edits[large[k]].lines = Lines();
  if (auto put = b.repo.store.put_contents(items); !put)
    return std::unexpected(Error::from_store(std::move(put.error())));
  for (std::size_t k = 0; k < large.size(); ++k) b.edits[large[k]].stored_text = texts[k].second;
  return {};
}

Result<BuildOutput> build_from(Repo& repo, const State& base, const RenderedBase& rendered, const BaseFiles& files,
                               const CreatedByPath& created, const ScanFiles& given, const BuildOptions& options) {
  auto span = timings::now_if_enabled();
  ScanFiles scanned = given;
  const std::size_t unread = static_cast<std::size_t>(
      std::count_if(scanned.items.begin(), scanned.items.end(), [](const auto& item) { return item.second->unread; }));
  const bool storing = unread > 0;
  std::deque<ScannedEntry> held;
  std::vector<std::pair<std::string_view, Hash>> digests;  // unless the options take them
  const DigestSink sink =
      options.read_digest
          ? options.read_digest
          : DigestSink([&digests](std::string_view path, const Hash& digest) { digests.emplace_back(path, digest); });
  // Renames are paired by content before any path is visited: with a base file gone, every
  // unread file is read first, and held to the end.
  const bool read_first =
      storing && std::any_of(files.items.begin(), files.items.end(), [&](const auto& f) {
        return f.second->kind != NodeKind::Dir && !scanned.contains(f.first) && repo.path_in_filter(f.first);
      });
  // A whole tree's small texts wait packed for the change's writer; with every file read first
  // their bytes are held to the end anyway.
  const bool packing = storing && !read_first && unread >= read_batch_limits().pack_from_files;
  if (read_first)
    if (auto r = read_unread(repo, scanned, 0, scanned.items.size(), held, sink); !r)
      return std::unexpected(std::move(r.error()));
  ChangeBuilder b(repo, base, rendered, created, attribute_rules(scanned), options);
  if (storing) {
    // A new path takes one create and at most one edit, and a new directory one create: the
    // lists are taken at that size rather than grown by doubling, which for a whole tree
    // left most of a second list's room unused to the end of the command.
    std::unordered_set<std::string_view> dirs;
    for (const auto& [path, e] : scanned.items) add_parent_dirs(dirs, path);
    b.edits.reserve(b.edits.size() + scanned.items.size());
    b.tree_ops.reserve(b.tree_ops.size() + scanned.items.size() + dirs.size());
    b.path_changes.reserve(b.path_changes.size() + scanned.items.size());
    // One digest for each file read here; grown by doubling, the list had up to as much room
    // again unused at the build's end, where it holds the most.
    if (!read_first && !options.read_digest) digests.reserve(unread);
  }
  timings::record_since(span, "build: builder");

  auto pairs = pair_renames(repo, rendered, files, scanned);
  std::unordered_map<std::string_view, std::string_view> old_of;
  std::unordered_set<std::string_view> old_paths;
  for (const auto& [from, to] : pairs) {
    old_of.emplace(to, from);
    old_paths.insert(from);
  }
  timings::record_since(span, "build: renames");

  // A file of megabytes is held two or three times over while its text is stored (read, as a
  // text blob, compressed): such buffers are mapped on their own and given back once freed.
  std::optional<util::MapBlocksFrom> mapped;
  if (storing) mapped.emplace(kMapBlocksFrom);
  std::size_t batch_end = 0, stored_from = 0;
  if (!storing) diff_texts_ahead(b, scanned, files, 0, scanned.items.size());
  for (std::size_t i = 0; i < scanned.items.size(); ++i) {
    if (storing && i == batch_end) {
      // The batch's visits are done: its bytes are let go before its large texts are stored.
      if (!read_first) held.clear();
      if (auto r = store_large_texts(b, stored_from); !r) return std::unexpected(std::move(r.error()));
      if (packing) objects::pack_inserts(b.edits, stored_from);
      stored_from = b.edits.size();
      std::uint64_t bytes = 0;
      const ReadBatchLimits limits = read_batch_limits();
      for (batch_end = i; batch_end < scanned.items.size() && batch_end - i < limits.files; ++batch_end) {
        const ScannedEntry& e = *scanned.items[batch_end].second;
        const std::uint64_t size = e.unread && e.stat ? e.stat->size : 0;
        if (batch_end > i && bytes + size > limits.bytes) break;
        bytes += size;
      }
      if (auto r = read_unread(repo, scanned, i, batch_end, held, sink); !r)
        return std::unexpected(std::move(r.error()));
      diff_texts_ahead(b, scanned, files, i, batch_end);
    }
    const auto& [path, entry] = scanned.items[i];
    std::string p(path);
    Result<void> step;
    if (const MaterializedFile* f = files.find(path)) {
      step = modify_path(b, p, *entry, *f);
    } else if (auto o = old_of.find(path); o != old_of.end()) {
      step = rename_path(b, std::string(o->second), p, *entry, *files.find(o->second));
    } else {
      step = add_path(b, p, *entry);
    }
    if (!step) return std::unexpected(std::move(step.error()));
  }
  if (storing) {
    held.clear();
    if (auto r = store_large_texts(b, stored_from); !r) return std::unexpected(std::move(r.error()));
    if (packing) objects::pack_inserts(b.edits, stored_from);
  }
  mapped.reset();
  timings::record_since(span, "build: paths");

  std::unordered_set<std::string_view> live;
  if (!options.dir_is_live) {
    for (const auto& [path, entry] : scanned.items) add_parent_dirs(live, path);
    for (const auto& [path, f] : files.items)
      if (!repo.path_in_filter(path)) add_parent_dirs(live, path);
  }
  for (const auto& [path, f] : files.items) {
    if (scanned.contains(path) || !repo.path_in_filter(path) || old_paths.contains(path)) continue;
    if (f->kind == NodeKind::Dir && (options.dir_is_live ? options.dir_is_live(path) : live.contains(path))) continue;
    remove_path(b, std::string(path), *f);
  }
  timings::record_since(span, "build: removals");

  if (b.deterministic == 1) delete_stray_placements(b);
  if (!span) span = timings::now_if_enabled();
  timings::record_since(span, "build: stray placements");

  BuildOutput out;
  out.tree_ops = std::move(b.tree_ops);
  out.edits = std::move(b.edits);
  out.extra_deps.assign(b.resolved_from.begin(), b.resolved_from.end());
  out.path_changes = std::move(b.path_changes);
  // The paths are visited in order, so the list is most often sorted already; sorting it anyway
  // took a buffer of its size (a first commit's: one entry a file) at the build's fullest.
  auto by_path = [](const PathChange& x, const PathChange& y) { return x.path < y.path; };
  if (!std::is_sorted(out.path_changes.begin(), out.path_changes.end(), by_path))
    std::stable_sort(out.path_changes.begin(), out.path_changes.end(), by_path);
  out.stored_contents = std::move(b.stored_contents);
  out.touches_conflict = b.touches_conflict;
  out.read_digests = std::move(digests);
  return out;
}

}  // namespace

ReadBatchLimits& read_batch_limits() {
  static ReadBatchLimits limits;
  return limits;
}

std::vector<std::pair<std::string, std::string>> pair_renames(const Repo& repo, const RenderedBase& rendered,
                                                              const BaseFiles& base, const ScanFiles& scanned) {
  std::vector<std::pair<std::string_view, const MaterializedFile*>> removed;
  for (const auto& [path, f] : base.items)
    if (f->kind != NodeKind::Dir && !scanned.contains(path) && repo.path_in_filter(path)) removed.emplace_back(path, f);
  std::vector<std::pair<std::string_view, const ScannedEntry*>> added;
  for (const auto& [path, e] : scanned.items)
    if (e->kind != NodeKind::Dir && !base.contains(path)) added.emplace_back(path, e);
  if (removed.empty() || added.empty()) return {};
  const std::uint64_t n = static_cast<std::uint64_t>(removed.size()) * added.size();
  const bool by_similarity = n <= kMaxSimilarityPairs;

  // An added entry's content hash, computed once.
  std::vector<std::optional<Hash>> added_hash(added.size());
  auto hash_of = [&](std::size_t j) -> const Hash& {
    if (!added_hash[j]) {
      const ScannedEntry& e = *added[j].second;
      added_hash[j] = e.content_hash ? *e.content_hash : repo::blob_hash(*e.content);
    }
    return *added_hash[j];
  };

  struct Candidate {
    std::uint32_t score;
    std::size_t r, a;
  };
  std::vector<Candidate> candidates;
  // Equal contents only: look them up instead of comparing every combination.
  std::unordered_multimap<std::string_view, std::size_t> added_by_text;
  if (!by_similarity)
    for (std::size_t j = 0; j < added.size(); ++j)
      if (!added[j].second->content_hash) added_by_text.emplace(as_text(*added[j].second->content), j);

  for (std::size_t i = 0; i < removed.size(); ++i) {
    const MaterializedFile& f = *removed[i].second;
    const MaterializedContent& c = f.content;
    if (c.kind == MaterializedContent::Kind::Text) {
      // A text left unrendered is not known well enough to pair. An added entry known only by
      // its stored hash is opaque, never the same text.
      if (rendered.is_unrendered(std::string(removed[i].first))) continue;
      if (by_similarity) {
        for (std::size_t j = 0; j < added.size(); ++j) {
          const ScannedEntry& e = *added[j].second;
          if (e.kind != f.kind || e.content_hash) continue;
          std::uint32_t score = similarity(c.bytes, *e.content);
          if (score >= kMinRenameScore) candidates.push_back({score, i, j});
        }
      } else {
        auto [lo, hi] = added_by_text.equal_range(as_text(c.bytes));
        for (auto it = lo; it != hi; ++it)
          if (added[it->second].second->kind == f.kind) candidates.push_back({100, i, it->second});
      }
    } else if (c.kind == MaterializedContent::Kind::Versions && c.versions.size() == 1) {
      for (std::size_t j = 0; j < added.size(); ++j)
        if (added[j].second->kind == f.kind && hash_of(j) == c.versions[0]) candidates.push_back({100, i, j});
    }
  }

  // Indices follow path order, so ordering by them orders by path.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    if (x.score != y.score) return x.score > y.score;
    if (x.r != y.r) return x.r < y.r;
    return x.a < y.a;
  });
  std::vector<char> used_r(removed.size(), 0), used_a(added.size(), 0);
  std::vector<std::pair<std::string, std::string>> out;
  for (const Candidate& c : candidates) {
    if (used_r[c.r] || used_a[c.a]) continue;
    used_r[c.r] = used_a[c.a] = 1;
    out.emplace_back(std::string(removed[c.r].first), std::string(added[c.a].first));
  }
  return out;
}

void delete_stray_placements(ChangeBuilder& b) {
  std::set<OpId> ended;
  std::set<NodeId> moved;
  for (const TreeOp& op : b.tree_ops) {
    if (op.tag == TreeOp::Tag::Delete) ended.insert(op.old);
    if (op.tag == TreeOp::Tag::Move) {
      ended.insert(op.old);
      moved.insert(op.node);
    }
  }
  // The nodes an entry still places, asked about orphans only: a walk over every entry for each
  // change of an import cost more than the rest of its build.
  std::unordered_set<NodeId> kept;
  const bool orphans = std::any_of(b.rendered.problems.begin(), b.rendered.problems.end(),
                                   [](const TreeProblem& p) { return p.kind == TreeProblem::Kind::Orphan; });
  if (orphans && b.rendered.entries)
    for (const auto& [path, e] : *b.rendered.entries)
      if (!ended.contains(e.placement)) kept.insert(e.node);

  std::vector<TreeOp> deletes;
  auto delete_live = [&](const NodeId& node) {
    for (const auto& [op, placement] : b.base.tree.placements_of(node))
      if (ended.insert(op).second) deletes.push_back(TreeOp::remove(node, op));
  };
  for (const TreeProblem& p : b.rendered.problems) {
    if (p.kind != TreeProblem::Kind::Orphan || kept.contains(p.node) || moved.contains(p.node)) continue;
    delete_live(p.node);
  }
  for (const NodeId& node : moved) delete_live(node);
  for (TreeOp& op : deletes) b.tree_ops.push_back(std::move(op));
}

Result<BuildOutput> build_change(Repo& repo, const State& base, const RenderedBase& rendered,
                                 const CreatedByPath& created, const ScanMap& scanned, const BuildOptions& options) {
  // Every base file is compared here, so a partial render would count the files it left out
  // as added.
  if (rendered.partial) VEK_UNREACHABLE("the whole build needs every base file rendered or listed as unrendered");
  return build_from(repo, base, rendered, index_base(rendered), created, index_scan(scanned), options);
}

Result<BuildOutput> build_change_plain(Repo& repo, const State& base, const RenderedBase& rendered,
                                       const CreatedByPath& created, const ScanMap& scanned,
                                       const DigestSink& read_digest) {
  BuildOptions options;
  options.read_digest = read_digest;
  return build_change(repo, base, rendered, created, scanned, options);
}

namespace {

// The base paths in order with what the walk below compares: a partial render lists only the
// files it rendered, so the tree view gives every path there (a file's kind and mode are its
// entry's either way).
template <class F>
void each_base_path(const RenderedBase& rendered, F&& f) {
  if (rendered.partial) {
    for (const auto& [path, e] : *rendered.entries) f(std::string_view(path), e.kind, e.mode.exec);
  } else {
    for (const auto& [path, file] : rendered.files) f(std::string_view(path), file.kind, file.mode.exec);
  }
}

}  // namespace

void NarrowedPaths::base_path(std::string_view path, NodeKind kind, bool exec, const ScanMap::value_type* scanned) {
  if (scanned == nullptr) {
    if (kind != NodeKind::Dir) gone.push_back(path);
    return;
  }
  const ScannedEntry& e = scanned->second;
  if (!e.clean || kind != e.kind || exec != e.executable) {
    scan.items.emplace_back(scanned->first, &e);
    taken.push_back(path);
  }
}

void NarrowedPaths::new_path(const ScanMap::value_type& scanned) {
  scan.items.emplace_back(scanned.first, &scanned.second);
}

Result<BuildOutput> build_change_narrowed(Repo& repo, const State& base, const RenderedBase& rendered,
                                          const CreatedByPath& created, const ScanMap& scanned,
                                          const DigestSink& read_digest) {
  // Both maps are in path order: one walk side by side, rather than a search path by path
  // (which on a large tree costs more than the few changed paths themselves), finds the
  // scanned entries that may have changed and the base files the scan no longer has.
  NarrowedPaths paths;
  auto s = scanned.begin();
  each_base_path(rendered, [&](std::string_view path, NodeKind kind, bool exec) {
    while (s != scanned.end() && s->first < path) paths.new_path(*s++);
    if (s == scanned.end() || path < s->first) return paths.base_path(path, kind, exec, nullptr);
    paths.base_path(path, kind, exec, &*s++);
  });
  for (; s != scanned.end(); ++s) paths.new_path(*s);
  return build_change_narrowed(repo, base, rendered, created, scanned, paths, read_digest);
}

Result<BuildOutput> build_change_narrowed(Repo& repo, const State& base, const RenderedBase& rendered,
                                          const CreatedByPath& created, const ScanMap& scanned,
                                          const NarrowedPaths& paths, const DigestSink& read_digest) {
  const ScanFiles& narrow_scan = paths.scan;
  std::set<std::string_view> taken(paths.taken.begin(), paths.taken.end());
  const std::vector<std::string_view>& gone = paths.gone;
  // A base path as the build reads it: rendered, or the placeholder a whole render makes for a
  // clean text it left unrendered.
  std::deque<MaterializedFile> placeholders;
  auto base_file = [&](std::string_view path) -> std::pair<std::string_view, const MaterializedFile*> {
    const std::string key(path);
    if (auto f = rendered.files.find(key); f != rendered.files.end()) return {f->first, &f->second};
    if (!rendered.partial) return {{}, nullptr};
    auto e = rendered.entries->find(key);
    if (e == rendered.entries->end()) return {{}, nullptr};
    const TreeEntry& t = e->second;
    return {e->first, &placeholders.emplace_back(MaterializedContent::text({}, {}), t.node, t.mode, t.kind)};
  };
  // Each base file gone from the scan, with the base directories above it.
  for (std::string_view path : gone) {
    if (!taken.insert(path).second) continue;
    std::string_view up = path;
    while (true) {
      auto slash = up.rfind('/');
      if (slash == std::string_view::npos) break;
      up = up.substr(0, slash);
      auto d = base_file(up);
      if (d.second == nullptr) continue;
      if (!taken.insert(d.first).second) break;
    }
  }
  BaseFiles narrow_base;
  narrow_base.items.reserve(taken.size());
  for (std::string_view path : taken) narrow_base.items.push_back(base_file(path));

  BuildOptions options;
  options.dir_is_live = [&scanned](std::string_view dir) {
    std::string prefix = std::string(dir) + "/";
    auto it = scanned.lower_bound(prefix);
    return it != scanned.end() && it->first.starts_with(prefix);
  };
  options.read_digest = read_digest;
  return build_from(repo, base, rendered, narrow_base, created, narrow_scan, options);
}

Result<BuildOutput> build_change_for_import(Repo& repo, const State& base, const RenderedBase& rendered,
                                            const ScanMap& scanned, std::function<bool(std::string_view)> dir_is_live,
                                            const std::array<std::uint8_t, 32>& seed) {
  static const CreatedByPath kNone;
  BuildOptions options;
  options.dir_is_live = std::move(dir_is_live);
  options.deterministic = 1;
  options.seed = seed;
  return build_change(repo, base, rendered, kNone, scanned, options);
}

void keep_recorded_modes(bool exec_bits, bool symlinks, ScanMap& scanned, const RenderedBase& rendered) {
  if (exec_bits && symlinks) return;
  for (auto& [path, e] : scanned) {
    // A partial render leaves clean files out; their kind and mode are the tree view's.
    NodeKind kind;
    bool exec;
    const std::string key(path);
    if (auto f = rendered.files.find(key); f != rendered.files.end()) {
      kind = f->second.kind;
      exec = f->second.mode.exec;
    } else if (!rendered.partial) {
      continue;
    } else if (auto t = rendered.entries->find(key); t != rendered.entries->end()) {
      kind = t->second.kind;
      exec = t->second.mode.exec;
    } else {
      continue;
    }
    if (!symlinks && kind == NodeKind::Symlink && e.kind == NodeKind::File) {
      e.kind = NodeKind::Symlink;
      e.executable = false;
    }
    if (!exec_bits && kind == NodeKind::File && e.kind == NodeKind::File) e.executable = exec;
  }
}

}  // namespace vek::snapshot
