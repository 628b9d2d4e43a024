#pragma once
// The quick dirty test: does the working copy still match its manifest? A parallel walk that
// stops at the first file that differs; contents are read only for files whose time changed.
#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/worktree/beneath.hpp"
#include "core/worktree/manifest.hpp"
#include "core/worktree/manifest_index.hpp"
#include "core/worktree/walk.hpp"

namespace vek::dirty {

// What the test needs of the repository: its file system, the working copy's root and the `filter.paths`
// setting (empty: every path).
struct WorkingCopy {
  fs::FileSystem& fs;
  const std::filesystem::path& root;
  std::span<const std::string> filter;
};

// True when the digest was taken (a window at a time: repo::digest_fd, Beneath::digest) and
// is the lowercase hex BLAKE3 `digest`.
bool content_digest_matches(const Result<repo::FileDigest>& taken, std::string_view digest);
// The same on a link's target, its bytes as they are.
bool link_digest_matches(const Result<std::string>& target, std::string_view digest);

// The per-entry visitor of the dirty test's walk: sets `stop` and quits at the first file
// that is not in `entries` or differs from its entry; counts the recorded paths it saw.
repo::WalkControl check_walked_entry(fs::FileSystem& fs, std::atomic<bool>& stop, std::span<const std::string> filter, const ManifestEntries& entries,
                                     std::atomic<std::size_t>& seen, const repo::WalkEvent& event);

// The walker threads for a check of `files` entries of which `racy`, of `racy_bytes` between
// them, are read whole: as many as the metadata and read calls and the reading pay for, one
// for a very small tree.
unsigned check_threads(std::size_t files, std::size_t racy, std::uint64_t racy_bytes);

// Files the walk found equal by content though their time is not the recorded one (touched,
// or written back unchanged): their paths and present times, so that the caller can record
// the times and spare later checks those reads. Filled from the walker threads.
struct Retimed {
  std::mutex mu;
  std::vector<std::pair<std::string, u128>> files;
  void add(std::string_view path, u128 mtime_ns);
};

// The lines of an index whose files the walk found exactly as recorded by their metadata
// (ManifestIndex::found_as_recorded), and those of racy entries it found so by reading them
// (ManifestIndex::found_by_content), gathered a list per walker thread.
struct FoundAsRecorded {
  std::vector<std::vector<ManifestIndex::LineId>> per_worker;
  std::vector<std::vector<ManifestIndex::LineId>> read_per_worker;
  // The lists joined, in no particular order.
  std::vector<ManifestIndex::LineId> joined() { return join(per_worker); }
  std::vector<ManifestIndex::LineId> joined_read() { return join(read_per_worker); }

 private:
  static std::vector<ManifestIndex::LineId> join(std::vector<std::vector<ManifestIndex::LineId>>& lists);
};

// The dirty test against `manifest`: true when anything differs from it. With `verify_racy`,
// files whose recorded time lies within the racy window of its written time are compared by
// content too, as the quick status needs, in the same walk. `threads` walker threads, or with
// 0 as many as the amount of work pays for (one for small trees).
// With `retimed`, the files judged equal by content after a change of time are listed there.
[[nodiscard]] Result<bool> working_copy_differs(const WorkingCopy& wc, const Manifest& manifest, bool verify_racy,
                                                unsigned threads = 0, Retimed* retimed = nullptr);
// The same against a manifest's index: its lines read in place, no rows built. With `found`,
// the lines of the files it found as recorded by their metadata are listed there.
[[nodiscard]] Result<bool> working_copy_differs(const WorkingCopy& wc, const ManifestIndex& index, bool verify_racy,
                                                unsigned threads = 0, Retimed* retimed = nullptr,
                                                FoundAsRecorded* found = nullptr);

// None without a manifest (as the workspace's manifest file was read); true when anything
// changed since it was written.
[[nodiscard]] Result<std::optional<bool>> working_copy_changed(const WorkingCopy& wc,
                                                               const std::optional<Manifest>& manifest);

}  // namespace vek::dirty
