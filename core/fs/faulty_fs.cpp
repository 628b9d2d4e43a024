/*
 * Creates, writes, syncs, renames and removals ask check() for a matching fault before they go to
 * the inner file system, so one that is failed never reaches it. A file from create() is wrapped,
 * and its appends and syncs consult the same fault list under the path it was created with, even
 * after a rename.
 */
#include "core/fs/faulty_fs.hpp"

namespace vek::fs {
namespace {

class FaultyWritable final : public WritableFile {
 public:
  FaultyWritable(FaultyFs& fs, std::unique_ptr<WritableFile> inner, std::string path)
      : fs_(fs), inner_(std::move(inner)), path_(std::move(path)) {}
  IoResult<void> append(ByteView data) override {
    if (auto e = fs_.check(FaultyFs::Op::Write, path_)) return io_fail(*e);
    return inner_->append(data);
  }
  IoResult<void> sync() override {
    if (auto e = fs_.check(FaultyFs::Op::Sync, path_)) return io_fail(*e);
    // The check came first, so an injected sync failure still shows while syncs are skipped.
    if (fs_.skip_sync()) return {};
    return inner_->sync();
  }
  IoResult<void> close() override { return inner_->close(); }

 private:
  // Held by reference: the file system must outlive the files it creates.
  FaultyFs& fs_;
  std::unique_ptr<WritableFile> inner_;
  std::string path_;
};

}  // namespace

void FaultyFs::inject(Fault f) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

void FaultyFs::clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

int FaultyFs::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

std::optional<IoError> FaultyFs::check(Op op, const std::string& path, const std::string& other) {
  std::lock_guard lock(mu_);
  // The first fault ready to fail wins. With skip 2 and times 1, two matches pass, the third
  // fails, and the spent fault is passed over from then on.
  for (auto& f : faults_) {
    if (f.op != op || f.times == 0) continue;
    bool hit = path.find(f.path_part) != std::string::npos ||
               (!other.empty() && other.find(f.path_part) != std::string::npos);
    if (!hit) continue;
    if (f.skip > 0) {
      --f.skip;
      // The search goes on, so a later fault may still fail this operation or use up one of its
      // own skips.
      continue;
    }
    if (f.times > 0) --f.times;
    ++failures_;
    return IoError::from_errno(f.err);
  }
  return std::nullopt;
}

IoResult<std::unique_ptr<WritableFile>> FaultyFs::create(const Path& path, mode_t mode, bool exclusive) {
  if (auto e = check(Op::Create, path.native())) return io_fail(*e);
  auto f = inner_.create(path, mode, exclusive);
  if (!f) return io_fail(f.error());
  return std::make_unique<FaultyWritable>(*this, std::move(*f), path.native());
}

IoResult<void> FaultyFs::rename(const Path& from, const Path& to) {
  if (auto e = check(Op::Rename, to.native(), from.native())) return io_fail(*e);
  return inner_.rename(from, to);
}

IoResult<void> FaultyFs::sync_dir(const Path& dir) {
  if (auto e = check(Op::SyncDir, dir.native())) return io_fail(*e);
  if (skip_sync_) return {};
  return inner_.sync_dir(dir);
}

IoResult<void> FaultyFs::create_dirs(const Path& dir, mode_t mode) {
  if (auto e = check(Op::CreateDirs, dir.native())) return io_fail(*e);
  return inner_.create_dirs(dir, mode);
}

IoResult<void> FaultyFs::remove_file(const Path& path) {
  if (auto e = check(Op::Remove, path.native())) return io_fail(*e);
  return inner_.remove_file(path);
}

}  // namespace vek::fs
