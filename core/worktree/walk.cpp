#include "core/worktree/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/worktree/beneath.hpp"
#include "core/worktree/ignore.hpp"
#include "core/util/escape.hpp"
#include "core/util/utf8.hpp"

namespace vek::repo {

namespace {

namespace stdfs = std::filesystem;

std::string os_text(int err) { return std::strerror(err); }

// Appends a name to a relative path: as it is when it is ASCII (nearly always) or valid
// UTF-8, else with invalid UTF-8 replaced and false returned.
bool append_lossy(std::string& out, std::string_view name) {
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) {
      if (utf8::is_valid(name)) break;
      out += utf8::lossy(name);
      return false;
    }
  out.append(name);
  return true;
}

// Reads an ignore file of the directory. A missing file, a symbolic link or anything but a
// regular file counts as absent (a link could point outside the tree, a pipe would block).
std::optional<std::string> read_ignore_file(fs::FileSystem& fs, int dir_fd, const char* name, const stdfs::path& shown,
                                            std::vector<std::string>& errors) {
  Fd fd(fs.open_read_at(dir_fd, name));
  if (fd.get() < 0) {
    if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR && errno != ENXIO)
      errors.push_back("cannot read ignore file " + shown.string() + ": " + os_text(errno));
    return std::nullopt;
  }
  struct stat st;
  if (!fs.stat_handle(fd.get(), st)) {
    errors.push_back("cannot read ignore file " + shown.string() + ": " + os_text(errno));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  std::uint8_t buf[65536];
  while (true) {
    const long n = fs.read_handle(fd.get(), buf);
    if (n < 0) {
      errors.push_back("cannot read ignore file " + shown.string() + ": " + os_text(errno));
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return text;
}

// Fills `dir`'s ignore files from the open directory; true when it has any.
bool load_ignores(fs::FileSystem& fs, int dir_fd, bool has_vek, bool has_plain, const stdfs::path& dir_path, IgnoreDir& dir,
                  std::vector<std::string>& errors) {
  if (has_vek) {
    stdfs::path shown = dir_path / kVekIgnoreName;
    if (auto text = read_ignore_file(fs, dir_fd, ".vekignore", shown, errors))
      dir.vek = IgnoreFile::parse(*text, shown.string(), errors);
  }
  if (has_plain) {
    stdfs::path shown = dir_path / kPlainIgnoreName;
    if (auto text = read_ignore_file(fs, dir_fd, ".ignore", shown, errors))
      dir.plain = IgnoreFile::parse(*text, shown.string(), errors);
  }
  return dir.vek.has_value() || dir.plain.has_value();
}

// Whether the open directory holds ".vek" or ".git" (as its listing says), following links.
bool holds_repository(fs::FileSystem& fs, int dir_fd, bool vek, bool git) {
  return (vek && fs.exists_at(dir_fd, ".vek")) || (git && fs.exists_at(dir_fd, ".git"));
}

// One name of a directory's listing: where it lies in the listing's buffer of names.
struct Listed {
  std::uint32_t offset;
  std::uint32_t size;
  unsigned char type;
};

// A directory read and judged (nested repository, ignore files): what its entries are visited
// from, by one thread or, for a long listing, in slices by several.
struct Listing {
  Fd own;  // the open directory, unless it is the root (the walk holds that one)
  int dir_fd = -1;
  stdfs::path path;
  std::string raw_rel;
  std::string rel;
  std::shared_ptr<const IgnoreDir> ignores;
  std::vector<Listed> listed;
  std::string names;  // each followed by a NUL, so that it can be handed to *at() calls as it is
};

// A directory to read, or a slice [from, to) of the entries of one already read.
struct DirJob {
  stdfs::path path;
  std::string raw_rel;  // for opening below the root
  std::string rel;
  std::shared_ptr<const IgnoreDir> ignores;
  std::shared_ptr<const Listing> listing;
  std::uint32_t from = 0, to = 0;
};

// Entries a slice of a long listing holds: another walker thread can take the rest, so a
// large directory (or a few of them) does not keep the others waiting.
constexpr std::uint32_t kSlice = 32;

class Walker {
 public:
  // `split`: long listings are handed out in slices (for a walk with several threads).
  Walker(const WalkSettings& settings, const WalkVisitor& visit, bool split = false)
      : settings_(settings), fs_(*settings.fs), visit_(visit), split_(split) {}

  // Opens the root, loads the ancestors' ignore files and yields the root; returns the
  // root's job, or none when there is nothing to walk.
  std::optional<DirJob> start() {
    root_ = stdfs::absolute(settings_.root).lexically_normal();
    if (root_.has_filename() == false && root_ != root_.root_path()) root_ = root_.parent_path();
    root_fd_ = Fd(fs_.open_dir_listing(root_));
    if (root_fd_.get() < 0) {
      report_error("cannot read directory " + root_.string() + ": " + os_text(errno));
      return std::nullopt;
    }
    std::shared_ptr<const IgnoreDir> chain = ancestors();
    WalkEntry root_entry;
    root_entry.dir_path = &root_;
    root_entry.type = EntryType::Dir;
    root_entry.is_root = true;
    root_entry.dir_fd = root_fd_.get();
    root_entry.fs = &fs_;
    if (settings_.filter && !settings_.filter(root_entry)) return std::nullopt;
    if (!yield(root_entry)) return std::nullopt;
    return DirJob{root_, "", "", std::move(chain), nullptr, 0, 0};
  }

  bool stopped() const { return quit_.load(std::memory_order_acquire); }

  // Walks one directory: yields its kept entries and hands each kept directory to `push`.
  template <class Push>
  void process(DirJob&& job, Push&& push, unsigned worker) {
    if (stopped()) return;
    if (job.listing) {
      visit_entries(*job.listing, job.from, job.to, push, worker);
      return;
    }
    // The root is listed through the descriptor the walk holds (it is listed once); any other
    // directory is opened below it.
    Fd own(job.rel.empty() ? -1 : fs_.open_dir_beneath(root_fd_.get(), job.raw_rel.c_str()));
    const int dir_fd = job.rel.empty() ? root_fd_.get() : own.get();
    if (dir_fd < 0) {
      const int err = errno;
      // A nested repository that cannot be listed is still known by its name.
      if (settings_.nested && nested_by_path(job.raw_rel)) {
        settings_.nested(job.path);
        return;
      }
      report_error("cannot read directory " + job.path.string() + ": " + os_text(err));
      return;
    }
    // The names of the listing in one buffer: no allocation per entry. The listing is read
    // with getdents64 on the open descriptor: a DIR stream would cost three more calls.
    auto listing = std::make_shared<Listing>();
    std::vector<Listed>& listed = listing->listed;
    std::string& names = listing->names;
    bool has_vek = false, has_plain = false, has_vek_dir = false, has_git = false;
    alignas(8) char buf[32768];
    while (true) {
      const long got = fs_.list_batch(dir_fd, buf);
      if (got < 0) {
        report_error("cannot read directory " + job.path.string() + ": " + os_text(errno));
        return;
      }
      if (got == 0) break;
      for (long at = 0; at < got;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
        at += d->d_reclen;
        std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        if (name == kVekIgnoreName) has_vek = true;
        if (name == kPlainIgnoreName) has_plain = true;
        if (name == ".vek") has_vek_dir = true;
        if (name == ".git") has_git = true;
        listed.push_back({static_cast<std::uint32_t>(names.size()), static_cast<std::uint32_t>(name.size()), d->d_type});
        names.append(name);
        names.push_back('\0');  // so that a name can be handed to *at() calls as it is
      }
    }

    listed_.fetch_add(listed.size(), std::memory_order_relaxed);

    if (settings_.nested && !job.rel.empty() && (has_vek_dir || has_git) &&
        holds_repository(fs_, dir_fd, has_vek_dir, has_git)) {
      settings_.nested(job.path);
      return;
    }

    std::shared_ptr<const IgnoreDir> ignores = job.ignores;
    if (has_vek || has_plain) {
      auto own = std::make_shared<IgnoreDir>();
      own->parent = job.ignores;
      own->rel_len = job.rel.size();
      std::vector<std::string> errors;
      if (load_ignores(fs_, dir_fd, has_vek, has_plain, job.path, *own, errors)) ignores = std::move(own);
      for (auto& e : errors) {
        report_error(std::move(e));
        if (stopped()) break;
      }
    }

    listing->own = std::move(own);
    listing->dir_fd = dir_fd;
    // The job is done with: its names move into the listing.
    listing->path = std::move(job.path);
    listing->raw_rel = std::move(job.raw_rel);
    listing->rel = std::move(job.rel);
    listing->ignores = std::move(ignores);
    const auto n = static_cast<std::uint32_t>(listed.size());
    std::uint32_t first_to = n;
    if (split_ && n >= 2 * kSlice) {
      first_to = kSlice;
      for (std::uint32_t from = kSlice; from < n; from += kSlice)
        push(DirJob{{}, {}, {}, {}, listing, from, std::min(n, from + kSlice)});
    }
    visit_entries(*listing, 0, first_to, push, worker);
  }

  void quit() { quit_.store(true, std::memory_order_release); }

  // Entries of the directories listed so far.
  std::size_t listed() const { return listed_.load(std::memory_order_relaxed); }

 private:
  // Yields the kept entries [from, to) of a listing and hands each kept directory to `push`.
  template <class Push>
  void visit_entries(const Listing& listing, std::uint32_t from, std::uint32_t to, Push&& push, unsigned worker) {
    const int dir_fd = listing.dir_fd;
    const std::string& names = listing.names;
    const std::shared_ptr<const IgnoreDir>& ignores = listing.ignores;
    WalkEntry entry;
    entry.dir_fd = dir_fd;
    entry.fs = &fs_;
    entry.dir_path = &listing.path;
    entry.worker = worker;
    entry.rel.reserve(listing.rel.size() + 64);
    for (std::uint32_t i = from; i < to; ++i) {
      const Listed& item = listing.listed[i];
      if (stopped()) break;
      const std::string_view name(names.data() + item.offset, item.size);
      entry.name = name;
      entry.rel.assign(listing.rel);
      if (!listing.rel.empty()) entry.rel += '/';
      const bool valid_name = append_lossy(entry.rel, name);
      switch (item.type) {
        case DT_DIR: entry.type = EntryType::Dir; break;
        case DT_REG: entry.type = EntryType::File; break;
        case DT_LNK: entry.type = EntryType::Symlink; break;
        case DT_UNKNOWN: {
          struct stat st;
          if (!fs_.stat_at(dir_fd, name.data(), st)) {
            if (errno == ENOENT) continue;  // gone since the listing
            report_error("cannot read metadata of " + entry.path().string() + ": " + os_text(errno));
            continue;
          }
          entry.type = S_ISDIR(st.st_mode)   ? EntryType::Dir
                       : S_ISREG(st.st_mode) ? EntryType::File
                       : S_ISLNK(st.st_mode) ? EntryType::Symlink
                                             : EntryType::Other;
          break;
        }
        default: entry.type = EntryType::Other;
      }
      bool is_dir = entry.type == EntryType::Dir;
      if (ignores && classify(ignores.get(), entry.rel, is_dir) == IgnoreMatch::Ignore) continue;
      if (!valid_name) {
        // Its replaced form could be another file's name: two files would be recorded as one.
        std::string raw = listing.raw_rel.empty() ? std::string(name) : listing.raw_rel + "/" + std::string(name);
        std::string text = "file name is not valid UTF-8: " + util::escape_path(raw);
        report_error(std::move(text), std::move(raw));
        continue;
      }
      if (settings_.filter && !settings_.filter(entry)) continue;
      if (!yield(entry)) break;
      if (is_dir) {
        std::string raw_rel = listing.raw_rel.empty() ? std::string(name) : listing.raw_rel + "/" + std::string(name);
        push(DirJob{entry.path(), std::move(raw_rel), entry.rel, ignores, nullptr, 0, 0});
      }
    }
  }

  // Whether the directory at `raw_rel` below the root holds ".vek" or ".git", following links.
  bool nested_by_path(const std::string& raw_rel) const {
    return fs_.exists_at(root_fd_.get(), (raw_rel + "/.vek").c_str()) ||
           fs_.exists_at(root_fd_.get(), (raw_rel + "/.git").c_str());
  }

  bool yield(const WalkEntry& entry) {
    if (stopped()) return false;
    if (visit_(WalkEvent(entry)) == WalkControl::Quit) {
      quit();
      return false;
    }
    return true;
  }

  void report_error(std::string text, std::string not_utf8 = {}) {
    if (stopped()) return;
    const WalkError error{std::move(text), std::move(not_utf8)};
    if (visit_(WalkEvent(error)) == WalkControl::Quit) quit();
  }

  // The ignore files of every directory above the root, nearest first.
  std::shared_ptr<const IgnoreDir> ancestors() {
    std::vector<stdfs::path> dirs;  // nearest first
    for (stdfs::path p = root_; p.has_relative_path();) {
      p = p.parent_path();
      dirs.push_back(p);
      if (!p.has_relative_path()) break;
    }
    std::shared_ptr<const IgnoreDir> chain;
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
      Fd fd(fs_.open_dir_listing(*it));
      if (fd.get() < 0) continue;  // an unreadable ancestor has no ignore files for us
      auto dir = std::make_shared<IgnoreDir>();
      dir->is_ancestor = true;
      std::string prefix;
      for (const auto& part : root_.lexically_relative(*it)) {
        prefix += utf8::lossy(part.native());
        prefix += '/';
      }
      dir->prefix = std::move(prefix);
      dir->parent = chain;
      std::vector<std::string> errors;
      if (load_ignores(fs_, fd.get(), true, true, *it, *dir, errors)) chain = std::move(dir);
      for (auto& e : errors) report_error(std::move(e));
    }
    return chain;
  }

  const WalkSettings& settings_;
  fs::FileSystem& fs_;
  const WalkVisitor& visit_;
  const bool split_;
  stdfs::path root_;
  Fd root_fd_;
  std::atomic<bool> quit_{false};
  std::atomic<std::size_t> listed_{0};
};

}  // namespace

bool is_vek_entry(const WalkEntry& entry) { return !entry.is_root && entry.name == ".vek"; }

// Asked once: each asking reads a file of the kernel's, and a growing walk asks whenever it
// finds a directory (thousands of times on a large tree).
unsigned default_walk_threads() {
  static const unsigned threads = [] {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1u : std::min(n, 12u);
  }();
  return threads;
}

void walk_sequential(const WalkSettings& settings, const WalkVisitor& visit) {
  Walker walker(settings, visit);
  auto first = walker.start();
  if (!first) return;
  std::vector<DirJob> stack;
  stack.push_back(std::move(*first));
  while (!stack.empty() && !walker.stopped()) {
    DirJob job = std::move(stack.back());
    stack.pop_back();
    std::vector<DirJob> children;
    walker.process(std::move(job), [&](DirJob&& child) { children.push_back(std::move(child)); }, 0);
    // Depth first, in listing order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }
}

namespace {

// Up to `threads` walker threads; with `expected`, only as many as walk_threads_for grants for
// that many entries or for those listed so far, whichever is more, and `read_bytes` read.
void walk_on_threads(const WalkSettings& settings, const WalkVisitor& visit, unsigned threads,
                     std::optional<std::size_t> expected, std::uint64_t read_bytes = 0) {
  Walker walker(settings, visit, threads > 1);
  auto first = walker.start();
  if (!first) return;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<DirJob> queue;
  std::size_t pending = 1;  // queued plus being processed
  queue.push_back(std::move(*first));

  // Workers start as directories are found, not up front: a tree of one directory is walked
  // by the calling thread alone, with no thread made.
  std::mutex pool_mu;
  std::vector<std::thread> pool;
  unsigned started = 1;
  bool closing = false;
  std::function<void(unsigned)> worker;
  auto start_paid_thread = [&] {
    const unsigned allowed =
        expected ? std::min(threads, walk_threads_for(std::max(*expected, walker.listed()), read_bytes)) : threads;
    std::lock_guard lock(pool_mu);
    if (started < allowed && !closing && !walker.stopped()) pool.emplace_back(worker, started++);
  };
  auto push = [&](DirJob&& job) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(job));
      ++pending;
    }
    cv.notify_one();
    start_paid_thread();
  };
  worker = [&](unsigned index) {
    while (true) {
      DirJob job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !queue.empty() || pending == 0 || walker.stopped(); });
        if (walker.stopped() || (queue.empty() && pending == 0)) {
          cv.notify_all();
          return;
        }
        job = std::move(queue.back());
        queue.pop_back();
      }
      walker.process(std::move(job), push, index);
      bool done, queued;
      {
        std::lock_guard lock(mu);
        done = --pending == 0;
        queued = !queue.empty();
      }
      if (done || walker.stopped()) cv.notify_all();
      // The listings so far may pay for another thread: directories found early (all of them
      // at the root, say) were queued before the tree's size was known.
      else if (expected && queued) start_paid_thread();
    }
  };
  worker(0);
  // A worker still busy after a stop may start another; none starts once closing is set.
  while (true) {
    std::thread t;
    {
      std::lock_guard lock(pool_mu);
      if (pool.empty()) {
        closing = true;
        break;
      }
      t = std::move(pool.back());
      pool.pop_back();
    }
    t.join();
  }
}

}  // namespace

