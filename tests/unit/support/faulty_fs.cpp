/*
 * This is a file system for tests that hands calls on to inner_, but can make chosen ones fail and
 * can play a crash. A call first asks check or check_handle for an injected fault, and a change
 * then asks pass_change, which counts down to the crash. While tracking is on, the path-based
 * calls note which file data and directory entries are not yet synced. crash() uses those notes to
 * take the disk back to what was synced, and from then on the gates answer EIO. The shared state
 * is guarded by mu_, which is not held during most inner calls.
 */
#include "tests/unit/support/faulty_fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace vek::fs {
namespace {

// The answer to a change refused by pass_change. It is the same EIO that check gives after a
// crash, so the caller sees one kind of failure whichever gate refused.
std::unexpected<IoError> crashed_fail() { return errno_fail(EIO); }

// sync_dir compares the result with a directory's name, so it carries no trailing slash: "/a/b"
// gives "/a".
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The path the handle is open on, as the system tells it.
std::string path_of_handle(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink writes no terminating zero, so the length has to come from n. On failure the path is
  // empty.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The entry `name` of the directory handle, by its path.
std::string path_at(int dir_fd, const char* name) {
  // An absolute name ignores the directory handle, as it does in the system's own *at calls.
  return name[0] == '/' ? std::string(name) : path_of_handle(dir_fd) + "/" + name;
}

// Does not follow links, so a dangling symlink counts as existing: its name is taken.
bool exists_no_follow(const std::string& path) {
  struct ::stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Wraps a file opened for writing so that its writes and syncs pass the same gates as the calls of
// FaultyFs. It owns the inner file but only refers to the FaultyFs, which must outlive it.
class FaultyWritable final : public WritableFile {
 public:
  FaultyWritable(FaultyFs& fs, std::unique_ptr<WritableFile> inner, std::string path)
      : fs_(fs), inner_(std::move(inner)), path_(std::move(path)) {}
  IoResult<void> append(ByteView data) override {
    // The injected fault is asked for first, so a write that fails this way does not count as a
    // change towards the crash.
    if (auto e = fs_.check(FaultyFs::Op::Write, path_)) return io_fail(*e);
    if (!fs_.pass_change()) return crashed_fail();
    auto r = inner_->append(data);
    // Only a successful append counts, because this length is later recorded as what the sync made
    // durable.
    if (r) written_ += data.size();
    return r;
  }
  IoResult<void> write_at(std::uint64_t offset, ByteView data) override {
    if (auto e = fs_.check(FaultyFs::Op::Write, path_)) return io_fail(*e);
    if (!fs_.pass_change()) return crashed_fail();
    return inner_->write_at(offset, data);
  }
  IoResult<void> sync() override {
    if (auto e = fs_.check(FaultyFs::Op::Sync, path_)) return io_fail(*e);
    if (!fs_.pass_change()) return crashed_fail();
    // Skipping leaves out the real flush but still records the data as synced. The simulated crash
    // goes by the recorded lengths, so its result stays the same.
    if (!fs_.skip_sync()) {
      if (auto r = inner_->sync(); !r) return r;
    }
    fs_.note_synced(path_, written_);
    return {};
  }
  // Asks neither gate, so the inner file can still be closed after a crash.
  IoResult<void> close() override { return inner_->close(); }
  void start_writeback() override {
    fs_.note_writeback(path_, written_);
    inner_->start_writeback();
  }

 private:
  FaultyFs& fs_;
  std::unique_ptr<WritableFile> inner_;
  std::string path_;
  std::uint64_t written_ = 0;
};

}  // namespace

// Faults are tried in the order in which they were injected, and the first one that applies
// decides.
void FaultyFs::inject(Fault f) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

// Drops the pending faults only. The failure count, the last failed path and a crash that has
// happened remain.
void FaultyFs::clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

int FaultyFs::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

// Lets `changes` more changes through and crashes at the next one: with 2, the third change fails
// and sets off the crash, and with 0 the first does. A negative number tracks and counts but never
// crashes. What was done before tracking began is not taken back. Replaced and removed files are
// kept as hard links, so backup_dir has to be on the same file system as the files under test.
void FaultyFs::crash_after(int changes, const Path& backup_dir) {
  std::lock_guard lock(mu_);
  tracking_ = true;
  changes_left_ = changes;
  changes_ = 0;
  backup_dir_ = backup_dir.native();
}

std::string FaultyFs::last_failed_path() const {
  std::lock_guard lock(mu_);
  return last_failed_;
}

bool FaultyFs::crashed() const {
  std::lock_guard lock(mu_);
  return crashed_;
}

// Counts the changes let through since the last crash_after. If a run that did not crash made 5,
// then the values 0 to 4 crash an identical run at each of its changes.
int FaultyFs::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

// Used by the changes that have no Op of their own, such as touch and remove_dir. Injected faults
// cannot hit those; only a crash stops them.
bool FaultyFs::dead() const {
  std::lock_guard lock(mu_);
  return crashed_;
}

// Starts from an empty list, so logged() does not return calls made before this one.
void FaultyFs::start_log() {
  std::lock_guard lock(mu_);
  logging_ = true;
  log_.clear();
}

std::vector<FaultyFs::Logged> FaultyFs::logged() const {
  std::lock_guard lock(mu_);
  return log_;
}

// Answers whether a call has to fail, and with which error. A call with two names passes the
// second as `other`, and a fault matches if its path_part occurs in either.
std::optional<IoError> FaultyFs::check(Op op, const std::string& path, const std::string& other) {
  std::lock_guard lock(mu_);
  // Logged before the verdict, so calls that go on to fail are in the list too.
  if (logging_) log_.push_back({op, path, other});
  if (crashed_) return IoError::from_errno(EIO);
  for (auto& f : faults_) {
    // A count of 0 means the fault is used up, and a negative one never runs out. With skip 1 and
    // times 2, the first matching call passes, the next two fail and the fourth passes again.
    if (f.op != op || f.times == 0) continue;
    bool hit = path.find(f.path_part) != std::string::npos ||
               (!other.empty() && other.find(f.path_part) != std::string::npos);
    if (!hit) continue;
    if (f.skip > 0) {
      --f.skip;
      // A fault that is still skipping does not end the search: a later one in the list can fail
      // this same call.
      continue;
    }
    if (f.times > 0) --f.times;
    ++failures_;
    last_failed_ = path;
    return IoError::from_errno(f.err);
  }
  return std::nullopt;
}

std::optional<IoError> FaultyFs::check_handle(Op op, int fd, const char* name) {
  {
    std::lock_guard lock(mu_);
    // Finding the path of a handle costs a readlink, which is spared while nothing could fail. The
    // inner block lets go of mu_ before check takes it.
    if (faults_.empty() && !crashed_) return std::nullopt;
  }
  return check(op, name != nullptr ? path_at(fd, name) : path_of_handle(fd));
}

bool FaultyFs::pass_change() {
  std::lock_guard lock(mu_);
  return pass_change_locked();
}

// The caller must hold mu_. The crash runs under that same lock, so no other thread can add to the
// tracking while it is being undone.
bool FaultyFs::pass_change_locked() {
  if (crashed_) return false;
  // The change that finds 0 left is itself not carried out: it sets off the crash and is refused.
  // A negative count skips both this branch and the countdown.
  if (changes_left_ == 0) {
    crash();
    return false;
  }
  if (changes_left_ > 0) --changes_left_;
  ++changes_;
  return true;
}

void FaultyFs::note_writeback(const std::string& path, std::uint64_t len) {
  std::lock_guard lock(mu_);
  writebacks_.emplace_back(path, len);
}

std::vector<std::pair<std::string, std::uint64_t>> FaultyFs::writebacks() const {
  std::lock_guard lock(mu_);
  return writebacks_;
}

void FaultyFs::note_synced(const std::string& path, std::uint64_t len) {
  std::lock_guard lock(mu_);
  // Only files created while tracking have a record. Adding one for any other file would let a
  // crash cut data that was there before.
  if (auto it = unsynced_.find(path); it != unsynced_.end()) it->second = len;
}

// Gives the file a second name, so its contents outlive a rename over it or its removal without
// being copied. The running number keeps backup names apart. An empty result means there was
// nothing to keep or the link failed, and nothing can then be restored. The caller must hold mu_.
std::string FaultyFs::keep_aside(const std::string& path) {
  if (!exists_no_follow(path)) return {};
  std::string backup = backup_dir_ + "/" + std::to_string(backups_++);
  if (::link(path.c_str(), backup.c_str()) != 0) return {};
  return backup;
}

// The caller must hold mu_. Take a new file t renamed over an existing f, with no directory sync.
// Going backwards, the rename is undone first: f goes back to t and the backup returns as f. Then
// the creation of t is undone by unlinking it, and f has its old contents again. System calls are
// used directly, so the undoing cannot meet the faults it is part of.
void FaultyFs::crash() {
  crashed_ = true;
  // Unsynced data first, at the names the files have now; then the directory entries, last
  // change first, which may move those files back to older names.
  for (const auto& [path, synced] : unsynced_) {
    struct ::stat st;
    // Only longer files are cut, because truncate would stretch a shorter one with zeros. The test
    // for a regular file keeps it from following a symlink.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > synced)
      (void)::truncate(path.c_str(), static_cast<off_t>(synced));
  }
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    switch (it->kind) {
      case EntryChange::Kind::Created:
        ::unlink(it->path.c_str());
        break;
      // The moved file has to go back to its old name first. Restoring the backup before that
      // would overwrite it.
      case EntryChange::Kind::Renamed:
        (void)::rename(it->path.c_str(), it->from.c_str());
        if (!it->backup.empty()) (void)::rename(it->backup.c_str(), it->path.c_str());
        break;
      case EntryChange::Kind::Removed:
        if (!it->backup.empty()) (void)::rename(it->backup.c_str(), it->path.c_str());
        break;
    }
  }
  // Locks are removed whether or not their directory was synced. Their holders can no longer do
  // it, because remove_quietly does nothing after a crash.
  for (const auto& lock : locks_) ::unlink(lock.c_str());
  unsynced_.clear();
  entries_.clear();
  locks_.clear();
}

IoResult<std::unique_ptr<WritableFile>> FaultyFs::create(const Path& path, mode_t mode, bool exclusive) {
  if (auto e = check(Op::Create, path.native())) return io_fail(*e);
  if (!pass_change()) return crashed_fail();
  bool existed = false;
  {
    std::lock_guard lock(mu_);
    // Has to be asked before the inner call, after which the file exists either way. A file that
    // was already there gets no Created entry, so a crash does not delete it.
    if (tracking_) existed = exists_no_follow(path.native());
  }
  auto f = inner_.create(path, mode, exclusive);
  if (!f) return io_fail(f.error());
  {
    std::lock_guard lock(mu_);
    if (tracking_) {
      // Nothing of the file is durable until its first sync, so a crash before that leaves it
      // empty at most.
      unsynced_[path.native()] = 0;
      if (!existed) entries_.push_back({EntryChange::Kind::Created, path.native(), {}, {}});
    }
  }
  return std::make_unique<FaultyWritable>(*this, std::move(*f), path.native());
}

// Reads ask for faults but not pass_change, so they do not count as changes and cannot set off the
// crash.
IoResult<std::unique_ptr<ReadableFile>> FaultyFs::open_read(const Path& path) {
  if (auto e = check(Op::Read, path.native())) return io_fail(*e);
  return inner_.open_read(path);
}

IoResult<std::unique_ptr<ReadableFile>> FaultyFs::open_read_regular(const Path& path) {
  if (auto e = check(Op::Read, path.native())) return io_fail(*e);
  return inner_.open_read_regular(path);
}

IoResult<void> FaultyFs::link(const Path& from, const Path& to) {
  // The new name comes first and the old one second, so a fault on either name is found.
  if (auto e = check(Op::Link, to.native(), from.native())) return io_fail(*e);
  if (!pass_change()) return crashed_fail();
  auto r = inner_.link(from, to);
  std::lock_guard lock(mu_);
  // The new name is an entry its directory has not synced: a crash takes it back.
  if (r && tracking_) entries_.push_back({EntryChange::Kind::Created, to.native(), {}, {}});
  return r;
}

IoResult<Bytes> FaultyFs::read_file(const Path& path) {
  if (auto e = check(Op::Read, path.native())) return io_fail(*e);
  return inner_.read_file(path);
}

IoResult<FileBytes> FaultyFs::map_file(const Path& path, std::uint64_t map_at_least) {
  if (auto e = check(Op::Read, path.native())) return io_fail(*e);
  return inner_.map_file(path, map_at_least);
}

IoResult<FileBytes> FaultyFs::map_file_within(const Path& path, std::uint64_t map_at_least, std::uint64_t max_size,
                                              FileInfo& info) {
  if (auto e = check(Op::Read, path.native())) return io_fail(*e);
  return inner_.map_file_within(path, map_at_least, max_size, info);
}

IoResult<FileBytes> FaultyFs::read_then_map(const Path& path, std::uint64_t map_at_least, std::uint64_t max_size,
                                            FileInfo& info, const std::function<void(ByteView)>& read) {
  if (auto e = check(Op::Read, path.native())) return io_fail(*e);
  return inner_.read_then_map(path, map_at_least, max_size, info, read);
}

IoResult<std::unique_ptr<MappableFile>> FaultyFs::open_to_map(const Path& path, std::uint64_t max_size) {
  if (auto e = check(Op::Read, path.native())) return io_fail(*e);
  return inner_.open_to_map(path, max_size);
}

// Looking at a lock counts as a read. Faults on Op::Lock hit create_lock only.
IoResult<LockLook> FaultyFs::look_at_lock(const Path& path) {
  if (auto e = check(Op::Read, path.native())) return io_fail(*e);
  return inner_.look_at_lock(path);
}

IoResult<std::vector<DirEntry>> FaultyFs::list_dir(const Path& dir) {
  if (auto e = check(Op::Read, dir.native())) return io_fail(*e);
  return inner_.list_dir(dir);
}

IoResult<FileInfo> FaultyFs::stat(const Path& path) {
  if (auto e = check(Op::Stat, path.native())) return io_fail(*e);
  return inner_.stat(path);
}

IoResult<void> FaultyFs::rename(const Path& from, const Path& to) {
  if (auto e = check(Op::Rename, to.native(), from.native())) return io_fail(*e);
  if (!pass_change()) return crashed_fail();
  // Runs after both gates and before the target is set aside, so what the hook does to the target
  // is part of the backup. mu_ is not held, so the hook may call this object.
  if (before_rename_) before_rename_(from, to);
  std::string backup;
  {
    std::lock_guard lock(mu_);
    // The rename destroys the old target, so it must be kept before the inner call.
    if (tracking_) backup = keep_aside(to.native());
  }
  auto r = inner_.rename(from, to);
  std::lock_guard lock(mu_);
  if (!r) {
    // The target was not replaced, so the extra link to it is of no use.
    if (!backup.empty()) ::unlink(backup.c_str());
    return r;
  }
  if (tracking_) {
    // The record of synced length follows the file to its new name, where a crash would look for
    // it. If the moved file has no record, one left from the replaced target must go, or the crash
    // would cut the wrong file.
    if (auto it = unsynced_.find(from.native()); it != unsynced_.end()) {
      auto synced = it->second;
      unsynced_.erase(it);
      unsynced_[to.native()] = synced;
    } else {
      unsynced_.erase(to.native());
    }
    entries_.push_back({EntryChange::Kind::Renamed, to.native(), from.native(), std::move(backup)});
  }
  return r;
}

IoResult<void> FaultyFs::sync_dir(const Path& dir) {
  if (auto e = check(Op::SyncDir, dir.native())) return io_fail(*e);
  if (!pass_change()) return crashed_fail();
  if (!skip_sync_) {
    if (auto r = inner_.sync_dir(dir); !r) return r;
  }
  std::lock_guard lock(mu_);
  std::string d = dir.empty() ? std::string(".") : dir.native();
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  // Changes to names directly in this directory are now final: they leave the list and their
  // backups are deleted. Entries of subdirectories stay, since each directory needs its own sync.
  std::erase_if(entries_, [&](const EntryChange& c) {
    bool done = parent_of(c.path) == d;
    if (done && !c.backup.empty()) ::unlink(c.backup.c_str());
    return done;
  });
  return {};
}

// Counts as a change but leaves no entry, so directories made here are still there after a crash.
IoResult<void> FaultyFs::create_dirs(const Path& dir, mode_t mode) {
  if (auto e = check(Op::CreateDirs, dir.native())) return io_fail(*e);
  if (!pass_change()) return crashed_fail();
  return inner_.create_dirs(dir, mode);
}

IoResult<void> FaultyFs::remove_file(const Path& path) {
  if (auto e = check(Op::Remove, path.native())) return io_fail(*e);
  if (!pass_change()) return crashed_fail();
  std::string backup;
  {
    std::lock_guard lock(mu_);
    if (tracking_) backup = keep_aside(path.native());
  }
  auto r = inner_.remove_file(path);
  std::lock_guard lock(mu_);
  if (!r) {
    if (!backup.empty()) ::unlink(backup.c_str());
    return r;
  }
  if (tracking_) {
    unsynced_.erase(path.native());
    entries_.push_back({EntryChange::Kind::Removed, path.native(), {}, std::move(backup)});
  }
  return r;
}

IoResult<void> FaultyFs::remove_dir(const Path& dir) {
  if (dead() || !pass_change()) return crashed_fail();
  return inner_.remove_dir(dir);
}

IoResult<void> FaultyFs::touch(const Path& path) {
  if (dead() || !pass_change()) return crashed_fail();
  return inner_.touch(path);
}

IoResult<bool> FaultyFs::create_lock(const Path& path, std::string_view text) {
  if (auto e = check(Op::Lock, path.native())) return io_fail(*e);
  // The change, the file and its tracking in one step: a crash on another thread between the
  // file and its tracking would leave a lock that no holder ever removes.
  std::lock_guard lock(mu_);
  // mu_ is already held here, hence the variant that does not lock.
  if (!pass_change_locked()) return crashed_fail();
  auto made = inner_.create_lock(path, text);
  // Only a lock made by this call is tracked. With a false result the file belongs to another
  // holder, and a crash must not delete it.
  if (made && *made && tracking_) locks_.insert(path.native());
  return made;
}

// There is no result to report through, so after a crash it does nothing and says nothing.
void FaultyFs::remove_if_same(const Path& path, std::uint64_t dev, std::uint64_t ino) {
  if (dead() || !pass_change()) return;
  inner_.remove_if_same(path, dev, ino);
}

void FaultyFs::remove_quietly(const Path& path) {
  // Dropping a lock: once crashed, the file stays for the crash to have removed.
  if (dead() || !pass_change()) return;
  inner_.remove_quietly(path);
  std::lock_guard lock(mu_);
  locks_.erase(path.native());
  unsynced_.erase(path.native());
}

// The handle-based calls report failure as the system does, by a plain return value and errno, so
// the code of a fault is put into errno here.
bool FaultyFs::stat_at(int dir_fd, const char* name, struct ::stat& st) {
  if (auto e = check_handle(Op::Stat, dir_fd, name)) {
    errno = e->code;
    return false;
  }
  return inner_.stat_at(dir_fd, name, st);
}

int FaultyFs::open_read_at(int dir_fd, const char* name) {
  if (auto e = check_handle(Op::Read, dir_fd, name)) {
    errno = e->code;
    return -1;
  }
  return inner_.open_read_at(dir_fd, name);
}

// Unlike its neighbours it reports the error through err, not errno.
std::optional<std::string> FaultyFs::read_link_at(int dir_fd, const char* name, int& err) {
  if (auto e = check_handle(Op::Read, dir_fd, name)) {
    err = e->code;
    return std::nullopt;
  }
  return inner_.read_link_at(dir_fd, name, err);
}

IoResult<FileInfo> FaultyFs::stat_nofollow(const Path& path) {
  if (auto e = check(Op::Stat, path.native())) return io_fail(*e);
  return inner_.stat_nofollow(path);
}

IoResult<void> FaultyFs::set_mode(const Path& path, mode_t mode) {
  if (auto e = check(Op::Write, path.native())) return io_fail(*e);
  return inner_.set_mode(path, mode);
}

bool FaultyFs::exists_at(int dir_fd, const char* name) {
  if (auto e = check_handle(Op::Stat, dir_fd, name)) {
    errno = e->code;
    return false;
  }
  return inner_.exists_at(dir_fd, name);
}

int FaultyFs::open_dir_listing(const Path& dir) {
  if (auto e = check(Op::Read, dir.native())) {
    errno = e->code;
    return -1;
  }
  return inner_.open_dir_listing(dir);
}

int FaultyFs::open_dir_beneath(int root_fd, const char* rel) {
  if (auto e = check_handle(Op::Read, root_fd, rel)) {
    errno = e->code;
    return -1;
  }
  return inner_.open_dir_beneath(root_fd, rel);
}

// With no name given, the fault is matched against the path of the directory handle itself.
long FaultyFs::list_batch(int dir_fd, std::span<char> buf) {
  if (auto e = check_handle(Op::Read, dir_fd)) {
    errno = e->code;
    return -1;
  }
  return inner_.list_batch(dir_fd, buf);
}

bool FaultyFs::stat_handle(int fd, struct ::stat& st) {
  if (auto e = check_handle(Op::Stat, fd)) {
    errno = e->code;
    return false;
  }
  return inner_.stat_handle(fd, st);
}

long FaultyFs::read_handle(int fd, std::span<std::uint8_t> out) {
  if (auto e = check_handle(Op::Read, fd)) {
    errno = e->code;
    return -1;
  }
  return inner_.read_handle(fd, out);
}

long FaultyFs::read_handle_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  if (auto e = check_handle(Op::Read, fd)) {
    errno = e->code;
    return -1;
  }
  return inner_.read_handle_at(fd, out, offset);
}

