/*
 * Writes files by way of a temporary in the target's own directory, which is renamed over the
 * target once its contents are complete. The writers funnel into one helper that creates the
 * temporary, feeds it from a callback and removes it when a step fails. Between writing and
 * renaming, a StagedFile owns the temporary, so a caller can prepare contents first and call
 * place() later. On the durable path the order is fixed: sync the data, rename, then sync the
 * directory. The unsynced variant keeps the rename but skips both syncs.
 */
#include "core/store/atomic.hpp"

#include "core/store/staged_file.hpp"

#include "core/util/hex.hpp"
#include "core/util/random.hpp"
#include "core/util/utf8.hpp"

namespace vek::store {

// Turns the last path component into valid UTF-8, so the bytes 61 FF 62 become "a", U+FFFD, "b".
// Different broken names can give the same result, so it does not identify a file.
std::string lossy_file_name(const fs::Path& path) {
  // A copy is needed because filename() returns a temporary path, and `rest` must view bytes that
  // outlive it.
  std::string raw = path.filename().native();
  std::string out;
  std::string_view rest = raw;
  while (!rest.empty()) {
    // Each byte of a broken sequence becomes its own U+FFFD here.
    utf8::Step step = utf8::step(rest);
    if (!step.valid) {
      out += "\xEF\xBF\xBD";
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, step.len));
      rest.remove_prefix(step.len);
    }
  }
  return out;
}

// Recognises leftovers by name alone, without looking at the file. The shapes here must stay in
// step with the code that makes such names, temporary_beside() among them.
bool is_temporary_name(std::string_view name) {
  // ".{name}.tmp-{12 hex}"
  if (name.size() > 18 && name[0] == '.') {
    // The last 17 characters are ".tmp-" (5) and 12 hex digits. With the leading dot that makes
    // 18, so requiring more than 18 means at least one character of name: ".a.tmp-0123456789ab"
    // has 19 and passes.
    auto tail = name.substr(name.size() - 17);
    if (tail.starts_with(".tmp-") && hex::is_lower_hex(tail.substr(5))) return true;
  }
  // "tmp-{16 hex}[.ext]" and "sigs-tmp-{16 hex}"
  for (std::string_view prefix : {std::string_view("tmp-"), std::string_view("sigs-tmp-")}) {
    if (name.starts_with(prefix) && name.size() >= prefix.size() + 16 &&
        hex::is_lower_hex(name.substr(prefix.size(), 16))) {
      auto ext = name.substr(prefix.size() + 16);
      // After the 16 digits the name must end or go on with a dot: "tmp-0123456789abcdef.x"
      // passes, "tmp-0123456789abcdef0" does not.
      if (ext.empty() || ext[0] == '.') return true;
    }
  }
  return false;
}

fs::IoResult<void> write_atomic(const fs::Path& path, ByteView contents, mode_t mode, fs::FileSystem& fs) {
  const std::string_view piece(reinterpret_cast<const char*>(contents.data()), contents.size());
  return write_atomic_pieces(path, std::span<const std::string_view>(&piece, 1), mode, fs);
}

