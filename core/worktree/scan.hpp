#pragma once
// The working-copy scan: the files of a workspace as a map sorted by path, reading
// contents only where the manifest cannot vouch for a file.
//
// `snapshot::scan_working_copy` fills the inputs from the repository; the snapshot gives the
// manifest, the base state's tracked paths and its graph keys.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/hash/hash.hpp"
#include "core/objects/types.hpp"
#include "core/worktree/manifest.hpp"
#include "core/worktree/scan_manifest.hpp"
#include "core/worktree/scan_map.hpp"
#include "core/worktree/scanned_entry.hpp"
#include "core/tree/tree_view.hpp"
#include "core/util/bytes.hpp"

namespace vek {

// A path of the base state's tree.
struct TrackedEntry {
  NodeKind kind = NodeKind::File;
  std::optional<Hash> content_hash;
};
// The base state's paths in path order, found by path: either rows of its own (a sorted
// vector, only walked in order or searched once built) or a view of a tree's entries, which
// costs nothing to make however large the tree.
class TrackedMap {
 public:
  using value_type = std::pair<std::string, TrackedEntry>;
  // What the view reports for one tree entry.
  using Describe = std::function<TrackedEntry(const TreeEntry&)>;

  TrackedMap() = default;
  // Any order; the first entry for a path counts, as in a map.
  TrackedMap(std::initializer_list<value_type> items);
  // The entries as they are; `describe` is asked only for the entries a caller looks at.
  static TrackedMap of_entries(std::shared_ptr<const TreeEntries> entries, Describe describe);
  // Adds a path, cheaply when it sorts after every path held; a path held already is kept.
  void push_back(std::string path, TrackedEntry entry);
  void reserve(std::size_t n) { rows_.reserve(n); }

  std::size_t size() const { return entries_ ? entries_->size() : rows_.size(); }
  bool empty() const { return size() == 0; }
  // The rows, for a map that holds its own (a view stops the program here).
  using const_iterator = std::vector<value_type>::const_iterator;
  const_iterator begin() const;
  const_iterator end() const;
  const_iterator find(std::string_view path) const;
  // Either kind: the entry at a path.
  std::optional<TrackedEntry> entry_at(std::string_view path) const;
  // Every path in order with its kind; `entry()` on the visit describes it in full.
  class Visit {
   public:
    std::string_view path;
    NodeKind kind = NodeKind::File;
    TrackedEntry entry() const;

   private:
    friend class TrackedMap;
    const TrackedEntry* row_ = nullptr;
    const TreeEntry* tree_ = nullptr;
    const Describe* describe_ = nullptr;
  };
  void for_each(const std::function<void(const Visit&)>& visit) const;
  // The same for the paths from `from` (included) up to `to` (excluded; none: to the end).
  void for_each_between(std::string_view from, std::optional<std::string_view> to,
                        const std::function<void(const Visit&)>& visit) const;

 private:
  std::vector<value_type> rows_;
  std::shared_ptr<const TreeEntries> entries_;  // set: a view, `rows_` unused
  Describe describe_;
};

// Whether the base's graph key of the plain text file at a path is the given one, asked for
// many paths in path order: a cursor made for one run of paths is asked each path no smaller
// than the one before, from one thread; several cursors may be asked at once. The scan asks it
// for a whole tree after its walk, where a question per path would look each one up anew.
using GraphKeyCursor = std::function<bool(std::string_view path, const Hash& key)>;
using GraphKeyPass = std::function<GraphKeyCursor()>;

// The subrepo services the scan needs.
struct SubrepoServices {
  // "{root}/.vekmodules": path to the declared setting (branch or bookmark); empty when absent.
  std::function<std::map<std::string, std::optional<std::string>>(const std::filesystem::path& root)> declarations;
  // The encoded pin (`subrepo::encode_pin(subrepo::current_pin(dir, setting))`).
  std::function<Result<Bytes>(const std::filesystem::path& dir, const std::optional<std::string>& setting)> current_pin;
};

struct ScanInputs {
  std::filesystem::path root;
  std::filesystem::path repo_dir;
  std::vector<std::string> filter_paths;
  const ScanManifest* manifest = nullptr;  // null: no manifest, every file is read
  const TrackedMap* tracked = nullptr;  // null: nothing tracked
  GraphKeyPass graph_key_pass;          // empty: no graph keys, files the manifest cannot vouch for are read
  std::function<bool(const Hash&)> store_contains;
  SubrepoServices subrepos;
  unsigned walk_threads = 0;  // 0: the default
  // Files the manifest has no entry for are hashed but not kept (ScannedEntry::unread).
  bool leave_new_unread = false;
  fs::FileSystem* fs = &fs::posix();  // every read of the working copy goes through it
};

namespace repo {

// True when the manifest vouches for the path by size and time, outside the racy window.
bool unchanged_by_metadata(const ScanManifest* manifest, std::string_view rel, const FileStat& stat);

[[nodiscard]] Result<ScanMap> scan_working_copy(const ScanInputs& inputs);

// The scan in two steps, for a caller that reads the base beside the walk: the walk asks
// nothing of the base (`tracked` and the graph keys of the inputs are not looked at), and
// takes files as clean on their recorded keys when `keys` says the finish will be given the
// base's keys to confirm them.
struct WalkedCopy {
  ScanMap map;  // the walk's regular files, in order
  std::vector<std::pair<std::string, std::string>> links;  // path, target
  std::vector<ScanMap::value_type*> known_by_hash;  // files not read: known by a recorded hash
  std::unordered_set<const ScanMap::value_type*> retimed;  // judged clean by their bytes
  std::vector<std::filesystem::path> nested;  // repositories met inside the working copy
  std::vector<std::string> dirs;  // the directories it entered, in order
  bool keys = false;
};
[[nodiscard]] Result<WalkedCopy> walk_working_copy(const ScanInputs& inputs, bool keys);
// The rest of the scan on the inputs of the walk, now with the base's parts set.
[[nodiscard]] Result<ScanMap> finish_scan(const ScanInputs& inputs, WalkedCopy walked);

// The set of paths named by `.vek/subrepos-removed/` markers.
std::vector<std::pair<std::string, std::string>> read_removed_subrepos(fs::FileSystem& fs,
                                                                       const std::filesystem::path& repo_dir);

}  // namespace repo

}  // namespace vek