// The two gates of a handle-based change in one: first the injected fault, then the countdown to
// the crash, with errno set by whichever refuses. These changes count towards the crash, but they
// make no entries, so crash() does not take them back.
bool FaultyFs::pass_handle_change(Op op, int fd, const char* name) {
  if (auto e = check_handle(op, fd, name)) {
    errno = e->code;
    return false;
  }
  if (!pass_change()) {
    errno = EIO;
    return false;
  }
  return true;
}

int FaultyFs::create_at(int dir_fd, const char* name, mode_t mode) {
  if (!pass_handle_change(Op::Create, dir_fd, name)) return -1;
  return inner_.create_at(dir_fd, name, mode);
}

// Matched by faults on Op::Create, as create_at is, although the file may already exist.
int FaultyFs::open_write_at(int dir_fd, const char* name, bool truncate) {
  if (!pass_handle_change(Op::Create, dir_fd, name)) return -1;
  return inner_.open_write_at(dir_fd, name, truncate);
}

bool FaultyFs::write_handle(int fd, ByteView data) {
  // When the gate refuses, the inner call is not reached and the errno set by the gate stands.
  return pass_handle_change(Op::Write, fd) && inner_.write_handle(fd, data);
}

std::int64_t FaultyFs::handle_position(int fd) {
  if (auto e = check_handle(Op::Stat, fd)) {
    errno = e->code;
    return -1;
  }
  return inner_.handle_position(fd);
}