namespace {

fs::Path temporary_beside(const fs::Path& path) {
  std::string tmp_name = ".";
  // The random part keeps two writers of the same target off each other's temporary. Staying in
  // the same directory matters because a rename cannot cross file systems.
  tmp_name.append(lossy_file_name(path)).append(".tmp-").append(random::hex(6));
  return path.parent_path() / tmp_name;
}

// The temporary file written with what `produce` hands on, and synced when `synced`; removed
// again on failure. `produce` answers whether the file is wanted after all: when not, it is
// removed unsynced and the answer is false.
// `left_open`, when given, takes the open file instead of syncing and closing it.
fs::IoResult<bool> write_temporary_if_wanted(const fs::Path& tmp, const fs::Path& path, mode_t mode,
                                             fs::FileSystem& fs, bool synced,
                                             const std::function<fs::IoResult<bool>(const PieceWriter&)>& produce,
                                             std::unique_ptr<fs::WritableFile>* left_open = nullptr) {
  // Errors name the target rather than the temporary, since that is the path the caller knows.
  auto fail = [&](const IoError& e, bool remove_tmp) -> fs::IoResult<bool> {
    if (remove_tmp) (void)fs.remove_file(tmp);  // the step's own error is the one to report
    return fs::io_fail(fs::with_context(e, "write " + path.string()));
  };
  auto file = fs.create(tmp, mode);
  // Creation failed, so there is no file of this call's to remove.
  if (!file) return fail(file.error(), false);
  // A file to be synced has its writing to the disk started as it grows: the sync at the end
  // then waits for the last stretch only, not for the whole file (a large tree's manifest).
  std::size_t unstarted = 0;
  auto wanted = produce([&](std::string_view piece) -> fs::IoResult<void> {
    if (piece.empty()) return {};
    if (auto r = (*file)->append(as_bytes(piece)); !r) return r;
    unstarted += piece.size();
    // The count restarts from zero, so one piece longer than the step starts a single writeback,
    // not several.
    if (synced && unstarted >= kWritebackStep) {
      (*file)->start_writeback();
      unstarted = 0;
    }
    return {};
  });
  if (!wanted) return fail(wanted.error(), true);
  if (!*wanted) {
    (void)(*file)->close();
    (void)fs.remove_file(tmp);
    return false;
  }
  // Checked before `synced`, so a file handed over is never synced here. The caller now owns it
  // and has to sync it before the rename.
  if (left_open) {
    (*file)->start_writeback();
    *left_open = std::move(*file);
    return true;
  }
  if (!synced) {
    // Without a sync, close is the last step that can report a failed write, so its error counts
    // here.
    if (auto r = (*file)->close(); !r) return fail(r.error(), true);
    return true;
  }
  if (auto r = (*file)->sync(); !r) return fail(r.error(), true);
  (void)(*file)->close();  // the data is synced; a close error changes nothing
  return true;
}

// Adapts a producer that has no say in whether the file is wanted: the answer is fixed to true,
// leaving only errors to check.
fs::IoResult<void> write_temporary_produced(const fs::Path& tmp, const fs::Path& path, mode_t mode, fs::FileSystem& fs,
                                            bool synced,
                                            const std::function<fs::IoResult<void>(const PieceWriter&)>& produce) {
  auto written = write_temporary_if_wanted(tmp, path, mode, fs, synced, [&](const PieceWriter& write) -> fs::IoResult<bool> {
    if (auto r = produce(write); !r) return std::unexpected(std::move(r.error()));
    return true;
  });
  if (!written) return fs::io_fail(written.error());
  return {};
}

// The temporary file written whole, and synced when `synced`; removed again on failure.
fs::IoResult<void> write_temporary(const fs::Path& tmp, const fs::Path& path, std::span<const std::string_view> pieces,
                                   mode_t mode, fs::FileSystem& fs, bool synced) {
  return write_temporary_produced(tmp, path, mode, fs, synced, [&](const PieceWriter& write) -> fs::IoResult<void> {
    for (std::string_view piece : pieces)
      if (auto r = write(piece); !r) return r;
    return {};
  });
}

}  // namespace

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    // What this object still holds is removed first, or its temporary would be left on disk.
    // Clearing the source's fs_ then leaves the new owner as the only one that will remove the
    // moved file.
    discard();
    fs_ = std::exchange(o.fs_, nullptr);
    tmp_ = std::move(o.tmp_);
    target_ = std::move(o.target_);
    open_ = std::move(o.open_);
  }
  return *this;
}

// A non-null fs_ means the temporary is still owned. Both members are cleared as they are used, so
// a second call does nothing.
void StagedFile::discard() {
  if (open_) (void)std::exchange(open_, nullptr)->close();
  if (fs::FileSystem* fs = std::exchange(fs_, nullptr)) (void)fs->remove_file(tmp_);
}

// Overwrites bytes at a position while the file is still open, which is only before sync(). A
// failed write gives up the whole staged file.
fs::IoResult<void> StagedFile::write_at(std::uint64_t offset, std::string_view bytes) {
  if (!open_) return fs::io_fail(IoError::other("write " + target_.string() + ": the staged file is already synced"));
  if (auto r = open_->write_at(offset, as_bytes(bytes)); !r) {
    discard();
    return fs::io_fail(fs::with_context(r.error(), "write " + target_.string()));
  }
  return {};
}

fs::IoResult<void> StagedFile::sync() {
  // Files staged already synced have no open handle, which lets place() call this unconditionally.
  if (!open_) return {};
  if (auto r = open_->sync(); !r) {
    discard();
    return fs::io_fail(fs::with_context(r.error(), "write " + target_.string()));
  }
  (void)std::exchange(open_, nullptr)->close();  // the data is synced; a close error changes nothing
  return {};
}

