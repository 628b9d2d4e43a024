#pragma once
// A file put in place in two steps, for a caller that has other files to make durable first.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/fs/fs.hpp"

namespace vek::store {

// A whole new file written and synced under a temporary name beside its target, not yet in
// place: for a caller that must first make durable what the file will refer to, and lets
// this file's sync overlap that work. `place` renames it over the target and syncs the
// directory; dropped unplaced, the temporary file is removed.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(fs::FileSystem& fs, fs::Path tmp, fs::Path target)
      : fs_(&fs), tmp_(std::move(tmp)), target_(std::move(target)) {}
  // Written but not yet synced: `file` stays open for `write_at` and `sync`.
  StagedFile(fs::FileSystem& fs, fs::Path tmp, fs::Path target, std::unique_ptr<fs::WritableFile> file)
      : fs_(&fs), tmp_(std::move(tmp)), target_(std::move(target)), open_(std::move(file)) {}
  StagedFile(StagedFile&& o) noexcept
      : fs_(std::exchange(o.fs_, nullptr)),
        tmp_(std::move(o.tmp_)),
        target_(std::move(o.target_)),
        open_(std::move(o.open_)) {}
  StagedFile& operator=(StagedFile&& o) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() { discard(); }

  const fs::Path& target() const { return target_; }
  bool pending() const { return fs_ != nullptr; }
  // Overwrites bytes of a file staged unsynced, before its sync.
  [[nodiscard]] fs::IoResult<void> write_at(std::uint64_t offset, std::string_view bytes);
  // Syncs and closes a file staged unsynced (nothing for one already synced); a failure
  // removes the temporary file and leaves nothing to place.
  [[nodiscard]] fs::IoResult<void> sync();
  // The same errors as write_atomic's last two steps; either way nothing is left to place.
  // A file staged unsynced is synced first.
  [[nodiscard]] fs::IoResult<void> place();
  void discard();

 private:
  fs::FileSystem* fs_ = nullptr;  // null once placed or discarded
  fs::Path tmp_, target_;
  std::unique_ptr<fs::WritableFile> open_;  // set while written but not synced
};

// A synced file written a piece at a time has its writeback started each time it has grown by
// this much (fs::WritableFile::start_writeback), so that its sync waits for the last stretch.
inline constexpr std::size_t kWritebackStep = std::size_t{2} << 20;

// The first steps of write_atomic_pieces: the temporary file written and synced.
[[nodiscard]] fs::IoResult<StagedFile> stage_atomic_pieces(const fs::Path& path, std::span<const std::string_view> pieces,
                                                           mode_t mode, fs::FileSystem& fs);
// The same for bytes `produce` hands to its writer in order, never held whole. `produce`
// answers whether the file is wanted after all: when not, the temporary file is removed
// unsynced and nothing is staged. A failure of `produce` leaves no temporary file behind.
using StagedWriter = std::function<fs::IoResult<void>(std::string_view bytes)>;
[[nodiscard]] fs::IoResult<std::optional<StagedFile>> stage_atomic_produced(
    const fs::Path& path, mode_t mode, fs::FileSystem& fs,
    const std::function<fs::IoResult<bool>(const StagedWriter& write)>& produce);
// The same written whole but not synced, its writeback started as it grows: for a caller that
// writes it before it knows all the file must say (see StagedFile::write_at) and syncs it later.
[[nodiscard]] fs::IoResult<StagedFile> stage_atomic_produced_unsynced(
    const fs::Path& path, mode_t mode, fs::FileSystem& fs,
    const std::function<fs::IoResult<void>(const StagedWriter& write)>& produce);
[[nodiscard]] inline fs::IoResult<StagedFile> stage_atomic(const fs::Path& path, std::string_view contents, mode_t mode,
                                                           fs::FileSystem& fs) {
  return stage_atomic_pieces(path, std::span<const std::string_view>(&contents, 1), mode, fs);
}

}  // namespace vek::store
