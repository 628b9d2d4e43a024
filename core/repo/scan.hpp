#pragma once
// The working-copy scan: the files of a workspace as a map sorted by path, reading
// contents only where the manifest cannot vouch for a file.
//
// `Repo::scan_working_copy` fills the inputs from the repository; the snapshot gives the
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
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/objects/types.hpp"
#include "core/repo/manifest.hpp"
#include "core/repo/scanned_entry.hpp"
#include "core/util/bytes.hpp"

namespace vek {

// A path of the base state's tree.
struct TrackedEntry {
  NodeKind kind = NodeKind::File;
  std::optional<Hash> content_hash;
};
// The base state's paths in path order, found by path. A sorted vector: built once per
// snapshot for every path of the tree, and only walked in order or searched after that.
class TrackedMap {
 public:
  using value_type = std::pair<std::string, TrackedEntry>;
  using const_iterator = std::vector<value_type>::const_iterator;

  TrackedMap() = default;
  // Any order; the first entry for a path counts, as in a map.
  TrackedMap(std::initializer_list<value_type> items);
  // Adds a path, cheaply when it sorts after every path held; a path held already is kept.
  void push_back(std::string path, TrackedEntry entry);
  void reserve(std::size_t n) { rows_.reserve(n); }

  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const_iterator find(std::string_view path) const;

 private:
  std::vector<value_type> rows_;
};

// From a relative path to the base state's graph key (64 lowercase hex digits); called from
// several threads at once.
using GraphKeySource = std::function<std::optional<std::string>(std::string_view)>;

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
  const Manifest* manifest = nullptr;  // null: no manifest, every file is read
  const TrackedMap* tracked = nullptr;  // null: nothing tracked
  GraphKeySource graph_keys;            // empty: none
  std::function<bool(const Hash&)> store_contains;
  SubrepoServices subrepos;
  unsigned walk_threads = 0;  // 0: the default
};

namespace repo {

// True when the manifest vouches for the path by size and time, outside the racy window.
bool unchanged_by_metadata(const Manifest* manifest, std::string_view rel, const FileStat& stat);

// The per-file decision for a regular file whose metadata was read without following links.
[[nodiscard]] Result<ScannedEntry> check_file(std::string_view rel, const std::filesystem::path& full,
                                              const FileStat& stat, bool executable, const Manifest* manifest,
                                              const std::optional<std::string>& base_graph_key);

[[nodiscard]] Result<ScanMap> scan_working_copy(const ScanInputs& inputs);

// The set of paths named by `.vek/subrepos-removed/` markers.
std::vector<std::pair<std::string, std::string>> read_removed_subrepos(const std::filesystem::path& repo_dir);

}  // namespace repo

}  // namespace vek
