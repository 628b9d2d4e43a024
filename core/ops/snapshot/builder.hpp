#pragma once
// The change builder: the differences between the scanned working tree and the rendered base
// become tree ops, file edits and a list of changed paths. This header holds the builder's
// inputs, its state for one build, its output, and the steps it takes for one path.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/ops/snapshot/node_path.hpp"
#include "core/ops/snapshot/path_change.hpp"
#include "core/state/materialize.hpp"
#include "core/state/state.hpp"
#include "core/tree/tree_graph.hpp"
#include "core/worktree/attributes.hpp"
#include "core/worktree/scan.hpp"

namespace vek {

class Repo;

namespace snapshot {

// The materialized base: its tree problems, tree entries and rendered files.
using RenderedBase = MaterializedState;

// Told the digest of each file the scan left unread, as the build reads it (the path is a view
// of the scanned map's key).
using DigestSink = std::function<void(std::string_view path, const Hash& digest)>;

struct BuildOptions {
  // Whether a directory path still holds something; absent: decided from the scanned paths.
  std::function<bool(std::string_view)> dir_is_live;
  // 1: node ids derived from `seed`, and stray placements deleted.
  std::uint8_t deterministic = 0;
  std::array<std::uint8_t, 32> seed{};
  // Where the read files' digests go; absent: into BuildOutput::read_digests.
  DigestSink read_digest;
};

struct BuildOutput {
  std::vector<TreeOp> tree_ops;
  std::vector<Edit> edits;
  std::vector<Hash> extra_deps;                 // the changes that resolving conflicts depends on
  std::vector<PathChange> path_changes;         // sorted by path
  std::map<std::string, Hash> stored_contents;  // path -> stored opaque content
  std::uint8_t touches_conflict = 0;
  // The files the scan left unread, read by the build: path (a view of the scanned map's key)
  // -> their bytes' digest as the manifest records it. Empty when a DigestSink took them.
  std::vector<std::pair<std::string_view, Hash>> read_digests;
};

// A path-sorted list of references into a map owned elsewhere.
template <class T>
struct PathIndex {
  std::vector<std::pair<std::string_view, const T*>> items;

  const T* find(std::string_view path) const {
    auto it = std::lower_bound(items.begin(), items.end(), path,
                               [](const auto& item, std::string_view p) { return item.first < p; });
    return it != items.end() && it->first == path ? it->second : nullptr;
  }
  bool contains(std::string_view path) const { return find(path) != nullptr; }
};
using BaseFiles = PathIndex<MaterializedFile>;
using ScanFiles = PathIndex<ScannedEntry>;

// The state of one build.
struct ChangeBuilder {
  ChangeBuilder(Repo& repo, const State& base, const RenderedBase& rendered, const CreatedByPath& created,
                AttributeRules rules, const BuildOptions& options);

  std::vector<TreeOp> tree_ops;
  std::vector<Edit> edits;
  std::vector<PathChange> path_changes;
  AttributeRules rules;
  Repo& repo;
  const State& base;
  const RenderedBase& rendered;
  // The directories met so far, base ones and those this build creates; "" is the root.
  std::unordered_map<std::string, NodeId> dirs;
  const CreatedByPath& created;
  std::map<std::string, Hash> stored_contents;
  std::unordered_set<Hash> resolved_from;
  std::optional<PlacementsByName> placements;  // deterministic builds, built on first use
  std::uint8_t touches_conflict = 0;
  std::uint8_t deterministic = 0;
  std::array<std::uint8_t, 32> seed{};
  // Line edits of changed texts worked out side by side ahead of the paths' visits
  // (diff_texts_ahead), each for one scanned entry and base file; modify_path takes its own.
  struct Diffed {
    const ScannedEntry* entry = nullptr;
    const MaterializedFile* base = nullptr;
    std::vector<Edit> edits;
  };
  std::unordered_map<std::string_view, Diffed> diffed;

