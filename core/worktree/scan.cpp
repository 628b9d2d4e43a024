#include "core/worktree/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <mutex>
#include <set>
#include <unordered_set>

#include "core/fs/files.hpp"
#include "core/store/blob_hash.hpp"
#include "core/util/hex.hpp"
#include "core/worktree/attributes.hpp"
#include "core/worktree/beneath.hpp"
#include "core/worktree/path_locks.hpp"
#include "core/worktree/walk.hpp"
#include "core/worktree/working_tree.hpp"
#include "core/timings/timings.hpp"
#include "core/tree/stop.hpp"
#include "core/util/escape.hpp"
#include "core/util/parallel.hpp"
#include "core/util/utf8.hpp"

namespace vek::repo {

namespace {

namespace stdfs = std::filesystem;

// Owned by nothing: the walker threads hand it to most files, and a count of its owners
// would be one cache line all of them write to.
const std::shared_ptr<const Bytes>& empty_content() {
  static const Bytes bytes;
  static const std::shared_ptr<const Bytes> empty(std::shared_ptr<const Bytes>(), &bytes);
  return empty;
}

bool path_less(const ScanMap::value_type* a, const ScanMap::value_type* b) { return a->first < b->first; }

// A read's failure with the file named (the errno kept); any other error as it is.
Error named_error(std::string_view what, std::string_view shown, const Error& e) {
  if (e.kind != Error::Kind::Io || e.io().code == 0) return e;
  return io_error(what, stdfs::path(shown), e.io().code);
}

// A large opaque file known by its hashes alone.
struct Streamed {
  Hash id{};
  Hash digest{};
};

// A file's bytes, or the hashes of a large opaque one.
struct ReadFile {
  std::shared_ptr<const Bytes> content;
  std::optional<Streamed> streamed;
  bool unread = false;  // a large text left for the snapshot to read (`leave_text_unread`)
};

// True when the open file holds a NUL byte among its first kBinaryProbe bytes.
bool probe_finds_nul(fs::FileSystem& fs, int fd) {
  std::uint8_t probe[kBinaryProbe];
  std::size_t len = 0;
  while (len < sizeof probe) {
    const long n = fs.read_handle_at(fd, std::span<std::uint8_t>(probe + len, sizeof probe - len), len);
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
  }
  return std::memchr(probe, 0, len) != nullptr;
}

// Reads a walked file of the size its metadata gave; the walker has checked every directory
// on the way. `path` is relative to `dir_fd` (AT_FDCWD: the current directory); `shown` names
// the file in an error. A file of kStreamAbove bytes or more with a NUL byte near its start,
// which every snapshot stores whole whatever its attributes, is hashed a window at a time:
// its bytes are never all in memory. With `leave_text_unread`, any other file of that size is
// not read at all: its bytes would be held by the scan to the end of the snapshot.
Result<ReadFile> read_content(fs::FileSystem& fs, int dir_fd, const char* path, std::uint64_t size,
                              std::string_view shown, bool leave_text_unread = false) {
  Fd fd(fs.open_read_at(dir_fd, path));
  if (fd.fd < 0) return std::unexpected(io_error("read", stdfs::path(shown), errno));
  ReadFile out;
  if (size >= kStreamAbove) {
    if (probe_finds_nul(fs, fd.fd)) {
      auto hashed = hash_file(fs, fd.fd);
      if (!hashed) return std::unexpected(named_error("read", shown, Error::from_io(std::move(hashed.error()))));
      out.streamed = Streamed{hashed->id, hashed->digest};
      return out;
    }
    if (leave_text_unread) {
      out.unread = true;
      return out;
    }
  }
  auto bytes = read_fd_sized(fs, fd.fd, size);
  if (!bytes) return std::unexpected(named_error("read", shown, bytes.error()));
  out.content = std::make_shared<const Bytes>(std::move(*bytes));
  return out;
}

// Puts what was read into the entry: the bytes, or the hashes of a streamed file.
void take_read(ScannedEntry& e, ReadFile&& read) {
  if (read.streamed) {
    e.content_hash = read.streamed->id;
    e.digest = read.streamed->digest;
    e.streamed = true;
    return;
  }
  e.content = std::move(read.content);
}

// The manifest's entry for a path when it vouches for the file by size and time.
// An entry whose digest is not a digest vouches for nothing: the file is read.
// `m`: the manifest's entry for the path, if any.
const ScanManifest::Row* vouching_entry(const ScanManifest* manifest, const ScanManifest::Row* m, const FileStat& stat,
                                        Hash& digest) {
  if (m != nullptr && m->size() == stat.size && m->mtime_ns() == stat.mtime_ns &&
      stat.mtime_ns + kRacyWindowNs < manifest->written()) {
    if (auto d = m->digest()) {
      digest = *d;
      return m;
    }
  }
  return nullptr;
}

// A walked regular file as its walker thread decided it; its map entry is made from it.
struct WalkedFile {
  std::string_view rel;
  FileStat stat;
  // The entry that vouches for the file: by size and time, or by the bytes read when only
  // its metadata moved.
  const ScanManifest::Row* vouching = nullptr;
  Hash digest{};     // the vouching entry's
  Hash graph_key{};  // the vouching entry's, when `clean`
  std::shared_ptr<const Bytes> content;  // read: no entry vouches, or it has no hash and is not clean
  std::optional<Streamed> streamed;      // instead of `content` for a large opaque file
  bool executable = false;
  bool clean = false;
  bool unread = false;  // new, left for the snapshot to read (ScanInputs::leave_new_unread)
};

ScannedEntry entry_of(const ScanManifest* manifest, WalkedFile& f) {
  ScannedEntry e;
  e.stat = f.stat;
  e.executable = f.executable;
  e.kind = NodeKind::File;
  if (const ScanManifest::Row* m = f.vouching) {
    e.digest = f.digest;
    if (m->has_content_hash()) {
      e.content_hash = manifest->content_hash(*m);
    } else if (f.clean) {
      e.graph_key = f.graph_key;
      e.clean = true;
    }
  }
  if (f.streamed) take_read(e, ReadFile{nullptr, std::move(f.streamed)});
  e.content = f.content ? std::move(f.content) : empty_content();
  e.unread = f.unread;
  return e;
}

struct LinkItem {
  std::string rel;
  std::string target;  // the link's bytes as they are: a target need not be UTF-8
};

ScannedEntry link_entry(std::string target) {
  ScannedEntry e;
  e.kind = NodeKind::Symlink;
  e.content = std::make_shared<const Bytes>(to_bytes(target));
  return e;
}

ScannedEntry subrepo_entry(Bytes pin) {
  ScannedEntry e;
  e.kind = NodeKind::Subrepo;
  e.content = std::make_shared<const Bytes>(std::move(pin));
  return e;
}

bool holds_repository(fs::FileSystem& fs, const stdfs::path& dir) {
  return fs.stat(dir / ".vek").has_value() || fs.stat(dir / ".git").has_value();
}

bool tracked_as_subrepo(const TrackedMap* tracked, std::string_view path) {
  if (tracked == nullptr) return false;
  auto it = tracked->entry_at(path);
  return it && it->kind == NodeKind::Subrepo;
}

std::string relative_of(const stdfs::path& root, const stdfs::path& p) {
  stdfs::path r = p.lexically_relative(root);
  if (r.empty() || *r.begin() == "..") r = p;
  std::string out;
  for (const auto& part : r) {
    if (part.native() == "/") continue;
    if (!out.empty()) out += '/';
    out += utf8::lossy(part.native());
  }
  return out;
}

// The entry of a content hash recorded but no longer held by the store: read after all (a
// large opaque file is hashed again and stored from the file).
Result<void> reread_if_unstored(const ScanInputs& in, ScannedEntry& e, const std::function<Result<ReadFile>()>& read) {
  if (!e.content_hash || !e.content->empty() || e.streamed) return {};
  if (in.store_contains && in.store_contains(*e.content_hash)) return {};
  auto got = read();
  if (!got) return std::unexpected(std::move(got.error()));
  e.content_hash.reset();
  take_read(e, std::move(*got));
  return {};
}

}  // namespace

}  // namespace vek::repo

