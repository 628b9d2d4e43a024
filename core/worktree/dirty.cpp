#include "core/worktree/dirty.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/hash/hash.hpp"
#include "core/worktree/beneath.hpp"
#include "core/worktree/working_tree.hpp"
#include "core/util/utf8.hpp"

namespace vek::dirty {

namespace {

Result<repo::FileDigest> digest_at(fs::FileSystem& fs, int dir_fd, const char* name) {
  repo::Fd fd(fs.open_read_at(dir_fd, name));
  if (fd.fd < 0) return std::unexpected(Error::from_errno(errno));
  return repo::digest_fd(fs, fd.fd);
}

Result<std::string> link_at(fs::FileSystem& fs, int dir_fd, const char* name) {
  int err = 0;
  auto target = fs.read_link_at(dir_fd, name, err);
  if (!target) return std::unexpected(Error::from_errno(err));
  return std::move(*target);
}

bool is_executable(const struct ::stat& st) { return (st.st_mode & 0111) != 0; }

}  // namespace

bool content_digest_matches(const Result<repo::FileDigest>& taken, std::string_view digest) {
  return taken && taken->digest.is_hex(digest);
}

bool link_digest_matches(const Result<std::string>& target, std::string_view digest) {
  return target && hash::blake3(as_bytes(*target)).to_hex() == digest;
}

namespace {

// `m`: a manifest's entry or an index's brief of one, here and below.
bool is_racy(const auto& m, u128 written) { return !(m.mtime_ns + kRacyWindowNs < written); }

// Whether the open file, expected to hold `size` bytes, holds exactly content whose hex
// BLAKE3 is `digest`. A small file is read into a buffer on the stack: no allocation.
bool fd_content_matches(fs::FileSystem& fs, int fd, std::uint64_t size, std::string_view digest) {
  constexpr std::size_t kOnStack = 16384;
  if (size >= kOnStack) {
    auto taken = repo::digest_fd(fs, fd);
    return content_digest_matches(taken, digest) && taken->length == size;
  }
  std::uint8_t buf[kOnStack];
  // Room for one byte more: a file that grew since its size was read is told by its length,
  // and a read that comes back short of its room has met the end of the file.
  const std::size_t room = static_cast<std::size_t>(size) + 1;
  std::size_t len = 0;
  while (len < room) {
    const long n = fs.read_handle(fd, std::span<std::uint8_t>(buf + len, room - len));
    if (n < 0) return false;
    if (n == 0) break;
    const bool short_read = static_cast<std::size_t>(n) < room - len;
    len += static_cast<std::size_t>(n);
    if (short_read) break;
  }
  return len == size && hash::blake3(ByteView(buf, len)).is_hex(digest);
}

// A walked file against its entry by its content: one open, one metadata call and, for all
// but large files, one read.
// `mtime_ns` gets the file's time.
bool file_matches_entry(fs::FileSystem& fs, int dir_fd, const char* name, const auto& m, u128& mtime_ns) {
  repo::Fd fd(fs.open_read_at(dir_fd, name));
  if (fd.fd < 0) return false;
  struct ::stat st;
  if (!fs.stat_handle(fd.fd, st) || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != m.size || is_executable(st) != m.executable) return false;
  mtime_ns = manifest::mtime_ns(st);
  return fd_content_matches(fs, fd.fd, m.size, m.digest);
}

// The entry of a path in a manifest's rows, or none.
const ManifestEntry* find_entry(const ManifestEntries& entries, std::string_view path) {
  auto it = entries.find(path);
  return it == entries.end() ? nullptr : &it->second;
}

// The same from an index, which holds what the check compares: its text is not read.
std::optional<ManifestIndex::Brief> find_entry(const ManifestIndex& index, std::string_view path,
                                               ManifestIndex::LineId& line) {
  return index.brief(path, line);
}
const ManifestEntry* find_entry(const ManifestEntries& entries, std::string_view path, ManifestIndex::LineId&) {
  return find_entry(entries, path);
}

// The visitor of both walks; `racy_before` set: entries whose time lies within the racy
// window of that written time are compared by content whatever their time says. `Entries`:
// a manifest's rows or its index.
template <class Entries>
repo::WalkControl check_entry(fs::FileSystem& fs, std::atomic<bool>& stop, std::span<const std::string> filter,
                              const Entries& entries, std::atomic<std::size_t>& seen,
                              const repo::WalkEvent& event, const u128* racy_before, Retimed* retimed,
                              FoundAsRecorded* found_as_recorded = nullptr) {
  using repo::WalkControl;
  if (stop.load(std::memory_order_relaxed)) return WalkControl::Quit;
  auto dirty = [&] {
    stop.store(true, std::memory_order_relaxed);
    return WalkControl::Quit;
  };
  // A name that cannot be recorded is not clean: the full scan says why.
  if (!event) {
    const std::string& raw = event.error().not_utf8;
    return raw.empty() || !repo::path_in_filter(filter, raw) ? WalkControl::Continue : dirty();
  }
  const repo::WalkEntry& e = *event;
  if (e.is_root || e.type == repo::EntryType::Dir) return WalkControl::Continue;
  if (!repo::path_in_filter(filter, e.rel)) return WalkControl::Continue;
  ManifestIndex::LineId line = 0;
  const auto found = find_entry(entries, e.rel, line);
  if (!found) return dirty();
  seen.fetch_add(1, std::memory_order_relaxed);
  const auto& m = *found;
  const char* name = e.name.data();  // NUL-terminated by the walker
  if (racy_before != nullptr && e.type != repo::EntryType::Symlink && is_racy(m, *racy_before)) {
    u128 now_ns = m.mtime_ns;
    if (!file_matches_entry(fs, e.dir_fd, name, m, now_ns)) return dirty();
    if (retimed != nullptr && now_ns != m.mtime_ns) retimed->add(e.rel, now_ns);
    // Read just now and found as its row records it, time included: the scan that follows
    // need not read it again.
    if (found_as_recorded != nullptr && now_ns == m.mtime_ns && e.type == repo::EntryType::File)
      found_as_recorded->read_per_worker[e.worker].push_back(line);
    return WalkControl::Continue;
  }
  struct ::stat st;
  if (!fs.stat_at(e.dir_fd, name, st)) return dirty();
  if (e.type == repo::EntryType::Symlink)
    return link_digest_matches(link_at(fs, e.dir_fd, name), m.digest) ? WalkControl::Continue : dirty();
  if (static_cast<std::uint64_t>(st.st_size) != m.size || is_executable(st) != m.executable) return dirty();
  if (manifest::mtime_ns(st) == m.mtime_ns) {
    // Only a regular file the walk named a file, its entry outside the racy window (the branch
    // above takes the racy ones): the scan would ask no more of it.
    if (found_as_recorded != nullptr && racy_before != nullptr && e.type == repo::EntryType::File &&
        S_ISREG(st.st_mode))
      found_as_recorded->per_worker[e.worker].push_back(line);
    return WalkControl::Continue;
  }
  if (!content_digest_matches(digest_at(fs, e.dir_fd, name), m.digest)) return dirty();
  if (retimed != nullptr) retimed->add(e.rel, manifest::mtime_ns(st));
  return WalkControl::Continue;
}

}  // namespace

std::vector<ManifestIndex::LineId> FoundAsRecorded::join(std::vector<std::vector<ManifestIndex::LineId>>& lists) {
  std::size_t total = 0;
  for (const auto& w : lists) total += w.size();
  std::vector<ManifestIndex::LineId> out;
  out.reserve(total);
  for (auto& w : lists) {
    out.insert(out.end(), w.begin(), w.end());
    std::vector<ManifestIndex::LineId>().swap(w);
  }
  return out;
}

void Retimed::add(std::string_view path, u128 mtime_ns) {
  std::lock_guard lock(mu);
  files.emplace_back(std::string(path), mtime_ns);
}

unsigned check_threads(std::size_t files, std::size_t racy, std::uint64_t racy_bytes) {
  constexpr std::size_t kReadCost = 3;  // calls to check a file by content, beyond its metadata
  return repo::walk_threads_for(files + kReadCost * racy, racy_bytes);
}

repo::WalkControl check_walked_entry(fs::FileSystem& fs, std::atomic<bool>& stop, std::span<const std::string> filter,
                                     const ManifestEntries& entries, std::atomic<std::size_t>& seen,
                                     const repo::WalkEvent& event) {
  return check_entry(fs, stop, filter, entries, seen, event, nullptr, nullptr);
}

namespace {

// The dirty test against a manifest's rows or its index (`entries`), with its written time;
// `each(fn)` calls fn(path, entry) for every entry, `racy()` counts the racy ones and their bytes.
template <class Entries, class Each, class Racy>
Result<bool> differs(const WorkingCopy& wc, const Entries& entries, std::size_t count, u128 written, const Each& each,
                     const Racy& racy, bool verify_racy, unsigned threads, Retimed* retimed,
                     FoundAsRecorded* found = nullptr) {
  const u128* racy_before = verify_racy ? &written : nullptr;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> seen{0};
  repo::NestedRepositories nested;
  const repo::WalkSettings settings = repo::nested_aware_settings(wc.root, nested, wc.fs);
  if (threads == 0) {
    const auto [racy_n, racy_bytes] = racy_before != nullptr ? racy() : std::pair<std::size_t, std::uint64_t>{0, 0};
    threads = check_threads(count, racy_n, racy_bytes);
  }
  if (found != nullptr) {
    found->per_worker.assign(threads, {});
    found->read_per_worker.assign(threads, {});
  }
  repo::walk_parallel(settings, [&](const repo::WalkEvent& ev) {
    return check_entry(wc.fs, stop, wc.filter, entries, seen, ev, racy_before, retimed, found);
  }, threads);
  if (stop.load()) return true;
  if (seen.load() == count) return false;

  // Some recorded path was not walked: deleted, ignored or outside the filter.
  repo::Beneath beneath(wc.fs, wc.root);
  std::optional<Result<bool>> answer;
  each([&](std::string_view path, const auto& m) {
    if (answer) return;
    struct ::stat st;
    if (!beneath.lstat(path, st)) {
      answer = true;
      return;
    }
    // A link is replaced, never edited: its target tells, racy or not, as for a walked one (a
    // tracked link an ignore rule hides is not walked, and was taken as clean however it was
    // retargeted).
    if (S_ISLNK(st.st_mode)) {
      if (!link_digest_matches(beneath.read_link(path), m.digest)) answer = true;
      return;
    }
    if (racy_before != nullptr && is_racy(m, written)) {
      if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != m.size ||
          !content_digest_matches(beneath.digest(path), m.digest)) {
        answer = true;
        return;
      }
    }
    if (static_cast<std::uint64_t>(st.st_size) != m.size || is_executable(st) != m.executable) {
      answer = true;
      return;
    }
    if (manifest::mtime_ns(st) != m.mtime_ns) {
      auto taken = beneath.digest(path);
      if (!taken) {
        answer = Result<bool>(std::unexpected(std::move(taken.error())));
        return;
      }
      if (!taken->digest.is_hex(m.digest)) {
        answer = true;
        return;
      }
      if (retimed != nullptr) retimed->add(path, manifest::mtime_ns(st));
    }
  });
  if (answer) return std::move(*answer);
  return false;
}

}  // namespace

