/*
 * Builds the map of what the working copy holds now: files, links and subrepo pins by path. Walker
 * threads first collect names and metadata, which are sorted; parallel jobs then decide for each
 * file whether the manifest or the base's graph key spares reading it. Serial passes follow for
 * contents the store no longer holds, for nested repositories, and for tracked paths the walk did
 * not reach. The order matters, since the later passes look up what the earlier ones put in the
 * map. An error in any stage fails the whole scan.
 */
#include "core/repo/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "core/repo/attributes.hpp"
#include "core/repo/beneath.hpp"
#include "core/repo/path_locks.hpp"
#include "core/util/huge_pages.hpp"
#include "core/repo/walk.hpp"
#include "core/repo/working_tree.hpp"
#include "core/util/utf8.hpp"

namespace vek::repo {

namespace {

namespace stdfs = std::filesystem;

// One buffer shared by the entries whose file was not read, so that finished entries have non-null
// content. Empty content beside a content hash therefore means "known by its hash", not "an empty
// file".
const std::shared_ptr<const Bytes>& empty_content() {
  static const auto empty = std::make_shared<const Bytes>();
  return empty;
}

// Reads a walked file of the size its metadata gave; the walker has checked every directory
// on the way.
Result<std::shared_ptr<const Bytes>> read_whole(const char* full, std::uint64_t size) {
  // O_NOFOLLOW refuses a link put in the file's place since the walk, and O_NONBLOCK keeps the
  // open from hanging if it has become a FIFO.
  Fd fd(::open(full, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.fd < 0) return std::unexpected(Error::from_errno(errno));
  auto bytes = read_fd_sized(fd.fd, size);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::make_shared<const Bytes>(std::move(*bytes));
}

// What a walker thread notes of a regular file. The scan later moves `rel` into the map's key,
// after which only the metadata here may be used.
struct FileItem {
  std::string rel;
  FileStat stat;
  bool executable = false;
};

// The per-file decision; `content` stays null where the file was not read (the caller puts
// the shared empty buffer there), so that the parallel jobs share no reference count.
// The manifest's entry for a path when it vouches for the file by size and time.
const ManifestEntry* vouching_entry(const Manifest* manifest, std::string_view rel, const FileStat& stat) {
  const ManifestEntry* m = manifest != nullptr ? manifest->find(rel) : nullptr;
  // A file touched shortly before the manifest was written could change again with the same size
  // and time, so it is not vouched for. With a window of 100 and a manifest written at 1000, a
  // time of 899 passes (999 < 1000) and 900 does not.
  if (m != nullptr && m->size == stat.size && m->mtime_ns == stat.mtime_ns &&
      stat.mtime_ns + kRacyWindowNs < manifest->written())
    return m;
  return nullptr;
}

// `m` is the entry that vouches for the file, if any.
Result<ScannedEntry> decide(const char* full, const FileStat& stat, bool executable, const ManifestEntry* m,
                            std::optional<std::string> base_graph_key) {
  ScannedEntry e;
  e.stat = stat;
  e.executable = executable;
  e.kind = NodeKind::File;
  // Two ways to avoid the read, tried in order: a recorded content hash, then a recorded graph key
  // equal to the base's, which also marks the entry clean. If neither applies, the file is read,
  // though the manifest's digest is still carried along.
  if (m != nullptr) {
    e.digest = m->digest;
    if (m->content_hash) {
      e.content_hash = m->content_hash;
      return e;
    }
    if (base_graph_key && m->graph_key && *m->graph_key == *base_graph_key) {
      e.graph_key = std::move(base_graph_key);
      e.clean = true;
      return e;
    }
  }
  auto bytes = read_whole(full, stat.size);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  e.content = std::move(*bytes);
  return e;
}

struct LinkItem {
  std::string rel;
  std::string target;
};

ScannedEntry link_entry(std::string target) {
  ScannedEntry e;
  e.kind = NodeKind::Symlink;
  // The link's target text stands as its content; there is no stat, as links are not checked
  // against the manifest.
  e.content = std::make_shared<const Bytes>(to_bytes(target));
  return e;
}

ScannedEntry subrepo_entry(Bytes pin) {
  ScannedEntry e;
  e.kind = NodeKind::Subrepo;
  e.content = std::make_shared<const Bytes>(std::move(pin));
  return e;
}

bool holds_repository(const stdfs::path& dir) {
  struct stat st;
  // Mere existence is enough, since ".git" may be a plain file as well as a directory.
  return ::stat((dir / ".vek").c_str(), &st) == 0 || ::stat((dir / ".git").c_str(), &st) == 0;
}

bool tracked_as_subrepo(const TrackedMap* tracked, std::string_view path) {
  if (tracked == nullptr) return false;
  auto it = tracked->find(path);
  return it != tracked->end() && it->second.kind == NodeKind::Subrepo;
}

std::string relative_of(const stdfs::path& root, const stdfs::path& p) {
  stdfs::path r = p.lexically_relative(root);
  // A path outside the root keeps its full form without the leading slash: under root /w, /w/a/b
  // gives "a/b" and /x/y gives "x/y".
  if (r.empty() || *r.begin() == "..") r = p;
  std::string out;
  for (const auto& part : r) {
    if (part.native() == "/") continue;
    if (!out.empty()) out += '/';
    out += utf8::lossy(part.native());
  }
  return out;
}

// The entry of a content hash recorded but no longer held by the store: read after all.
Result<void> reread_if_unstored(const ScanInputs& in, ScannedEntry& e, const std::function<Result<Bytes>()>& read) {
  // Only an entry known by hash alone needs this; one that was read, or has no hash, is left as it
  // is. `content` must already be non-null here.
  if (!e.content_hash || !e.content->empty()) return {};
  // Without a store_contains callback the store counts as not holding the hash, and the file is
  // read.
  if (in.store_contains && in.store_contains(*e.content_hash)) return {};
  auto bytes = read();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  e.content = std::make_shared<const Bytes>(std::move(*bytes));
  // The hash goes because the bytes just read now speak for the file; the entry then looks like
  // any freshly read one.
  e.content_hash.reset();
  return {};
}

}  // namespace

}  // namespace vek::repo

namespace vek {

TrackedMap::TrackedMap(std::initializer_list<value_type> items) {
  for (const auto& item : items) push_back(item.first, item.second);
}

void TrackedMap::push_back(std::string path, TrackedEntry entry) {
  auto at = rows_.end();
  // Rows stay sorted by path and unique, which find() and the scan's merge rely on. Paths arriving
  // in order are simply appended; otherwise the last row is not less than `path`, so the search
  // always lands on a row and `at` can be dereferenced. With rows a and c, adding b inserts before
  // c.
  if (!rows_.empty() && !(rows_.back().first < path)) {
    at = std::lower_bound(rows_.begin(), rows_.end(), path,
                          [](const value_type& row, const std::string& p) { return row.first < p; });
    if (at->first == path) return;  // held already: the first one counts
  }
  rows_.emplace(at, std::move(path), std::move(entry));
}

TrackedMap::const_iterator TrackedMap::find(std::string_view path) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), path,
                             [](const value_type& row, std::string_view p) { return row.first < p; });
  // The search gives the first row not less than `path`, which may be a different one, hence the
  // comparison.
  return it != rows_.end() && it->first == path ? it : rows_.end();
}

}  // namespace vek