fs::IoResult<void> StagedFile::place() {
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete contents.
  if (auto r = sync(); !r) return r;
  // Ownership ends here, so a later discard() will not touch the path. The failed rename below
  // therefore has to remove the temporary itself.
  fs::FileSystem* fs = std::exchange(fs_, nullptr);
  if (fs == nullptr) return {};
  if (auto r = fs->rename(tmp_, target_); !r) {
    (void)fs->remove_file(tmp_);
    return fs::io_fail(fs::with_context(r.error(), "write " + target_.string()));
  }
  // Makes the rename itself durable. When this fails an error is returned although the target
  // already has the new contents.
  if (auto r = fs->sync_dir(target_.parent_path()); !r)
    return fs::io_fail(fs::with_context(r.error(), "sync the directory of " + target_.string()));
  return {};
}

fs::IoResult<StagedFile> stage_atomic_pieces(const fs::Path& path, std::span<const std::string_view> pieces, mode_t mode,
                                             fs::FileSystem& fs) {
  fs::Path tmp = temporary_beside(path);
  if (auto r = write_temporary(tmp, path, pieces, mode, fs, true); !r) return fs::io_fail(r.error());
  return StagedFile(fs, std::move(tmp), path);
}

fs::IoResult<std::optional<StagedFile>> stage_atomic_produced(
    const fs::Path& path, mode_t mode, fs::FileSystem& fs,
    const std::function<fs::IoResult<bool>(const StagedWriter& write)>& produce) {
  fs::Path tmp = temporary_beside(path);
  auto wanted = write_temporary_if_wanted(tmp, path, mode, fs, true, produce);
  if (!wanted) return fs::io_fail(wanted.error());
  // The temporary is already gone, so the empty optional means success with nothing to place.
  if (!*wanted) return std::optional<StagedFile>{};
  return std::optional<StagedFile>(StagedFile(fs, std::move(tmp), path));
}

fs::IoResult<StagedFile> stage_atomic_produced_unsynced(
    const fs::Path& path, mode_t mode, fs::FileSystem& fs,
    const std::function<fs::IoResult<void>(const StagedWriter& write)>& produce) {
  fs::Path tmp = temporary_beside(path);
  std::unique_ptr<fs::WritableFile> file;
  // Passing true gets writeback started as the file grows; because `file` takes the open handle,
  // the sync itself waits for StagedFile::sync() or place().
  auto written = write_temporary_if_wanted(tmp, path, mode, fs, true, [&](const PieceWriter& write) -> fs::IoResult<bool> {
    if (auto r = produce(write); !r) return std::unexpected(std::move(r.error()));
    return true;
  }, &file);
  if (!written) return fs::io_fail(written.error());
  return StagedFile(fs, std::move(tmp), path, std::move(file));
}

fs::IoResult<void> write_atomic_pieces(const fs::Path& path, std::span<const std::string_view> pieces, mode_t mode,
                                       fs::FileSystem& fs) {
  auto staged = stage_atomic_pieces(path, pieces, mode, fs);
  if (!staged) return fs::io_fail(staged.error());
  return staged->place();
}

fs::IoResult<void> write_atomic_produced(const fs::Path& path, mode_t mode, fs::FileSystem& fs,
                                         const std::function<fs::IoResult<void>(const PieceWriter& write)>& produce) {
  fs::Path tmp = temporary_beside(path);
  if (auto r = write_temporary_produced(tmp, path, mode, fs, true, produce); !r) return fs::io_fail(r.error());
  return StagedFile(fs, std::move(tmp), path).place();
}

// Readers still see a whole old or new file, but after a crash the new contents may be missing.
// Suits only files whose loss the caller can bear.
fs::IoResult<void> replace_unsynced_pieces(const fs::Path& path, std::span<const std::string_view> pieces, mode_t mode,
                                           fs::FileSystem& fs) {
  fs::Path tmp = temporary_beside(path);
  if (auto r = write_temporary(tmp, path, pieces, mode, fs, false); !r) return r;
  if (auto r = fs.rename(tmp, path); !r) {
    (void)fs.remove_file(tmp);
    return fs::io_fail(fs::with_context(r.error(), "write " + path.string()));
  }
  return {};
}

// Syncs the target's directory but not the source's data, so the caller must have synced that
// beforehand.
fs::IoResult<void> rename_synced(const fs::Path& source, const fs::Path& target, fs::FileSystem& fs) {
  if (auto r = fs.rename(source, target); !r)
    return fs::io_fail(fs::with_context(r.error(), "rename " + source.string() + " to " + target.string()));
  if (auto r = fs.sync_dir(target.parent_path()); !r)
    return fs::io_fail(fs::with_context(r.error(), "sync the directory of " + target.string()));
  return {};
}

}  // namespace vek::store
