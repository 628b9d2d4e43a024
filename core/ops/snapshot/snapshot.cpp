// The snapshot of a workspace: scan the files, compare them with the base state, rebuild the
// working-copy change and record it when it changed.
#include "core/ops/snapshot/snapshot.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/error/unreachable.hpp"
#include "core/objects/change_codec.hpp"
#include "core/repo/file_views.hpp"
#include "core/repo/kept_renders.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/repo_blob_source.hpp"
#include "core/worktree/manifest_stage.hpp"
#include "core/worktree/scan.hpp"
#include "core/worktree/scan_base.hpp"
#include "core/ops/snapshot/manifest_check.hpp"
#include "core/ops/snapshot/snapshot_record.hpp"
#include "core/ops/snapshot/dependencies.hpp"
#include "core/ops/snapshot/hunks.hpp"
#include "core/ops/snapshot/loaded_graph.hpp"
#include "core/ops/snapshot/node_path.hpp"
#include "core/ops/snapshot/text_checks.hpp"
#include "core/state/graph_stream.hpp"
#include "core/state/materialize.hpp"
#include "core/store/store.hpp"
#include "core/timings/timings.hpp"
#include "core/util/alongside.hpp"
#include "core/util/give_back.hpp"

namespace vek {

namespace {

bool base_problems_empty(const State& base) { return base.tree.view().problems.empty(); }

}  // namespace

snapshot::CleanSkip snapshot::clean_skip(const TreeEntries& entries, const ScanMap& scan, bool tree_problems,
                                         NarrowedPaths* narrowed) {
  CleanSkip out;
  out.skip.assign(entries.size(), 0);
  const auto rendered = [](const TreeEntry& e, char skip) {
    return skip == 0 || e.kind != NodeKind::File || e.mode.opaque;
  };
  auto s = scan.begin();
  std::size_t i = 0;
  for (const auto& item : entries) {
    const auto& [path, e] = item;
    // The scan holds nearly every base path, most often as the very next one.
    if (s != scan.end() && s->first != path)
      for (; s != scan.end() && s->first < path; ++s)
        if (narrowed) narrowed->new_path(*s);
    const ScanMap::value_type* at = s != scan.end() && s->first == path ? &*s++ : nullptr;
    if (narrowed) narrowed->base_path(path, e.kind, e.mode.exec, at);
    if (at != nullptr && at->second.clean) out.skip[i] = 1;
    else if (e.kind == NodeKind::File) out.nodes.push_back(e.node);
    if (rendered(e, out.skip[i])) out.rest.push_back(&item);
    ++i;
  }
  if (narrowed)
    for (; s != scan.end(); ++s) narrowed->new_path(*s);
  if (!tree_problems) return out;
  NodeSet clean;
  i = 0;
  for (const auto& [path, e] : entries)
    if (out.skip[i++]) clean.insert(e.node);
  i = 0;
  out.nodes.clear();
  out.rest.clear();
  for (const auto& item : entries) {
    const auto& [path, e] = item;
    out.skip[i] = clean.contains(e.node) ? 1 : 0;
    if (!out.skip[i] && e.kind == NodeKind::File) out.nodes.push_back(e.node);
    if (rendered(e, out.skip[i++])) out.rest.push_back(&item);
  }
  return out;
}

namespace {

// The views kept of the listed base files whose graphs are not built yet, read in place of
// building those graphs; the nodes served are taken off the list.
snapshot::BaseViews read_base_views(Repo& repo, const State& base, std::vector<NodeId>& nodes) {
  snapshot::BaseViews out;
  if (!base.deferred) return out;
  std::erase_if(nodes, [&](const NodeId& node) {
    if (!base.deferred->contains(node)) return false;
    const auto key = base.graph_key(node);
    if (!key) return false;
    auto view = repo::read_file_view(repo, node, *key);
    if (!view) return false;
    out.emplace(node, std::make_shared<const FileView>(std::move(*view)));
    return true;
  });
  return out;
}

// From this many lines a graph just built and kept as a view is let go of when nothing is
// stored: what follows the render asks the view, as it does when the view was read to begin
// with. A long file's graph (about 200 bytes a line beside its texts) was held to the end.
constexpr std::size_t kServedFromViewAtoms = 8192;

// The listed long base files whose graphs are one change's insert of every line (a file added
// and never edited since, most of a large tree): their views are made from those lines and
// kept, as the render would have, without building the graph or rendering it; the nodes served
// are taken off the list. Only while the render would keep a view of every file it builds, so
// the same views are kept either way.
void make_whole_insert_views(Repo& repo, const State& base, std::vector<NodeId>& nodes, snapshot::BaseViews& views) {
  if (!base.deferred || nodes.size() > repo::kMostViewsKept) return;
  RepoBlobSource source(repo);
  std::erase_if(nodes, [&](const NodeId& node) {
    const auto key = base.graph_key(node);
    if (!key) return false;
    // A failure here is the graph build's to report: the file is left to it.
    auto whole = state::whole_insert_of(base, node, source, kServedFromViewAtoms);
    if (!whole || !*whole) return false;
    auto view = FileView::of_whole_insert(node, *key, (*whole)->change, (*whole)->lines);
    if (!view || !repo::keep_made_view(repo, *view)) return false;
    views.emplace(node, std::make_shared<const FileView>(std::move(*view)));
    // Told only when it happens: it shows which snapshots made views without a graph.
    timings::start("snapshot:   some views made from whole inserts").finish();
    return true;
  });
}

// Keeps the view of a rendered file; a long one's then stands for its graph, unless `storing`.
// True when a view was kept.
bool keep_view(Repo& repo, State& base, const MaterializedFile& file, bool storing, snapshot::BaseViews& views) {
  const FileGraph* g = snapshot::loaded_graph(base, file.node);
  const bool serve = !storing && g != nullptr && g->atoms().size() >= kServedFromViewAtoms;
  if (!serve) return repo::keep_file_view(repo, base, file);
  auto view = repo::keep_file_view_made(repo, base, file);
  if (!view) return false;
  // The text is copied once the graph is gone, into the room the graph leaves.
  if (base.let_go_of_graph(file.node)) {
    view->hold_text();
    views.emplace(file.node, std::make_shared<const FileView>(std::move(*view)));
    // Told only when it happens: it shows which snapshots let a graph go.
    timings::start("snapshot:   served from a view just kept").finish();
  }
  return true;
}

// The views to keep of the built files, in their order, when all of them can be written after
// the render: none is conflicted (kept as a rendering) or long enough for its graph to be let
// go of once its view is kept (which changes what follows the render). Each is decided now, as
// it would be when written at once: the state's maps may change before they are written.
std::optional<std::vector<std::optional<repo::ViewToKeep>>> views_kept_later(
    const State& base, std::span<const MaterializedFile* const> files, bool storing) {
  std::vector<std::optional<repo::ViewToKeep>> out;
  out.reserve(files.size());
  for (const MaterializedFile* file : files) {
    if (file->is_conflicted()) return std::nullopt;
    const FileGraph* g = snapshot::loaded_graph(base, file->node);
    if (!storing && g != nullptr && g->atoms().size() >= kServedFromViewAtoms) return std::nullopt;
    out.push_back(repo::view_to_keep(base, *file));
  }
  return out;
}

// A reading snapshot (status, diff) of a few built files builds, renders and keeps the view of
// each in turn, and lets its graph go as soon as its view stands for it: what follows the render
// asks the views, as it does when they were read to begin with. The graphs (about 200 bytes a
// line) and their orders were all held at once to the end, the largest part of what the first
// status after a commit of a few long files held. So few graphs are built one after the other
// on the calling thread either way, and each is rendered as the render of the list renders it.
// One graph alone is held no longer than its render needs either way; its view is then made
// beside the rest, not on the calling thread with a copy of its text.
// The built files' entries, one each in path order, when that way applies; none otherwise.
std::optional<std::vector<const TreeEntries::value_type*>> built_one_at_a_time(
    std::span<const TreeEntries::value_type* const> listed, std::span<const NodeId> nodes, bool views, bool storing,
    bool partial) {
  if (!views || storing || !partial || nodes.size() < 2 || nodes.size() >= repo::kMostViewsKept) return std::nullopt;
  const NodeSet wanted(nodes.begin(), nodes.end());
  if (wanted.size() != nodes.size()) return std::nullopt;
  std::vector<const TreeEntries::value_type*> out;
  NodeSet seen;
  for (const auto* item : listed) {
    const TreeEntry& e = item->second;
    if (!wanted.contains(e.node)) continue;
    // A node under two paths, or one rendered as other than a text, takes the usual way.
    if (e.kind != NodeKind::File || e.mode.opaque || !seen.insert(e.node).second) return std::nullopt;
    out.push_back(item);
  }
  if (out.size() != nodes.size()) return std::nullopt;
  return out;
}

// The view to keep of a file just rendered, made with its own copy of the text; its graph is let
// go of and the view stands for it in `views`. None where no view would be kept of the file.
std::shared_ptr<const FileView> view_standing_for(State& base, const MaterializedFile& file,
                                                  snapshot::BaseViews& views) {
  std::optional<FileView> view;
  {
    auto keep = repo::view_to_keep(base, file);
    if (!keep) return nullptr;
    view = FileView::make_borrowing(keep->node, keep->key, *keep->graph, file.content.sections, file.content.bytes);
    if (!view) return nullptr;
  }
  view->hold_text();
  auto made = std::make_shared<const FileView>(std::move(*view));
  if (base.let_go_of_graph(file.node)) {
    views.emplace(file.node, made);
    // Told only when it happens, as for a long file's graph let go of.
    timings::start("snapshot:   served from a view just kept").finish();
  }
  return made;
}

// Writes the views decided on by views_kept_later, as many as a command keeps.
void keep_views(Repo& repo, std::span<const std::optional<repo::ViewToKeep>> views) {
  std::size_t kept = 0;
  for (const auto& view : views) {
    if (kept >= repo::kMostViewsKept) return;
    if (view) kept += repo::keep_view(repo, *view) ? 1 : 0;
  }
}

// Waits for a task started beside the caller's work on every way out of a scope.
struct FinishOnExit {
  util::Beside& task;
  ~FinishOnExit() { task.finish(); }
};

// The new manifest staged for what the snapshot found (none when the old one stays): the one
// written early when it still says exactly that, else one written now.
Result<std::optional<store::StagedFile>> stage_manifest(Repo& repo, bool conflicted, bool uncommitted,
                                                        const ScanMap& scan, const std::map<std::string, Hash>& stored,
                                                        std::optional<Result<manifest::EarlyManifest>>& early) {
  const ManifestFile file = repo.manifest_file();
  if (early && *early) {
    auto outcome = manifest::confirm_early(file, repo.root, std::move(**early), conflicted, uncommitted, scan, stored);
    early.reset();
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (outcome->stands) return std::move(outcome->staged);
  }
  early.reset();  // a failed early write is tried again here, and its error told if it fails again
  return manifest::stage_scan(file, repo.root, conflicted, uncommitted, scan, stored);
}

// The kept renderings of the listed conflicted base files that the working copy still holds
// exactly as rendered, by path; the nodes served are taken off the list. Such a file records no
// edit, so nothing after the render asks for its graph. Looked for only when the manifest says
// the base has conflicts.
std::map<std::string, KeptRender> read_base_renders(Repo& repo, const State& base, const TreeEntries& entries,
                                                    const ScanMap& scan, std::vector<NodeId>& nodes) {
  std::map<std::string, KeptRender> out;
  if (!base.deferred || nodes.empty()) return out;
  const NodeSet wanted(nodes.begin(), nodes.end());
  NodeSet served;
  for (const auto& [path, e] : entries) {
    if (e.kind != NodeKind::File || e.mode.opaque || !wanted.contains(e.node) || !base.deferred->contains(e.node))
      continue;
    auto s = scan.find(path);
    if (s == scan.end() || s->second.clean || s->second.streamed || s->second.unread || !s->second.content) continue;
    const auto key = base.graph_key(e.node);
    if (!key) continue;
    auto kept = repo::read_kept_render(repo, e.node, *key);
    // Anything but the rendering itself, markers and all, is compared with the graph.
    if (!kept || !sections_conflict(kept->sections) || kept->bytes != *s->second.content ||
        !snapshot::has_conflict_markers(kept->bytes))
      continue;
    served.insert(e.node);
    out.emplace(path, std::move(*kept));
  }
  std::erase_if(nodes, [&](const NodeId& node) { return served.contains(node); });
  return out;
}

Result<WorkingCopySnapshot> take_snapshot(Repo& repo, std::string_view op_name, bool selective, bool views,
                                          bool storing, bool partial) {
  auto cur = repo.current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  const Hash op_hash = cur->first;
  const Op& op = cur->second;
  auto wc = repo.working_copy_change();
  if (!wc) return std::unexpected(std::move(wc.error()));
  const Hash prev_hash = wc->first;
  const Change& prev = wc->second;

  // Read first: the walk needs nothing else. A manifest this command read already is taken
  // from the Repo's cache, which is then let go of, and the two are never held at once.
  std::optional<ScanManifest> manifest;
  {
    auto phase = timings::start("snapshot: read manifest");
    auto m = repo.read_manifest_for_scan();
    if (!m) return std::unexpected(std::move(m.error()));
    manifest = std::move(*m);
    repo.manifest_cache.reset();
  }

  std::optional<State> loaded_base;
  std::vector<Hash> prev_heads;  // of the old dependencies, when the load learned them
  std::shared_ptr<const TreeEntries> entries;
  auto read_base = [&]() -> Result<void> {
    {
      auto phase = timings::start("snapshot: load base history");
      // A commit's snapshot (`storing`) leaves the cache file to the commit, which writes it
      // for the new heads from this very state.
      auto loaded = repo::load_state(repo, prev.deps,
                                     {.cache = repo::CacheUse::Refresh, .write_cache = !storing, .heads_of = &prev_heads});
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      loaded_base.emplace(std::move(*loaded));
    }
    auto phase = timings::start("snapshot: tree view");
    entries = loaded_base->tree_entries().second;
    return {};
  };

  // The walk asks nothing of the base: on a large tree it runs beside the base's load and
  // tree view, and the base's keys confirm what it took as clean once both are done.
  const ScanInputs walk_inputs = snapshot::scan_inputs(repo, manifest, storing);
  std::optional<Result<repo::WalkedCopy>> walked;
  auto walk = [&] {
    auto phase = timings::start("snapshot: walk working copy");
    walked.emplace(repo::walk_working_copy(walk_inputs, true));
  };
  Result<void> base_read;
  const auto long_base = [&] {
    auto st = repo.file_system().stat(repo.state_index_path());
    return st && st->size >= snapshot::kWalkBesideBaseBytes;
  };
  if (manifest && (manifest->size() >= snapshot::kWalkBesideBaseFiles || long_base())) {
    util::alongside([&] { base_read = read_base(); }, walk);
  } else {
    base_read = read_base();
    if (base_read) walk();
  }
  if (!base_read) return std::unexpected(std::move(base_read.error()));
  if (!*walked) return std::unexpected(std::move(walked->error()));
  State& base = *loaded_base;

  TrackedMap tracked;
  {
    auto phase = timings::start("snapshot: tracked paths");
    tracked = repo::tracked_view(entries, base);
  }

  ScanMap scan;
  {
    auto phase = timings::start("snapshot: read working copy");
    ScanInputs in = walk_inputs;
    in.tracked = &tracked;
    in.graph_key_pass = repo::graph_key_pass(entries, base);
    auto scanned = repo::finish_scan(in, std::move(**walked));
    walked.reset();
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    scan = std::move(*scanned);
  }
  // The manifest is let go of once the scan has read it: on a large tree it is a good part of
  // what the snapshot holds. What the test of its staleness needs is taken first; the
  // manifest written later is made from the scan alone.
  const snapshot::ManifestCheck manifest_check = snapshot::ManifestCheck::note(manifest, scan);
  const bool manifest_conflicted = manifest && manifest->conflicted;
  const bool manifest_uncommitted = manifest && manifest->uncommitted;
  const bool write_early = manifest_check.stale_from_scan() && scan.size() >= snapshot::kEarlyManifestEntries &&
                           repo.exec_bits && repo.symlinks;
  manifest::ForeseenContentHashes foreseen;
  if (write_early && manifest)
    manifest->each_content_hash(
        [&](std::string_view path, const Hash& h) { foreseen.insert_or_assign(std::string(path), h); });
  manifest.reset();

  // A large tree's new manifest is mostly its scan's lines: when the scan alone shows the
  // manifest must be written, it is written now, beside the render, with the old flags and
  // content hashes; once the build is done it is checked against what the snapshot found, and
  // synced, corrected or made anew. The build changes the scan only after this is done (the
  // digests of files left unread, graph keys), and recorded modes are kept only where the file
  // system lacks them.
  std::optional<Result<manifest::EarlyManifest>> early_manifest;
  util::Beside early_writing;
  const FinishOnExit early_written{early_writing};
  if (write_early)
    early_writing.start(true, [&, file = repo.manifest_file()] {
      auto phase = timings::start("snapshot: manifest written early");
      early_manifest.emplace(
          manifest::stage_scan_early(file, repo.root, manifest_conflicted, manifest_uncommitted, scan, foreseen));
    });

  // The base graph keys, taken before the render builds any graph.
  std::map<std::string, std::string> graph_keys;
  {
    repo::BaseKeyCursor base_key(*entries, base);
    for (const auto& [path, e] : scan) {
      if (e.kind != NodeKind::File || e.clean) continue;
      if (auto key = base_key.at(path)) graph_keys.emplace(path, key->to_hex());
    }
  }

  // The narrowed build's paths are found by the walk that finds the clean entries, unless the
  // scan is changed between the two (kept modes) or the build is not narrowed.
  const bool narrowed = selective && repo.config.filter_paths.empty();
  const bool narrow_ahead = narrowed && repo.exec_bits && repo.symlinks;
  std::optional<snapshot::NarrowedPaths> narrowed_paths;
  snapshot::RenderedBase rendered;
  snapshot::BaseViews base_views;
  std::map<std::string, KeptRender> base_renders;
  // The views of the files built here, written beside the rest of the snapshot (its diff and
  // its syncs) where nothing after the render depends on them; always done before it returns.
  util::Beside keeping_views;
  const FinishOnExit views_written{keeping_views};
  {
    auto phase = timings::start("snapshot: load and render base");
    if (!selective) {
      auto loaded = repo.load_all_file_graphs(base);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      rendered = base.materialize();
    } else {
      // Both maps are in path order: one walk side by side finds each base entry that the
      // scan found clean, and lists the entries to render and the file nodes whose graphs the
      // render needs. What follows goes over those lists alone, not the whole tree.
      std::vector<const TreeEntries::value_type*> listed;
      std::vector<const TreeEntries::value_type*> served;
      std::vector<NodeId> nodes;
      std::optional<std::vector<const TreeEntries::value_type*>> one_at_a_time;
      std::vector<std::pair<std::string, MaterializedFile>> built_files;  // rendered one at a time
      std::vector<std::shared_ptr<const FileView>> made_views;             // of those, to be written
      {
        auto building = timings::start("snapshot:   of which building graphs");
        auto marked = snapshot::clean_skip(*entries, scan, !base_problems_empty(base),
                                           narrow_ahead ? &narrowed_paths.emplace() : nullptr);
        listed = std::move(marked.rest);
        nodes = std::move(marked.nodes);
        if (views) {
          auto reading = timings::start("snapshot:   reading kept views");
          base_views = read_base_views(repo, base, nodes);
          make_whole_insert_views(repo, base, nodes, base_views);
          // Told only when it happens: it shows which snapshots read views.
          if (!base_views.empty()) timings::start("snapshot:   some from kept views").finish();
          if (manifest_conflicted) {
            base_renders = read_base_renders(repo, base, *entries, scan, nodes);
            if (!base_renders.empty()) timings::start("snapshot:   some from kept renderings").finish();
          }
          // A file a view or a rendering serves is left out of the render and given its text below.
          if (!base_views.empty() || !base_renders.empty())
            std::erase_if(listed, [&](const TreeEntries::value_type* item) {
              const auto& [path, e] = *item;
              const bool serve = (base_views.contains(e.node) || base_renders.contains(path)) &&
                                 e.kind == NodeKind::File && !e.mode.opaque;
              if (serve) served.push_back(item);
              return serve;
            });
        }
        one_at_a_time = built_one_at_a_time(listed, nodes, views, storing, partial);
        // Its own phase, told only when there is work: it shows which snapshots build graphs.
        std::optional<timings::Phase> graphs_phase;
        if (!nodes.empty()) graphs_phase.emplace("snapshot:   building file graphs");
        if (one_at_a_time) {
          // Each graph built, rendered, kept as a view and let go of before the next is built.
          for (const auto* item : *one_at_a_time) {
            const NodeId node = item->second.node;
            if (auto loaded = repo.load_file_graphs(base, std::span(&node, 1)); !loaded)
              return std::unexpected(std::move(loaded.error()));
            auto rendering = timings::start("snapshot:   of which rendering");
            MaterializedFile file = base.materialize_file(item->second);
            rendering.finish();
            if (file.is_conflicted()) (void)repo::keep_render(repo, base, file);
            else if (auto view = view_standing_for(base, file, base_views)) made_views.push_back(std::move(view));
            built_files.emplace_back(item->first, std::move(file));
          }
          const NodeSet built(nodes.begin(), nodes.end());
          std::erase_if(listed, [&](const TreeEntries::value_type* item) { return built.contains(item->second.node); });
          // Written beside the rest, as the views of a render of the whole list are.
          if (!made_views.empty())
            keeping_views.start(true, [&repo, made = std::move(made_views)] {
              for (const auto& view : made) (void)repo::keep_made_view(repo, *view);
            });
        } else {
          auto loaded = repo.load_file_graphs(base, nodes);
          if (!loaded) return std::unexpected(std::move(loaded.error()));
        }
      }
      auto rendering = timings::start("snapshot:   of which rendering");
      // Only what is rendered or read from a view is made; a clean file stays an entry of the
      // tree view alone (a partial state).
      rendered = materialize_listed(base, listed);
      for (auto& [path, file] : built_files) rendered.files.insert_or_assign(path, std::move(file));
      for (const auto* item : served) {
        const auto& [path, e] = *item;
        auto v = base_views.find(e.node);
        if (v == base_views.end()) continue;
        rendered.files.insert_or_assign(
            path, MaterializedFile{MaterializedContent::text(Bytes(v->second->bytes().begin(), v->second->bytes().end()),
                                                            v->second->sections()),
                                   e.node, e.mode, e.kind});
      }
      for (auto& [path, kept] : base_renders) {
        const auto& e = entries->at(path);
        rendered.files.insert_or_assign(
            path, MaterializedFile{MaterializedContent::text(std::move(kept.bytes), std::move(kept.sections)), e.node,
                                   e.mode, e.kind});
      }
      // What was built here is kept as views (or, conflicted, as renderings) for the next
      // command that reads these files.
      if (views && !nodes.empty() && !one_at_a_time) {
        const NodeSet built(nodes.begin(), nodes.end());
        // Every entry of a built node is among those rendered, in path order.
        std::vector<const MaterializedFile*> files;
        for (const auto* item : listed)
          if (built.contains(item->second.node)) files.push_back(&rendered.files.at(item->first));
        if (auto later = views_kept_later(base, files, storing)) {
          keeping_views.start(true, [&repo, later = std::move(*later)] { keep_views(repo, later); });
        } else {
          std::size_t kept = 0;
          for (const MaterializedFile* file : files) {
            if (kept >= repo::kMostViewsKept) break;
            if (file->is_conflicted()) {
              kept += repo::keep_render(repo, base, *file) ? 1 : 0;
              continue;
            }
            kept += keep_view(repo, base, *file, storing, base_views) ? 1 : 0;
          }
        }
      }
    }
  }

  const snapshot::CreatedByPath created = snapshot::created_nodes_by_path(prev.tree_ops, *entries);
  snapshot::keep_recorded_modes(repo.exec_bits, repo.symlinks, scan, rendered);

  early_writing.finish();

  std::optional<snapshot::BuildOutput> built;
  {
    auto phase = timings::start("snapshot: diff against base");
    if (!narrowed) rendered.make_whole();  // the whole build compares every base file
    // What the build reads of the files the scan left unread is noted in the scan as it goes,
    // for the manifest: a list of them (a first commit's: one a file) stood beside the build.
    const snapshot::DigestSink note_digest = [&scan](std::string_view path, const Hash& digest) {
      scan.at(path).digest = digest;
    };
    auto out = !narrowed ? snapshot::build_change_plain(repo, base, rendered, created, scan, note_digest)
               : narrowed_paths
                   ? snapshot::build_change_narrowed(repo, base, rendered, created, scan, *narrowed_paths, note_digest)
                   : snapshot::build_change_narrowed(repo, base, rendered, created, scan, note_digest);
    if (!out) return std::unexpected(std::move(out.error()));
    built.emplace(std::move(*out));
  }
  // A large build (a whole tree's) read its files on the pool's threads, whose arenas the
  // rest of the snapshot does not reuse: their freed pages go back before the change is stored.
  if (built->edits.size() + built->tree_ops.size() >= snapshot::kLargeChangeItems) util::give_back_freed_memory();
  for (const auto& [path, e] : scan)
    if (e.unread && !e.digest) return fail_msg(std::string(path) + ": left unread by the snapshot");

  // The manifest keeps a file's graph key only where the file is exactly the base's text.
  {
    std::set<std::string_view> changed_paths;
    for (const PathChange& c : built->path_changes) changed_paths.insert(c.path);
    for (auto& [scanned_path, e] : scan) {
      if (e.clean || e.kind != NodeKind::File || changed_paths.contains(scanned_path)) continue;
      e.graph_key.reset();
      const std::string path(scanned_path);
      auto f = rendered.files.find(path);
      auto key = graph_keys.find(path);
      if (f == rendered.files.end() || key == graph_keys.end()) continue;
      const MaterializedFile& file = f->second;
      if (file.content.kind != MaterializedContent::Kind::Text || rendered.is_unrendered(path) ||
          sections_conflict(file.content.sections))
        continue;
      // A file the scan left unread is known here by the digest of what the build read.
      if (e.unread ? !e.digest || hash::blake3(file.content.bytes) != *e.digest
                   : file.content.bytes != *e.content)
        continue;
      e.graph_key = lower_hex_hash(key->second);
    }
  }

  Change change;
  change.version = 3;
  change.kind = ChangeKind::WorkingCopy;
  change.change_id = prev.change_id;
  change.message = prev.message;
  change.hlc = prev.hlc;
  change.author = repo.config.author_key.value_or(KeyId{});
  change.tree_ops = std::move(built->tree_ops);
  change.edits = std::move(built->edits);
  {
    std::vector<Hash> deps = prev_heads.empty() ? base.heads_of(prev.deps) : std::move(prev_heads);
    // Where a view cannot say what follows a deleted line, the graph is built after all.
    if (auto missed = snapshot::nodes_views_miss(change, base, base_views); !missed.empty()) {
      auto loaded = repo.load_file_graphs(base, missed);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
    }
    for (const Hash& h : snapshot::dependencies_of(change, base, base_views)) deps.push_back(h);
    for (const Hash& h : built->extra_deps) deps.push_back(h);
    change.deps = hash::sorted_unique(std::move(deps));
  }

  const bool conflicted = State::has_conflicts(rendered);
  const bool uncommitted = !change.tree_ops.empty() || !change.edits.empty();
  const bool manifest_old = manifest_check.stale(conflicted, uncommitted, scan, built->stored_contents);

  Hash hash;
  bool changed = false;
  // A new manifest written and synced while the operation is recorded; put in place only
  // once the operation is, as it vouches for files the operation's change describes.
  std::optional<store::StagedFile> staged_manifest;
  {
    auto phase = timings::start("snapshot: hash and record");
    std::optional<StoreError> failure;
    auto stretches = objects::ChangeStretches::prepare(change, store::store_sink(repo.store, failure));
    if (!stretches) {
      if (!failure) VEK_UNREACHABLE("a store sink stopped the change encoder without a store error");
      return std::unexpected(Error::from_store(std::move(*failure)));
    }
    // A change larger than a batch holds (a first commit's: every small file's lines) is
    // written loose, as the commit's own change is, and a stretch at a time as it is encoded:
    // its hash is taken by one pass and its file written by another, so it is never held
    // encoded beside the edits it is made from (nor, packed, compressed into a second buffer).
    const bool large = stretches->size() > kBatchMaxBytes;
    Bytes bytes;
    if (large) {
      hash::Hasher hasher;
      hasher.update(hash::object_header(ObjectKind::Change, stretches->size()));
      (void)stretches->write([&](ByteView piece) {
        hasher.update(piece);
        return true;
      });
      hash = hasher.finalize();
    } else {
      bytes = stretches->joined();
      hash = hash::object_id(ObjectKind::Change, bytes);
    }
    changed = hash != prev_hash;
    if (changed) {
      auto put = large ? repo.store.put_loose_streamed(ObjectKind::Change, stretches->size(),
                                                       [&](const auto& emit) { return stretches->write(emit); })
                       : repo.store.put(ObjectKind::Change, bytes);
      if (!put) return std::unexpected(Error::from_store(std::move(put.error())));
      if (*put != hash) VEK_UNREACHABLE("a change stored under another hash than its bytes give");
      View view = op.view;
      view.workspaces[repo.workspace_id] = hash;
      Result<Hash> recorded = fail_msg("not recorded");
      Result<void> staged;
      util::alongside(
          [&] {
            auto recording = timings::start("snapshot:   of which recording the operation");
            recorded = repo.record_op(op_hash, std::string(op_name) + std::string(repo::kSnapshotSuffix), std::move(view));
          },
          [&] {
            if (!manifest_old) return;
            auto staging = timings::start("snapshot:   of which staging the manifest");
            auto made = stage_manifest(repo, conflicted, uncommitted, scan, built->stored_contents, early_manifest);
            if (!made) staged = std::unexpected(std::move(made.error()));
            else staged_manifest = std::move(*made);
          });
      if (!recorded) return std::unexpected(std::move(recorded.error()));
      if (!staged) return std::unexpected(std::move(staged.error()));
    }
  }

  {
    auto phase = timings::start("snapshot: write manifest");
    if (staged_manifest) {
      if (auto placed = staged_manifest->place(); !placed) return std::unexpected(Error::from_io(std::move(placed.error())));
    } else if (manifest_old && !changed) {
      auto made = stage_manifest(repo, conflicted, uncommitted, scan, built->stored_contents, early_manifest);
      if (!made) return std::unexpected(std::move(made.error()));
      if (*made)
        if (auto placed = (*made)->place(); !placed) return std::unexpected(Error::from_io(std::move(placed.error())));
    }
  }

  // Lets status and commit skip the next snapshot while the files stay as this one found them.
  std::vector<std::string> conflicted_paths;
  if (conflicted)
    for (const auto& [path, file] : rendered.files)
      if (file.is_conflicted()) conflicted_paths.push_back(path);
  snapshot_record::save(repo, {op_name, hash, built->path_changes, conflicted, built->touches_conflict != 0,
                               !built->extra_deps.empty(), !rendered.problems.empty(), std::move(conflicted_paths)});

  keeping_views.finish();

  WorkingCopySnapshot out;
  out.change = std::move(change);
  out.rendered = std::move(rendered);
  // A caller that reads `files` for every path gets the whole form.
  if (!partial) out.rendered.make_whole();
  out.path_changes = std::move(built->path_changes);
  out.extra_deps = std::move(built->extra_deps);
  out.base = std::move(base);
  out.hash = hash;
  out.changed = changed;
  out.touches_conflict = built->touches_conflict;
  out.views = std::move(base_views);
  return out;
}

}  // namespace

namespace {

Result<WorkingCopySnapshot> locked_snapshot(Repo& repo, std::string_view op_name, bool selective, bool views,
                                            bool storing = false, bool partial = false) {
  auto lock = repo.lock_working_copy();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto batch = repo.store.begin_batch();
  auto phase = timings::start("snapshot");
  auto out = take_snapshot(repo, op_name, selective, views, storing, partial);
  phase.finish();
  // Objects stored before a failure are kept; a failure to write them out wins over all.
  auto flushed = batch.finish();
  if (!flushed) return std::unexpected(Error::from_store(std::move(flushed.error())));
  return out;
}

}  // namespace

Result<WorkingCopySnapshot> snapshot::snapshot(Repo& repo, std::string_view op_name, bool selective) {
  return locked_snapshot(repo, op_name, selective, false);
}

Result<WorkingCopySnapshot> snapshot::snapshot_reading(Repo& repo, std::string_view op_name) {
  return locked_snapshot(repo, op_name, true, true, false, true);
}

Result<WorkingCopySnapshot> snapshot::snapshot_viewed(Repo& repo, std::string_view op_name) {
  return locked_snapshot(repo, op_name, true, true);
}

Result<WorkingCopySnapshot> snapshot::snapshot_storing(Repo& repo, std::string_view op_name) {
  return locked_snapshot(repo, op_name, true, false, true, true);
}

Result<WorkingCopySnapshot> snapshot::snapshot_for(Repo& repo, std::string_view op_name) {
  return snapshot(repo, op_name, true);
}
Result<WorkingCopySnapshot> snapshot::snapshot_plain(Repo& repo, std::string_view op_name) {
  return snapshot(repo, op_name, false);
}

Result<WorkingCopyHunks> snapshot::working_copy_hunks(Repo& repo) {
  auto s = snapshot(repo, "vek commit", true);
  if (!s) return std::unexpected(std::move(s.error()));
  auto listed = vek::snapshot::hunks(s->change, s->base, *s->rendered.entries);
  return WorkingCopyHunks{std::move(*s), std::move(listed)};
}

}  // namespace vek