namespace vek::repo {

bool unchanged_by_metadata(const Manifest* manifest, std::string_view rel, const FileStat& stat) {
  return manifest != nullptr && manifest->vouches_for(rel, stat);
}

Result<ScannedEntry> check_file(std::string_view rel, const stdfs::path& full, const FileStat& stat, bool executable,
                                const Manifest* manifest, const std::optional<std::string>& base_graph_key) {
  // The same decision as in the full scan, for one path. The store is not asked, so an entry may
  // come back with a content hash and empty content even where the store lacks that hash. Nor are
  // attribute files compared: a matching base_graph_key is taken at its word.
  auto e = decide(full.c_str(), stat, executable, vouching_entry(manifest, rel, stat), base_graph_key);
  if (e && !e->content) e->content = empty_content();
  return e;
}

std::vector<std::pair<std::string, std::string>> read_removed_subrepos(const stdfs::path& repo_dir) {
  std::vector<std::pair<std::string, std::string>> out;  // (path, file name)
  DIR* d = ::opendir((repo_dir / "subrepos-removed").c_str());
  // No directory means no markers, not an error.
  if (d == nullptr) return out;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    // The raw file name is kept beside the decoded path, because deleting the marker needs the
    // exact name on disk.
    out.emplace_back(unescape_path_marker(utf8::lossy(name)), std::string(name));
  }
  ::closedir(d);
  return out;
}