Result<bool> working_copy_differs(const WorkingCopy& wc, const Manifest& manifest, bool verify_racy, unsigned threads,
                                  Retimed* retimed) {
  const ManifestEntries& entries = manifest.entries();
  auto each = [&](const auto& fn) {
    for (const auto& [path, m] : entries) fn(path, m);
  };
  auto racy = [&] {
    std::pair<std::size_t, std::uint64_t> n{0, 0};
    for (const auto& [path, m] : entries)
      if (is_racy(m, manifest.written())) {
        ++n.first;
        n.second += m.size;
      }
    return n;
  };
  return differs(wc, entries, entries.size(), manifest.written(), each, racy, verify_racy, threads, retimed);
}

Result<bool> working_copy_differs(const WorkingCopy& wc, const ManifestIndex& index, bool verify_racy,
                                  unsigned threads, Retimed* retimed, FoundAsRecorded* found) {
  auto each = [&](const auto& fn) { index.each_brief(fn); };
  auto racy = [&] { return std::pair<std::size_t, std::uint64_t>{index.racy_count(), index.racy_bytes()}; };
  return differs(wc, index, index.size(), index.written, each, racy, verify_racy, threads, retimed, found);
}

Result<std::optional<bool>> working_copy_changed(const WorkingCopy& wc, const std::optional<Manifest>& manifest) {
  if (!manifest) return std::optional<bool>{};
  if (manifest->uncommitted) return std::optional<bool>(true);
  auto differs = working_copy_differs(wc, *manifest, false);
  if (!differs) return std::unexpected(std::move(differs.error()));
  return std::optional<bool>(*differs);
}

}  // namespace vek::dirty