// Moving the position changes nothing on disk, so it is asked for as a read and not counted as a
// change.
bool FaultyFs::rewind_handle(int fd) {
  if (auto e = check_handle(Op::Read, fd)) {
    errno = e->code;
    return false;
  }
  return inner_.rewind_handle(fd);
}

bool FaultyFs::truncate_handle(int fd, std::uint64_t size) {
  return pass_handle_change(Op::Write, fd) && inner_.truncate_handle(fd, size);
}

bool FaultyFs::set_mode_handle(int fd, mode_t mode) {
  return pass_handle_change(Op::Write, fd) && inner_.set_mode_handle(fd, mode);
}

bool FaultyFs::close_handle(int fd) {
  // Closed in every case: a failed close still lets go of the handle.
  const bool passed = pass_handle_change(Op::Write, fd);
  // The inner close may overwrite errno. It is put back only when the gate refused, so a failure
  // of the close itself keeps its own code.
  const int err = errno;
  const bool closed = inner_.close_handle(fd);
  if (!passed) errno = err;
  return passed && closed;
}

bool FaultyFs::make_dir_at(int dir_fd, const char* name, mode_t mode) {
  return pass_handle_change(Op::CreateDirs, dir_fd, name) && inner_.make_dir_at(dir_fd, name, mode);
}

bool FaultyFs::remove_at(int dir_fd, const char* name, bool dir) {
  return pass_handle_change(Op::Remove, dir_fd, name) && inner_.remove_at(dir_fd, name, dir);
}

// Passes both gates by itself because pass_handle_change takes a single name, while a fault here
// may match the old or the new one.
bool FaultyFs::rename_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (auto e = check(Op::Rename, path_at(to_dir, to), path_at(from_dir, from))) {
    errno = e->code;
    return false;
  }
  if (!pass_change()) {
    errno = EIO;
    return false;
  }
  return inner_.rename_at(from_dir, from, to_dir, to);
}

// Faults are matched against the path of the new link, not against its target.
bool FaultyFs::symlink_at(const char* target, int dir_fd, const char* name) {
  return pass_handle_change(Op::Create, dir_fd, name) && inner_.symlink_at(target, dir_fd, name);
}

bool FaultyFs::set_mode_at(int dir_fd, const char* name, mode_t mode) {
  return pass_handle_change(Op::Write, dir_fd, name) && inner_.set_mode_at(dir_fd, name, mode);
}

}  // namespace vek::fs