Result<ScanMap> scan_working_copy(const ScanInputs& in) {
  NestedRepositories nested;
  std::mutex items_mu, error_mu;
  const unsigned threads = in.walk_threads != 0 ? in.walk_threads : default_walk_threads();
  // One list of file items per walker thread: no lock per file.
  struct alignas(64) WorkerFiles {
    std::vector<FileItem> items;
  };
  // Indexed by the walker's worker number, so it must have as many lists as walk_parallel() gets
  // threads. The alignment keeps neighbouring workers' lists off a shared cache line.
  std::vector<WorkerFiles> per_worker(threads);
  std::vector<LinkItem> links;
  std::optional<std::string> error;
  auto set_error = [&](std::string text) {
    std::lock_guard lock(error_mu);
    // The first error wins; those that other walker threads report later are dropped.
    if (!error) error = std::move(text);
  };

  WalkSettings settings{in.root, [&](const WalkEntry& e) { return skip_nested_repositories(nested, e); }};
  walk_parallel(
      settings,
      [&](const WalkEvent& ev) {
        if (!ev) {
          set_error(ev.error().text);
          return WalkControl::Quit;
        }
        const WalkEntry& e = *ev;
        // Directories get no entry of their own, and they pass before the path filter is asked, so
        // the filter judges the full paths of files and links.
        if (e.is_root || e.type == EntryType::Dir) return WalkControl::Continue;
        if (!path_in_filter(in.filter_paths, e.rel)) return WalkControl::Continue;
        const char* name = e.name.data();  // NUL-terminated by the walker
        if (e.type == EntryType::File) {
          struct stat st;
          if (::fstatat(e.dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            set_error(IoError::from_errno(errno).message);
            return WalkControl::Quit;
          }
          if (!S_ISREG(st.st_mode)) return WalkControl::Continue;  // changed under us
          // Any one of the three execute bits makes the file executable: 0755 does, 0644 does not.
          per_worker[e.worker].items.push_back(
              FileItem{e.rel, {static_cast<std::uint64_t>(st.st_size), manifest::mtime_ns(st)}, (st.st_mode & 0111) != 0});
        } else if (e.type == EntryType::Symlink) {
          int err = 0;
          auto target = read_link_at(e.dir_fd, name, err);
          if (!target) {
            set_error(IoError::from_errno(err).message);
            return WalkControl::Quit;
          }
          std::lock_guard lock(items_mu);
          links.push_back({e.rel, utf8::lossy(*target)});
        }
        return WalkControl::Continue;
      },
      threads);
  if (error) return fail_msg(*error);

  // The items in path order; sorting pointers moves less than sorting the items.
  std::vector<FileItem*> files;
  {
    std::size_t total = 0;
    for (const auto& w : per_worker) total += w.items.size();
    // The map's nodes and the entries' texts, a few hundred bytes a file.
    util::prefer_huge_pages_for_next(total * 400);
    files.reserve(total);
    // These pointers reach into the workers' lists, which must not grow or be freed from here on.
    for (auto& w : per_worker)
      for (auto& f : w.items) files.push_back(&f);
    // Path order is needed by the binary search in is_file_item and by the hinted inserts into the
    // map below.
    tbb::parallel_sort(files.begin(), files.end(), [](const FileItem* a, const FileItem* b) { return a->rel < b->rel; });
  }

  // The graph-key shortcut holds only while no attribute file changed.
  GraphKeySource keys;
  if (in.graph_keys) {
    bool unchanged = true;
    auto is_file_item = [&](std::string_view path) {
      auto it = std::lower_bound(files.begin(), files.end(), path,
                                 [](const FileItem* f, std::string_view p) { return f->rel < p; });
      return it != files.end() && (*it)->rel == path;
    };
    // Every attribute file found must be vouched for by the manifest and have a recorded graph key
    // equal to the base's. A new or edited one fails this, which turns the shortcut off for the
    // whole scan.
    for (const FileItem* f : files) {
      if (!is_attribute_file(f->rel)) continue;
      if (in.manifest == nullptr || in.manifest->entries().empty() || !unchanged_by_metadata(in.manifest, f->rel, f->stat)) {
        unchanged = false;
        break;
      }
      const ManifestEntry& m = *in.manifest->find(f->rel);
      auto key = in.graph_keys(f->rel);
      if (!m.graph_key || !key || *key != *m.graph_key) {
        unchanged = false;
        break;
      }
    }
    if (unchanged && in.tracked != nullptr) {
      // A deleted attribute file does not show up in `files`, so the tracked paths are searched
      // for one that is missing. One left out by the path filter counts as missing too.
      for (const auto& [path, entry] : *in.tracked)
        if (is_attribute_file(path) && !is_file_item(path)) unchanged = false;
    }
    // Otherwise `keys` stays empty, and vouched files without a content hash are read.
    if (unchanged) keys = in.graph_keys;
  }

  // The map's nodes are made here, in path order from its end; the per-file checks then fill
  // them in place on the work-stealing pool.
  ScanMap map;
  std::vector<ScanMap::value_type*> slots;
  slots.reserve(files.size());
  // Inserting in sorted order at the end makes each insert cheap. From here slots[i] and files[i]
  // belong to the same file, and the path is read from the slot, since `rel` has been moved out.
  for (FileItem* f : files) slots.push_back(&*map.emplace_hint(map.end(), std::move(f->rel), ScannedEntry{}));
  for (auto& l : links) map[l.rel] = link_entry(std::move(l.target));

  const std::string root_slash = in.root.native() + "/";
  std::optional<Error> failure;
  // Each job writes only the entries of its own slots and leaves the map's shape alone, so only
  // `failure` needs the lock. The graph-key callback is called from several threads at once and
  // must allow that.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size(), 64), [&](const tbb::blocked_range<std::size_t>& r) {
    std::string full = root_slash;
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const std::string& rel = slots[i]->first;
      const FileItem& f = *files[i];
      const ManifestEntry* m = vouching_entry(in.manifest, rel, f.stat);
      std::optional<std::string> base_key;
      // The base's key is asked for only where it could match: the manifest vouches for the file
      // and recorded a key. Attribute files go without it, so they come back with a content hash
      // or their bytes.
      if (keys && m != nullptr && m->graph_key && !is_attribute_file(rel)) base_key = keys(rel);
      // Cuts the buffer back to the root and slash, so one string serves the whole range.
      full.resize(root_slash.size());
      full += rel;
      auto e = decide(full.c_str(), f.stat, f.executable, m, std::move(base_key));
      if (!e) {
        std::lock_guard lock(error_mu);
        if (!failure) failure = std::move(e.error());
        // Ends this range only; other ranges may still run, but the scan returns the failure once
        // they are done.
        return;
      }
      slots[i]->second = std::move(*e);
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  for (ScanMap::value_type* slot : slots) {
    ScannedEntry& e = slot->second;
    // Null content marks a file that was not read. Those matched by graph key have no content hash
    // and are finished once they get the empty buffer; those with a hash are checked against the
    // store.
    if (e.content) continue;
    e.content = empty_content();
    if (!e.content_hash) continue;
    auto reread = reread_if_unstored(in, e, [&]() -> Result<Bytes> {
      const std::string full = root_slash + slot->first;
      auto b = read_whole(full.c_str(), e.stat->size);
      if (!b) return std::unexpected(std::move(b.error()));
      return Bytes(**b);
    });
    if (!reread) return std::unexpected(std::move(reread.error()));
  }

  // Nested repositories and subrepos.
  std::map<std::string, std::optional<std::string>> declared;
  if (in.subrepos.declarations) declared = in.subrepos.declarations(in.root);
  std::set<std::string> removed;
  for (auto& [path, file] : read_removed_subrepos(in.repo_dir)) {
    // A marker for a path no longer tracked as a subrepo has served its purpose and is deleted if
    // possible. Its path is still left out of this scan.
    if (!tracked_as_subrepo(in.tracked, path)) {
      std::error_code ec;
      stdfs::remove(in.repo_dir / "subrepos-removed" / file, ec);
    }
    removed.insert(path);
  }
  auto pin = [&](const stdfs::path& dir, const std::optional<std::string>& setting) -> Result<Bytes> {
    // A missing callback is an error only once a subrepo actually needs its pin.
    if (!in.subrepos.current_pin) return fail_msg(dir.string() + ": subrepo pins are not available here");
    return in.subrepos.current_pin(dir, setting);
  };
  std::vector<stdfs::path> nested_paths;
  {
    std::lock_guard lock(nested.mutex);
    nested_paths = std::move(nested.paths);
  }
  for (const auto& dir : nested_paths) {
    std::string rel = relative_of(in.root, dir);
    if (!path_in_filter(in.filter_paths, rel) || removed.contains(rel)) continue;
    std::optional<std::string> setting;
    // A nested repository counts as a subrepo if it is declared or already tracked; others are
    // left out. One that is tracked but not declared is pinned with no setting.
    if (auto d = declared.find(rel); d != declared.end()) setting = d->second;
    else if (!tracked_as_subrepo(in.tracked, rel)) continue;
    auto p = pin(dir, setting);
    if (!p) return std::unexpected(std::move(p.error()));
    map[rel] = subrepo_entry(std::move(*p));
  }

  // Tracked paths that the walk did not reach.
  if (in.tracked != nullptr) {
    Fd root_fd(::open(in.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.fd < 0) return std::unexpected(Error::from_errno(errno));
    // Both are in path order: one pass over the map finds what it holds.
    auto held = map.begin();
    for (const auto& [path, tracked] : *in.tracked) {
      while (held != map.end() && held->first < path) ++held;
      // With a and c in the map and b and c tracked, `held` stops at c for b, which is then looked
      // up on disk; c matches and is skipped. Entries added below sort before `held` and do not
      // disturb the pass.
      if (!path_in_filter(in.filter_paths, path) || (held != map.end() && held->first == path)) continue;
      stdfs::path full = in.root / path;
      if (tracked.kind == NodeKind::Subrepo) {
        // No entry is made, so the removed subrepo is absent from the result.
        if (removed.contains(path)) continue;
        struct stat st;
        if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && holds_repository(full)) {
          std::optional<std::string> setting;
          if (auto d = declared.find(path); d != declared.end()) setting = d->second;
          auto p = pin(full, setting);
          if (!p) return std::unexpected(std::move(p.error()));
          map[path] = subrepo_entry(std::move(*p));
        } else if (tracked.content_hash) {
          // The directory is gone or holds no repository, and no marker says it was removed: the
          // subrepo keeps its tracked hash instead of looking deleted.
          ScannedEntry e;
          e.kind = NodeKind::Subrepo;
          e.content = empty_content();
          e.content_hash = tracked.content_hash;
          map[path] = std::move(e);
        }
        continue;
      }
      std::string name;
      // The stat and the reads below go through this one directory handle, so they stay in the
      // same directory even if the path above it changes.
      auto parent = open_parent_beneath(root_fd.fd, path, name);
      if (!parent) continue;  // gone, or reachable only through a link
      struct stat st;
      if (::fstatat(parent->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        auto read_here = [&]() -> Result<Bytes> {
          Fd fd(::openat(parent->fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
          if (fd.fd < 0) return std::unexpected(Error::from_errno(errno));
          return read_fd(fd.fd);
        };
        FileStat fs{static_cast<std::uint64_t>(st.st_size), manifest::mtime_ns(st)};
        ScannedEntry e;
        e.stat = fs;
        e.executable = (st.st_mode & 0111) != 0;
        e.content = empty_content();
        if (unchanged_by_metadata(in.manifest, path, fs)) {
          const ManifestEntry& m = *in.manifest->find(path);
          e.digest = m.digest;
          e.content_hash = m.content_hash;
        }
        // Only a recorded content hash spares the read here; the graph-key shortcut is not used
        // for these paths.
        if (!e.content_hash) {
          auto bytes = read_here();
          if (!bytes) return std::unexpected(std::move(bytes.error()));
          e.content = std::make_shared<const Bytes>(std::move(*bytes));
        }
        // Returns at once for a file just read, which has no hash; it matters for one taken from
        // the manifest.
        auto reread = reread_if_unstored(in, e, read_here);
        if (!reread) return std::unexpected(std::move(reread.error()));
        map[path] = std::move(e);
      } else if (S_ISLNK(st.st_mode)) {
        // A tracked path that is now neither a regular file nor a link, such as a directory, gets
        // no entry.
        int err = 0;
        auto target = read_link_at(parent->fd, name.c_str(), err);
        if (!target) return std::unexpected(Error::from_errno(err));
        map[path] = link_entry(utf8::lossy(*target));
      }
    }
  }
  return map;
}

}  // namespace vek::repo