namespace vek {

std::optional<Hash> lower_hex_hash(std::string_view text) {
  Hash h;
  if (!hex::decode_lower_into(text, h.bytes)) return std::nullopt;
  return h;
}

TrackedMap::TrackedMap(std::initializer_list<value_type> items) {
  for (const auto& item : items) push_back(item.first, item.second);
}

TrackedMap TrackedMap::of_entries(std::shared_ptr<const TreeEntries> entries, Describe describe) {
  TrackedMap out;
  out.entries_ = std::move(entries);
  out.describe_ = std::move(describe);
  return out;
}

void TrackedMap::push_back(std::string path, TrackedEntry entry) {
  if (entries_) tree::stop_program("a tracked-paths view is not added to");
  auto at = rows_.end();
  if (!rows_.empty() && !(rows_.back().first < path)) {
    at = std::lower_bound(rows_.begin(), rows_.end(), path,
                          [](const value_type& row, const std::string& p) { return row.first < p; });
    if (at->first == path) return;  // held already: the first one counts
  }
  rows_.emplace(at, std::move(path), std::move(entry));
}

TrackedMap::const_iterator TrackedMap::begin() const {
  if (entries_) tree::stop_program("a tracked-paths view has no rows of its own");
  return rows_.begin();
}

TrackedMap::const_iterator TrackedMap::end() const {
  if (entries_) tree::stop_program("a tracked-paths view has no rows of its own");
  return rows_.end();
}

TrackedMap::const_iterator TrackedMap::find(std::string_view path) const {
  auto it = std::lower_bound(begin(), end(), path,
                             [](const value_type& row, std::string_view p) { return row.first < p; });
  return it != end() && it->first == path ? it : end();
}

std::optional<TrackedEntry> TrackedMap::entry_at(std::string_view path) const {
  if (entries_) {
    auto it = entries_->find(std::string(path));
    if (it == entries_->end()) return std::nullopt;
    return describe_(it->second);
  }
  auto it = find(path);
  if (it == end()) return std::nullopt;
  return it->second;
}

TrackedEntry TrackedMap::Visit::entry() const { return row_ != nullptr ? *row_ : (*describe_)(*tree_); }

void TrackedMap::for_each(const std::function<void(const Visit&)>& visit) const {
  for_each_between({}, std::nullopt, visit);
}

void TrackedMap::for_each_between(std::string_view from, std::optional<std::string_view> to,
                                  const std::function<void(const Visit&)>& visit) const {
  Visit v;
  if (entries_) {
    v.describe_ = &describe_;
    for (auto it = entries_->lower_bound(std::string(from)); it != entries_->end(); ++it) {
      if (to && std::string_view(it->first) >= *to) return;
      v.path = it->first;
      v.kind = it->second.kind;
      v.tree_ = &it->second;
      visit(v);
    }
    return;
  }
  auto it = std::lower_bound(rows_.begin(), rows_.end(), from,
                             [](const value_type& r, std::string_view p) { return std::string_view(r.first) < p; });
  for (; it != rows_.end(); ++it) {
    if (to && std::string_view(it->first) >= *to) return;
    v.path = it->first;
    v.kind = it->second.kind;
    v.row_ = &it->second;
    visit(v);
  }
}

}  // namespace vek