  // The node of a directory the base has or this build made, if any.
  const NodeId* known_dir(const std::string& path);
  // The base tree entry of a path the rendered base has.
  const TreeEntry& tree_entry(std::string_view path) const;
  Attributes attributes(std::string_view path) const { return Attributes::for_path(rules, path); }
};

// ---- the steps for one path
[[nodiscard]] Result<void> add_path(ChangeBuilder& b, const std::string& path, const ScannedEntry& entry);
[[nodiscard]] Result<void> modify_path(ChangeBuilder& b, const std::string& path, const ScannedEntry& entry,
                                       const MaterializedFile& base);
[[nodiscard]] Result<void> rename_path(ChangeBuilder& b, const std::string& old_path, const std::string& new_path,
                                       const ScannedEntry& entry, const MaterializedFile& old_base);
void remove_path(ChangeBuilder& b, const std::string& path, const MaterializedFile& base);
// Works out side by side the line edits of the changed texts among scanned items [first, last)
// that modify_path would diff against their base's rendering alone, for it to take: a step of
// several long files diffed them one after another.
void diff_texts_ahead(ChangeBuilder& b, const ScanFiles& scanned, const BaseFiles& files, std::size_t first,
                      std::size_t last);

// ---- what the steps share
NodeId node_id_for(ChangeBuilder& b, std::string_view path, NodeKind kind);
// The node of a directory, with create (or, in deterministic builds, move) ops for the
// directories on the way that the build does not know yet.
NodeId ensure_dir(ChangeBuilder& b, std::string_view dir);
bool is_binary(const ScannedEntry& entry, const Attributes& attrs);
bool is_binary(const ChangeBuilder& b, std::string_view path, const ScannedEntry& entry);
// CRLF becomes LF when the path has an eol attribute; the same buffer otherwise.
std::shared_ptr<const Bytes> normalize_eol(const Attributes& attrs, const std::shared_ptr<const Bytes>& content);
[[nodiscard]] Result<Hash> store_opaque(ChangeBuilder& b, const std::string& path, const ScannedEntry& entry,
                                        bool nocompress);
// The node id that a deterministic build gives a path of a kind.
NodeId derived_node_id(const std::array<std::uint8_t, 32>& seed, std::string_view path, NodeKind kind);

// ---- the whole build
// How many files the scan left unread a build reads at once, and about how many bytes of them;
// tests make it small to see a tree stored over many batches. A batch's bytes are held about
// three times over while its large texts are stored (as read, as text blobs, compressed), beside
// everything the build keeps: 8 MiB keeps the reads on the pool yet that sum small.
// A build that reads this many files or more (a whole tree's) packs the lines its change holds
// inline as each batch is done (objects::pack_inserts): held to the end of the commit, they were
// the largest part of its memory.
struct ReadBatchLimits {
  std::uint64_t bytes = 8u << 20;
  std::size_t files = 2048;
  std::size_t pack_from_files = 4096;
};
ReadBatchLimits& read_batch_limits();

[[nodiscard]] Result<BuildOutput> build_change(Repo& repo, const State& base, const RenderedBase& rendered,
                                               const CreatedByPath& created, const ScanMap& scanned,
                                               const BuildOptions& options);
[[nodiscard]] Result<BuildOutput> build_change_plain(Repo& repo, const State& base, const RenderedBase& rendered,
                                                     const CreatedByPath& created, const ScanMap& scanned,
                                                     const DigestSink& read_digest = {});
// From the entries that may have changed only: what the scan proved clean is left out.
[[nodiscard]] Result<BuildOutput> build_change_narrowed(Repo& repo, const State& base, const RenderedBase& rendered,
                                                        const CreatedByPath& created, const ScanMap& scanned,
                                                        const DigestSink& read_digest = {});
// What the narrowed build starts from, found by a walk beside the base entries and the scan,
// both in path order: told each base path (with the scanned entry at the same path, if any)
// and each scanned path the base lacks, in path order, it keeps the scanned entries that may
// have changed (not clean, of another kind or executable bit, or new), the base paths among
// them, and the base paths other than directories that the scan no longer has.
struct NarrowedPaths {
  ScanFiles scan;
  std::vector<std::string_view> taken;
  std::vector<std::string_view> gone;

  void base_path(std::string_view path, NodeKind kind, bool exec, const ScanMap::value_type* scanned);
  void new_path(const ScanMap::value_type& scanned);
};
// The same from paths a walk the caller made already found, over the same base and scan.
[[nodiscard]] Result<BuildOutput> build_change_narrowed(Repo& repo, const State& base, const RenderedBase& rendered,
                                                        const CreatedByPath& created, const ScanMap& scanned,
                                                        const NarrowedPaths& paths, const DigestSink& read_digest = {});
[[nodiscard]] Result<BuildOutput> build_change_for_import(Repo& repo, const State& base, const RenderedBase& rendered,
                                                          const ScanMap& scanned,
                                                          std::function<bool(std::string_view)> dir_is_live,
                                                          const std::array<std::uint8_t, 32>& seed);

// Removed and added files paired as renames: (old path, new path), best pairs first.
std::vector<std::pair<std::string, std::string>> pair_renames(const Repo& repo, const RenderedBase& rendered,
                                                              const BaseFiles& base, const ScanFiles& scanned);

// On a platform without executable bits or symbolic links the scanned entries keep what the
// base recorded.
void keep_recorded_modes(bool exec_bits, bool symlinks, ScanMap& scanned, const RenderedBase& rendered);

// Deterministic builds: delete the placements that the build's ops would leave behind.
void delete_stray_placements(ChangeBuilder& b);

}  // namespace snapshot
}  // namespace vek