void walk_parallel(const WalkSettings& settings, const WalkVisitor& visit, unsigned threads) {
  walk_on_threads(settings, visit, threads == 0 ? default_walk_threads() : threads, std::nullopt);
}

void walk_parallel_growing(const WalkSettings& settings, const WalkVisitor& visit, std::size_t expected,
                           std::uint64_t read_bytes) {
  walk_on_threads(settings, visit, default_walk_threads(), expected, read_bytes);
}

// A thread costs about as much to start (and its pages to fault in) as a hundred metadata
// calls, and a metadata call a few microseconds: a few hundred calls pay for one more. The
// calls contend in the kernel, though (for the file table, the directories), so beyond a few
// threads only much more work gains from more.
// Reading and hashing files is work of the threads' own, which more threads share out without
// that contention: a thread pays for itself once it has about a millisecond of it.
unsigned walk_threads_for(std::size_t calls, std::uint64_t read_bytes) {
  constexpr std::size_t kWorkPerThread = 300;  // calls that pay for one more thread
  constexpr std::size_t kWorkPerExtra = 5000;  // calls that pay for one beyond the first four
  constexpr std::uint64_t kReadPerThread = std::uint64_t{1} << 20;  // bytes read and hashed that pay for one more
  const auto for_calls = calls < 2 * kWorkPerThread
                             ? 1u
                             : static_cast<unsigned>(std::min<std::size_t>(
                                   {std::size_t{default_walk_threads()}, calls / kWorkPerThread, 4 + calls / kWorkPerExtra}));
  const auto for_reads = static_cast<unsigned>(std::min<std::uint64_t>(default_walk_threads(), read_bytes / kReadPerThread));
  return std::max(for_calls, for_reads);
}

}  // namespace vek::repo