namespace vek::repo {

bool unchanged_by_metadata(const ScanManifest* manifest, std::string_view rel, const FileStat& stat) {
  return manifest != nullptr && manifest->vouches_for(rel, stat);
}

std::vector<std::pair<std::string, std::string>> read_removed_subrepos(fs::FileSystem& fs, const stdfs::path& repo_dir) {
  std::vector<std::pair<std::string, std::string>> out;  // (path, file name)
  auto listed = fs.list_dir(repo_dir / "subrepos-removed");
  if (!listed) return out;
  for (auto& ent : *listed) out.emplace_back(unescape_path_marker(utf8::lossy(ent.name)), std::move(ent.name));
  return out;
}

namespace {

// Walk entries per cursor of the pass that compares the graph keys.
constexpr std::size_t kKeyBlock = 4096;
// Tracked paths per part of the pass that finds those the walk did not reach.
constexpr std::size_t kTrackedPart = 8192;

// The walk took a file as clean on its recorded graph key alone; here, in path order, that
// key is compared with the base's, and a file whose key the base does not have is read after
// all, as the walk would have read it. Tells whether an attribute file changed: one the
// manifest does not vouch for by its metadata and graph key. Run on the walk's files alone.
Result<bool> confirm_graph_keys(const ScanInputs& in, ScanMap& map,
                                const std::unordered_set<const ScanMap::value_type*>& retimed) {
  const GraphKeyPass& pass = in.graph_key_pass;
  const bool recorded = in.manifest != nullptr && !in.manifest->empty();
  std::atomic<bool> attributes_changed{false};
  std::mutex mu;
  std::vector<ScanMap::value_type*> stale;
  util::parallel_for_blocks(0, map.size(), kKeyBlock, [&](std::size_t begin, std::size_t end) {
    const GraphKeyCursor ask = pass();
    std::vector<ScanMap::value_type*> mine;
    for (std::size_t i = begin; i < end; ++i) {
      ScanMap::value_type& item = map.begin()[i];
      const ScannedEntry& e = item.second;
      if (e.kind != NodeKind::File || !e.stat) continue;
      if (e.clean) {
        if (!e.graph_key || !ask(item.first, *e.graph_key)) mine.push_back(&item);
      } else if (is_attribute_file(item.first)) {
        const ScanManifest::Row* m =
            recorded && unchanged_by_metadata(in.manifest, item.first, *e.stat) ? in.manifest->find(item.first) : nullptr;
        const auto key = m != nullptr ? m->graph_key() : std::nullopt;
        if (!key || !ask(item.first, *key)) attributes_changed = true;
      }
    }
    if (mine.empty()) return;
    std::lock_guard lock(mu);
    stale.insert(stale.end(), mine.begin(), mine.end());
  });

  const std::string root_slash = in.root.native() + "/";
  std::vector<std::optional<Error>> failed(stale.size());
  util::parallel_for(std::size_t{0}, stale.size(), [&](std::size_t i) {
    const std::string_view rel = stale[i]->first;
    ScannedEntry& e = stale[i]->second;
    e.clean = false;
    e.graph_key.reset();
    if (retimed.contains(stale[i])) e.digest.reset();
    const std::string full = root_slash + std::string(rel);
    auto read = read_content(*in.fs, AT_FDCWD, full.c_str(), e.stat->size, rel);
    if (!read) {
      failed[i] = std::move(read.error());
      return;
    }
    take_read(e, std::move(*read));
  });
  // The first in path order, whichever thread met it.
  std::optional<std::pair<std::string_view, Error>> first;
  for (std::size_t i = 0; i < stale.size(); ++i)
    if (failed[i] && (!first || stale[i]->first < first->first)) first.emplace(stale[i]->first, std::move(*failed[i]));
  if (first) return std::unexpected(std::move(first->second));
  return attributes_changed.load();
}

}  // namespace

Result<WalkedCopy> walk_working_copy(const ScanInputs& in, bool keys) {
  NestedRepositories nested;
  std::mutex items_mu, error_mu;
  const unsigned threads = in.walk_threads != 0 ? in.walk_threads : default_walk_threads();
  // Each walker thread decides on its files as it finds them, into a map of its own: no lock
  // per file, and no second pass over the files to decide. The maps' entries then stay where
  // they lie, and the result takes them whole: a large tree's files are never held twice.
  struct alignas(64) WorkerFiles {
    ScanMap files;  // in the order found until the walk is done
    std::vector<ScanMap::value_type*> known_by_hash;  // files not read: known by a recorded hash
    // Judged clean after their time moved, by their bytes: should the key not hold, they
    // are not vouched for by the manifest's digest either.
    std::vector<ScanMap::value_type*> retimed;
    std::vector<std::string> dirs;
    // The files by their place in the manifest's path order, and those it does not record.
    std::vector<std::pair<std::uint32_t, ScanMap::value_type*>> recorded;
    std::vector<ScanMap::value_type*> unrecorded;
  };
  std::vector<WorkerFiles> per_worker(threads);
  std::vector<LinkItem> links;
  std::optional<std::string> error;
  std::optional<Error> failure;
  std::vector<std::string> not_utf8;  // names that cannot be recorded: all of them are told
  auto set_error = [&](std::string text) {
    std::lock_guard lock(error_mu);
    if (!error) error = std::move(text);
  };

  // Files are decided as if the graph-key shortcut holds: the walk takes a file whose
  // recorded key the base may still have as clean, and the keys are compared in one pass in
  // path order once it is done (finish_scan). It holds only while no attribute file changed,
  // which that pass tells: if one did, the files judged clean are read after all.

  fs::FileSystem& fs = *in.fs;
  const WalkSettings settings = nested_aware_settings(in.root, nested, fs);
  // With a manifest, most files cost one metadata call: the threads grow from what it lists
  // (on a tree of a few thousand files, starting eight cost more than the walk), and from the
  // files within its racy window, which are read and hashed. Without one, every file is read,
  // and the walk takes every thread from the start.
  const bool by_manifest = in.walk_threads == 0 && in.manifest != nullptr && !in.manifest->empty();
  // (Not counted where the listing alone already pays for every thread: a large tree's rows
  // are many to go over.)
  const std::uint64_t racy_bytes =
      by_manifest && walk_threads_for(in.manifest->size()) < default_walk_threads() ? in.manifest->racy_bytes() : 0;
  auto walk = [&](const WalkSettings& s, const WalkVisitor& v) {
    if (by_manifest) walk_parallel_growing(s, v, in.manifest->size(), racy_bytes);
    else walk_parallel(s, v, threads);
  };
  walk(
      settings,
      [&](const WalkEvent& ev) {
        if (!ev) {
          if (const std::string& raw = ev.error().not_utf8; !raw.empty()) {
            // Outside the sparse filter it would not be recorded anyway.
            if (!path_in_filter(in.filter_paths, raw)) return WalkControl::Continue;
            std::lock_guard lock(error_mu);
            not_utf8.push_back(raw);
            return WalkControl::Continue;
          }
          set_error(ev.error().text);
          return WalkControl::Quit;
        }
        const WalkEntry& e = *ev;
        if (e.is_root) return WalkControl::Continue;
        if (e.type == EntryType::Dir) {
          per_worker[e.worker].dirs.emplace_back(e.rel);
          return WalkControl::Continue;
        }
        if (!path_in_filter(in.filter_paths, e.rel)) return WalkControl::Continue;
        const char* name = e.name.data();  // NUL-terminated by the walker
        if (e.type == EntryType::File) {
          std::uint32_t place = 0;  // in the manifest's path order
          const ScanManifest::Row* recorded = in.manifest != nullptr ? in.manifest->find(e.rel, place) : nullptr;
          FileStat stat;
          bool executable = false;
          const bool attribute = is_attribute_file(e.rel);
          // A racy file the quick status's walk read just now and found to be its row's bytes,
          // where reading it again here would take it as clean on its recorded graph key.
          const auto read_key = recorded != nullptr && keys && !attribute && in.manifest->found_by_content(place) &&
                                        !recorded->has_content_hash()
                                    ? recorded->graph_key()
                                    : std::nullopt;
          const auto read_digest = read_key ? recorded->digest() : std::nullopt;
          if (recorded != nullptr && (in.manifest->found_as_recorded(place) || read_digest)) {
            // The quick status's walk just found this regular file as its row records it.
            stat = FileStat{recorded->size(), recorded->mtime_ns()};
            executable = recorded->executable();
          } else {
            struct stat st;
            if (!fs.stat_at(e.dir_fd, name, st)) {
              set_error(io_error("read metadata of", stdfs::path(e.rel), errno).io().message);
              return WalkControl::Quit;
            }
            if (!S_ISREG(st.st_mode)) return WalkControl::Continue;  // changed under us
            stat = FileStat{static_cast<std::uint64_t>(st.st_size), manifest::mtime_ns(st)};
            executable = (st.st_mode & 0111) != 0;
          }
          WorkerFiles& mine = per_worker[e.worker];
          WalkedFile f{e.rel, stat};
          bool retimed = false;  // judged clean by its bytes, its time having moved
          f.executable = executable;
          f.vouching = vouching_entry(in.manifest, recorded, stat, f.digest);
          const ScanManifest::Row* m = f.vouching;
          if (m != nullptr && !m->has_content_hash() && keys && !attribute)
            if (auto key = m->graph_key()) {
              f.graph_key = *key;
              f.clean = true;
            }
          // A file the manifest has never recorded is left for the snapshot to read, so that a
          // whole tree's texts are not held at once.
          const bool leave_unread = m == nullptr && in.leave_new_unread && !attribute && recorded == nullptr;
          if (leave_unread && stat.size < kStreamAbove) {
            f.unread = true;
          } else if (m == nullptr && read_digest) {
            // Taken as reading it again and finding those bytes takes it, below.
            f.vouching = recorded;
            f.digest = *read_digest;
            f.graph_key = *read_key;
            f.clean = true;
            retimed = true;
          } else if (m == nullptr || (!m->has_content_hash() && !f.clean)) {
            // A large file is looked at first: one to stream is hashed here, a large text left
            // unread like the smaller ones.
            auto read = read_content(fs, e.dir_fd, name, stat.size, e.rel, leave_unread);
            if (!read) {
              std::lock_guard lock(error_mu);
              if (!failure) failure = std::move(read.error());
              return WalkControl::Continue;
            }
            f.unread = read->unread;
            f.content = std::move(read->content);
            f.streamed = std::move(read->streamed);
            // Touched, or written back with the same bytes: when the manifest's graph key is
            // still the base's, the text is the base's, and no graph needs building to know it.
            if (m == nullptr && keys && !attribute && f.content) {
              const auto key = recorded != nullptr ? recorded->graph_key() : std::nullopt;
              if (recorded != nullptr && !recorded->has_content_hash() && key &&
                  recorded->size() == f.content->size()) {
                // The recorded digest is these bytes' only when it spells their hash exactly.
                const Hash digest = hash::blake3(*f.content);
                if (recorded->digest() == digest) {
                  f.vouching = recorded;
                  f.digest = digest;
                  f.graph_key = *key;
                  f.clean = true;
                  f.content.reset();
                  retimed = true;
                }
              }
            }
          }
          const bool hashed = !f.content && !f.streamed && f.vouching != nullptr && f.vouching->has_content_hash();
          ScanMap::value_type& at = mine.files.add_unordered(f.rel, entry_of(in.manifest, f));
          if (hashed) mine.known_by_hash.push_back(&at);
          if (retimed) mine.retimed.push_back(&at);
          if (recorded != nullptr) mine.recorded.emplace_back(place, &at);
          else mine.unrecorded.push_back(&at);
        } else if (e.type == EntryType::Symlink) {
          int err = 0;
          auto target = fs.read_link_at(e.dir_fd, name, err);
          if (!target) {
            set_error(io_error("read link", stdfs::path(e.rel), err).io().message);
            return WalkControl::Quit;
          }
          std::lock_guard lock(items_mu);
          links.push_back({e.rel, std::move(*target)});
        }
        return WalkControl::Continue;
      });
  if (error) return fail_msg(*error);
  if (failure) return std::unexpected(std::move(*failure));
  if (!not_utf8.empty()) {
    std::sort(not_utf8.begin(), not_utf8.end());
    const bool one = not_utf8.size() == 1;
    std::string text = one ? "file name is not valid UTF-8: " : "file names are not valid UTF-8: ";
    for (std::size_t i = 0; i < not_utf8.size(); ++i) text += (i == 0 ? "" : ", ") + util::escape_path(not_utf8[i]);
    return fail_msg(std::move(text) + (one ? " (rename it, or ignore it)" : " (rename them, or ignore them)"));
  }

  WalkedCopy out;
  out.keys = keys;
  for (auto& w : per_worker) {
    out.known_by_hash.insert(out.known_by_hash.end(), w.known_by_hash.begin(), w.known_by_hash.end());
    out.retimed.insert(w.retimed.begin(), w.retimed.end());
    for (auto& d : w.dirs) out.dirs.push_back(std::move(d));
    std::vector<std::string>().swap(w.dirs);
  }
  std::sort(out.dirs.begin(), out.dirs.end());
  // Each walker met each path once, and no two walkers the same one. A path the manifest
  // records has its place in path order from it: those files are put in order by their places,
  // no two paths compared, and only the others are sorted and merged in.
  std::vector<ScanMap::value_type*> order;
  {
    std::vector<ScanMap::value_type*> by_place(in.manifest != nullptr ? in.manifest->size() : 0, nullptr);
    std::vector<std::vector<ScanMap::value_type*>*> lists;
    std::size_t unrecorded = 0;
    for (auto& w : per_worker) {
      for (const auto& [place, item] : w.recorded) by_place[place] = item;
      std::vector<std::pair<std::uint32_t, ScanMap::value_type*>>().swap(w.recorded);
      if (w.unrecorded.empty()) continue;
      lists.push_back(&w.unrecorded);
      unrecorded += w.unrecorded.size();
    }
    std::erase(by_place, nullptr);
    // The lists are sorted on the pool only when they are long: a small tree walked on the
    // calling thread leaves one list of a few hundred paths, and starting a worker per processor
    // to sort it cost more than the sort.
    auto sort = [](std::vector<ScanMap::value_type*>& l) { std::sort(l.begin(), l.end(), path_less); };
    if (lists.size() < 2 || unrecorded < util::kParallelSortPiece) {
      for (auto* l : lists) sort(*l);
    } else {
      util::parallel_for(std::size_t{0}, lists.size(), [&](std::size_t i) { sort(*lists[i]); });
    }
    order = std::move(by_place);
    for (auto* l : lists) {
      std::vector<ScanMap::value_type*> merged;
      merged.reserve(order.size() + l->size());
      std::merge(order.begin(), order.end(), l->begin(), l->end(), std::back_inserter(merged), path_less);
      order = std::move(merged);
      std::vector<ScanMap::value_type*>().swap(*l);
    }
  }
  std::vector<ScanMap> parts;
  parts.reserve(per_worker.size());
  for (auto& w : per_worker) parts.push_back(std::move(w.files));
  std::vector<WorkerFiles>().swap(per_worker);
  out.map = ScanMap::of_parts(parts, std::move(order));
  out.links.reserve(links.size());
  for (auto& l : links) out.links.emplace_back(std::move(l.rel), std::move(l.target));
  {
    std::lock_guard lock(nested.mutex);
    out.nested = std::move(nested.paths);
  }
  return out;
}

Result<ScanMap> finish_scan(const ScanInputs& in, WalkedCopy walked) {
  fs::FileSystem& fs = *in.fs;
  const bool keys = walked.keys;
  if (keys && !in.graph_key_pass)
    tree::stop_program("a scan walked for graph keys is finished without them");
  ScanMap map = std::move(walked.map);
  bool attributes_changed = false;
  if (keys) {
    auto phase = timings::start("scan: compare graph keys");
    auto checked = confirm_graph_keys(in, map, walked.retimed);
    if (!checked) return std::unexpected(std::move(checked.error()));
    attributes_changed = *checked;
  }
  {
    ScanMap linked;
    for (auto& [rel, target] : walked.links) linked.add_unordered(rel, link_entry(std::move(target)));
    linked.put_in_order();
    map.merge(std::move(linked));
  }

  const std::string root_slash = in.root.native() + "/";
  for (ScanMap::value_type* item : walked.known_by_hash) {
    const std::string_view rel = item->first;
    ScannedEntry& e = item->second;
    auto reread = reread_if_unstored(in, e, [&]() -> Result<ReadFile> {
      const std::string full = root_slash + std::string(rel);
      return read_content(fs, AT_FDCWD, full.c_str(), e.stat->size, rel);
    });
    if (!reread) return std::unexpected(std::move(reread.error()));
  }

  // Nested repositories and subrepos.
  std::map<std::string, std::optional<std::string>> declared;
  if (in.subrepos.declarations) declared = in.subrepos.declarations(in.root);
  std::set<std::string> removed;
  for (auto& [path, file] : read_removed_subrepos(fs, in.repo_dir)) {
    if (!tracked_as_subrepo(in.tracked, path)) fs.remove_quietly(in.repo_dir / "subrepos-removed" / file);
    removed.insert(path);
  }
  auto pin = [&](const stdfs::path& dir, const std::optional<std::string>& setting) -> Result<Bytes> {
    if (!in.subrepos.current_pin) return fail_msg(dir.string() + ": subrepo pins are not available here");
    return in.subrepos.current_pin(dir, setting);
  };
  for (const auto& dir : walked.nested) {
    std::string rel = relative_of(in.root, dir);
    if (!path_in_filter(in.filter_paths, rel) || removed.contains(rel)) continue;
    std::optional<std::string> setting;
    if (auto d = declared.find(rel); d != declared.end()) setting = d->second;
    else if (!tracked_as_subrepo(in.tracked, rel)) continue;
    auto p = pin(dir, setting);
    if (!p) return std::unexpected(std::move(p.error()));
    map[rel] = subrepo_entry(std::move(*p));
  }

  // Tracked paths that the walk did not reach.
  if (in.tracked != nullptr) {
    auto phase = timings::start("scan: tracked paths not walked");
    Fd root_fd(fs.open_dir_handle(in.root));
    if (root_fd.fd < 0) return std::unexpected(Error::from_errno(errno));
    // Both are in path order: one pass over the map finds what it holds. On a large tree the
    // pass goes in parts on the pool (one after another it was some 10 ms on 78,000 paths);
    // only the paths the walk neither found nor entered need a look of their own, and those
    // are taken afterwards, in path order, as a single pass would take them. What is found is
    // added once the pass is done, in the same order.
    ScanMap found;
    std::vector<std::string> bounds;  // the first path of each part after the first
    if (in.tracked->size() >= 2 * kTrackedPart && map.size() >= 2) {
      const std::size_t wanted = std::min<std::size_t>(16, in.tracked->size() / kTrackedPart);
      for (std::size_t i = 1; i < wanted; ++i) {
        const std::string_view at = map.begin()[static_cast<std::ptrdiff_t>(i * map.size() / wanted)].first;
        if (bounds.empty() || std::string_view(bounds.back()) < at) bounds.emplace_back(at);
      }
    }
    const std::size_t parts = bounds.size() + 1;
    std::vector<std::vector<TrackedMap::Visit>> looks(parts);
    std::vector<char> attributes_in(parts, 0);
    util::parallel_for(std::size_t{0}, parts, [&](std::size_t part) {
      const std::string_view from = part == 0 ? std::string_view{} : std::string_view(bounds[part - 1]);
      const std::optional<std::string_view> to =
          part + 1 < parts ? std::optional<std::string_view>(bounds[part]) : std::nullopt;
      auto held = std::lower_bound(map.begin(), map.end(), from,
                                   [](const ScanMap::value_type& item, std::string_view p) { return item.first < p; });
      auto walked_dir = std::lower_bound(walked.dirs.cbegin(), walked.dirs.cend(), from,
                                         [](const std::string& d, std::string_view p) { return std::string_view(d) < p; });
      in.tracked->for_each_between(from, to, [&](const TrackedMap::Visit& visit) {
        const std::string_view path = visit.path;
        while (held != map.end() && held->first < path) ++held;
        const bool is_held = held != map.end() && held->first == path;
        // A tracked attribute file that is no longer a regular file changes the rules too.
        if (keys && is_attribute_file(path) &&
            !(is_held && held->second.kind == NodeKind::File && held->second.stat))
          attributes_in[part] = 1;
        if (!path_in_filter(in.filter_paths, path) || is_held) return;
        // A directory the walk entered is one still: nothing to look at (on a large tree,
        // thousands of paths opened a component at a time for nothing).
        if (visit.kind == NodeKind::Dir) {
          while (walked_dir != walked.dirs.cend() && std::string_view(*walked_dir) < path) ++walked_dir;
          if (walked_dir != walked.dirs.cend() && *walked_dir == path) return;
        }
        looks[part].push_back(visit);
      });
    });
    for (const char a : attributes_in) attributes_changed = attributes_changed || a != 0;
    auto step = [&](const TrackedMap::Visit& visit) -> Result<void> {
      const std::string_view path = visit.path;
      std::string p(path);
      stdfs::path full = in.root / p;
      if (visit.kind == NodeKind::Subrepo) {
        if (removed.contains(p)) return {};
        if (fs.is_directory(full) && holds_repository(fs, full)) {
          std::optional<std::string> setting;
          if (auto d = declared.find(p); d != declared.end()) setting = d->second;
          auto pinned = pin(full, setting);
          if (!pinned) return std::unexpected(std::move(pinned.error()));
          found.add_unordered(p, subrepo_entry(std::move(*pinned)));
        } else if (auto content_hash = visit.entry().content_hash) {
          ScannedEntry e;
          e.kind = NodeKind::Subrepo;
          e.content = empty_content();
          e.content_hash = content_hash;
          found.add_unordered(p, std::move(e));
        }
        return {};
      }
      std::string name;
      auto parent = open_parent_beneath(fs, root_fd.fd, p, name);
      if (!parent) return {};  // gone, or reachable only through a link
      struct stat st;
      if (!fs.stat_at(parent->fd, name.c_str(), st)) return {};
      if (S_ISREG(st.st_mode)) {
        const FileStat file_stat{static_cast<std::uint64_t>(st.st_size), manifest::mtime_ns(st)};
        const std::uint64_t st_size = file_stat.size;
        auto read_here = [&]() -> Result<ReadFile> { return read_content(fs, parent->fd, name.c_str(), st_size, p); };
        ScannedEntry e;
        e.stat = file_stat;
        e.executable = (st.st_mode & 0111) != 0;
        e.content = empty_content();
        if (unchanged_by_metadata(in.manifest, p, file_stat)) {
          const ScanManifest::Row& m = *in.manifest->find(p);
          if (auto d = m.digest()) {
            e.digest = d;
            e.content_hash = in.manifest->content_hash(m);
          }
        }
        if (!e.content_hash) {
          auto read = read_here();
          if (!read) return std::unexpected(std::move(read.error()));
          take_read(e, std::move(*read));
        }
        auto reread = reread_if_unstored(in, e, read_here);
        if (!reread) return std::unexpected(std::move(reread.error()));
        found.add_unordered(p, std::move(e));
      } else if (S_ISLNK(st.st_mode)) {
        int err = 0;
        auto target = fs.read_link_at(parent->fd, name.c_str(), err);
        if (!target) return std::unexpected(io_error("read link", stdfs::path(p), err));
        found.add_unordered(p, link_entry(std::move(*target)));
      }
      return {};
    };
    std::optional<Error> failed;
    for (const auto& part : looks)
      for (const TrackedMap::Visit& visit : part) {
        if (failed) break;
        if (auto done = step(visit); !done) failed = std::move(done.error());
      }
    if (failed) return std::unexpected(std::move(*failed));
    found.put_in_order();
    map.merge(std::move(found));
  }

  if (keys && attributes_changed) {
    for (auto& [rel, e] : map) {
      if (!e.clean) continue;
      e.clean = false;
      e.graph_key.reset();
      const std::string full = root_slash + std::string(rel);
      auto read = read_content(fs, AT_FDCWD, full.c_str(), e.stat->size, rel);
      if (!read) return std::unexpected(std::move(read.error()));
      take_read(e, std::move(*read));
    }
  }
  return map;
}

Result<ScanMap> scan_working_copy(const ScanInputs& in) {
  auto walked = walk_working_copy(in, static_cast<bool>(in.graph_key_pass));
  if (!walked) return std::unexpected(std::move(walked.error()));
  return finish_scan(in, std::move(*walked));
}

}  // namespace vek::repo
