// Answers from the manifest instead of a snapshot: the quick status that lets status, log
// and checkout skip the snapshot of a clean working copy, and the refresh after a commit.
#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/ops/snapshot/snapshot.hpp"
#include "core/worktree/dirty.hpp"
#include "core/worktree/manifest_index.hpp"
#include "core/worktree/beneath.hpp"
#include "core/ops/snapshot/subrepo_pins.hpp"
#include "core/repo/checkout_journal.hpp"
#include "core/repo/repo.hpp"
#include "core/util/huge_pages.hpp"
#include "core/store/atomic.hpp"
#include "core/ops/snapshot/graph_keys.hpp"
#include "core/store/staged_file.hpp"
#include "core/timings/timings.hpp"
#include "core/util/text_lines.hpp"

namespace vek {

namespace {

// The latest recorded time among the racy entries, whose time was written too close to the
// manifest to prove anything; 0 with none.
u128 newest_racy_time(const Manifest& manifest) {
  u128 newest = 0;
  for (const auto& [path, e] : manifest.entries())
    if (!(e.mtime_ns + kRacyWindowNs < manifest.written())) newest = std::max(newest, e.mtime_ns);
  return newest;
}

// The manifest file as a command read it: its time, size and inode.
struct ReadIdentity {
  u128 mtime_ns = 0;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
};

// The manifest text with its first "# written=" line saying `written`; none without one.
std::optional<std::string> with_written(std::string_view text, u128 written) {
  std::string out;
  out.reserve(text.size() + 8);
  bool replaced = false;
  util::for_each_line(text, [&](std::string_view line) {
    if (!replaced && line.starts_with("# written=")) {
      out += "# written=" + manifest::format_u128(written);
      replaced = true;
    } else {
      out += line;
    }
    out += '\n';
  });
  if (!replaced) return std::nullopt;
  return out;
}

// The refreshed text as pieces of the cached manifest's text (which must outlive them) and of
// the keys, or joined when there are many.
struct Refreshed {
  std::vector<std::string_view> pieces;
  std::string joined;
  Refreshed() = default;
  Refreshed(const Refreshed&) = delete;  // `pieces` may point into `joined`
  Refreshed& operator=(const Refreshed&) = delete;
};
constexpr std::size_t kMostPieces = 64;

// The refreshed text made from the cached manifest's index instead of line by line: none
// unless the text is exactly the three header lines and one line per distinct entry, where
// both ways give the same bytes.
bool refreshed_from_index(const Manifest& m, bool conflicted, snapshot::KeyViews graph_keys, Refreshed& out) {
  const std::string_view text = m.entries().text();
  if (text.empty() || text.back() != '\n' || text.find('\r') != std::string_view::npos) return false;
  std::size_t lines = 0;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) ++lines;
  if (lines != m.entries().size() + 3) return false;
  const std::size_t line2 = text.find('\n') + 1;
  const std::size_t line3 = text.find('\n', line2) + 1;
  if (!text.starts_with("# conflicted=") || !text.substr(line2).starts_with("# uncommitted=") ||
      !text.substr(line3).starts_with("# written="))
    return false;

  // Where each named entry's graph-key field (the fifth) lies.
  struct Cut {
    std::size_t from, to;
    std::string_view with;
  };
  std::vector<Cut> cuts;
  cuts.reserve(graph_keys.size());
  const char* const base = text.data();
  for (const auto& [path, key] : graph_keys) {
    auto it = m.entries().find(path);
    if (it == m.entries().end()) continue;
    const std::string_view digest = it->second.digest;
    if (digest.data() < base || digest.data() + digest.size() > base + text.size()) return false;
    const std::size_t after_digest = static_cast<std::size_t>(digest.data() - base) + digest.size();
    const std::size_t line_end = text.find('\n', after_digest);
    const std::size_t tab3 = after_digest;
    if (tab3 >= line_end || text[tab3] != '\t') return false;
    const std::size_t tab4 = text.find('\t', tab3 + 1);
    const std::size_t tab5 = tab4 < line_end ? text.find('\t', tab4 + 1) : std::string_view::npos;
    if (tab5 >= line_end) return false;
    cuts.push_back({tab4 + 1, tab5, key});
  }
  std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.from < b.from; });

  out.pieces.push_back(conflicted ? "# conflicted=1\n# uncommitted=0\n" : "# conflicted=0\n# uncommitted=0\n");
  std::size_t at = line3;
  for (const Cut& c : cuts) {
    out.pieces.push_back(text.substr(at, c.from - at));
    out.pieces.push_back(c.with);
    at = c.to;
  }
  out.pieces.push_back(text.substr(at));
  // Each piece is one write: many small ones cost more than joining them.
  if (out.pieces.size() > kMostPieces) {
    std::size_t total = 0;
    for (auto p : out.pieces) total += p.size();
    util::prefer_huge_pages_for_next(total);
    out.joined.reserve(total);
    for (auto p : out.pieces) out.joined.append(p);
    out.pieces.assign(1, std::string_view(out.joined));
  }
  return true;
}

}  // namespace

namespace {

// Rewrites the manifest this command read (`read`), under the working-copy lock, when no
// other command holds that lock and the file is still the one read; `rewrite` giving nothing
// leaves it.
void rewrite_unchanged_manifest(Repo& repo, const ReadIdentity& read, const std::function<void()>& while_locked,
                                const std::function<std::optional<std::string>(std::string_view)>& rewrite) {
  auto lock = repo.lock_working_copy(std::chrono::milliseconds(0));
  if (!lock) return;
  const auto path = repo.manifest_path();
  auto info = repo.file_system().stat(path);
  if (!info || manifest::mtime_ns(*info) != read.mtime_ns || info->size != read.size || info->inode != read.inode)
    return;
  auto text = repo.file_system().read_file(path);
  if (!text || text->size() != read.size) return;
  auto out = rewrite(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!out) return;
  repo.manifest_cache.reset();
  if (!store::write_atomic(path, std::string_view(*out), store::kFileMode, repo.file_system())) return;
  if (while_locked) while_locked();
}

// The same for the manifest in the repository's cache; nothing without one.
void rewrite_unchanged_manifest(Repo& repo, const std::function<void()>& while_locked,
                                const std::function<std::optional<std::string>(std::string_view)>& rewrite) {
  auto cached = repo.manifest_cache;
  if (!cached) return;
  rewrite_unchanged_manifest(repo, ReadIdentity{cached->mtime_ns, cached->size, cached->inode}, while_locked, rewrite);
}

std::optional<std::string> with_new_times(std::string_view text, u128 checked_at,
                                          std::span<const std::pair<std::string, u128>> times);

// Whether the working copy still matches the manifest `m` (its rows or its index), whose newest
// racy entry is `newest_racy`. A clean answer records the new times of files found equal by
// content, or settles the racy entries, in the file read (`read`), when it is still that file.
// With `found`, the index lines of the files found as recorded by their metadata are listed there.
template <class Entries>
Result<bool> judge_working_copy(Repo& repo, const Entries& m, u128 newest_racy, std::optional<ReadIdentity> read,
                                dirty::FoundAsRecorded* found = nullptr) {
  // Subrepos are never judged from the manifest; nor is a tree whose ".vekmodules" cannot be
  // looked at.
  if (auto st = repo.file_system().stat(repo.root / subrepo::kVekmodules); st || !st.error().not_found()) return false;
  // Taken before any content is read: a file changed after this has a later time than the
  // one recorded, so a written time of `checked_at` can never vouch for it.
  const u128 checked_at = manifest::now_ns();
  // One walk both looks for changes and compares the racy entries by content.
  dirty::Retimed retimed;
  auto differs = [&] {
    if constexpr (std::is_same_v<Entries, ManifestIndex>)
      return dirty::working_copy_differs({repo.file_system(), repo.root, repo.config.filter_paths}, m, true, 0,
                                         &retimed, found);
    else
      return dirty::working_copy_differs({repo.file_system(), repo.root, repo.config.filter_paths}, m, true, 0,
                                         &retimed);
  }();
  if (!differs) return std::unexpected(std::move(differs.error()));
  const bool clean = !*differs;
  if (clean && read) {
    if (!retimed.files.empty()) {
      rewrite_unchanged_manifest(repo, *read, {}, [&](std::string_view text) {
        return with_new_times(text, checked_at, retimed.files);
      });
    } else if (newest_racy != 0 && newest_racy + kRacyWindowNs < checked_at) {
      rewrite_unchanged_manifest(repo, *read, {}, [&](std::string_view text) { return with_written(text, checked_at); });
    }
  }
  return clean;
}

// The quick status from the manifest's rows; `conflicts_pass`: a manifest of conflicted files
// may answer too. `settle`: a clean answer records what it verified in the file (see
// judge_working_copy).
Result<bool> quick_status_from_rows(Repo& repo, bool conflicts_pass, bool settle = true) {
  auto read_phase = timings::start("status: read the manifest");
  auto read = repo.read_manifest();
  read_phase.finish();
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return false;
  const Manifest& m = **read;
  if ((m.conflicted && !conflicts_pass) || m.uncommitted) return false;
  std::optional<ReadIdentity> identity;
  if (const auto& cached = repo.manifest_cache; cached && settle)
    identity = ReadIdentity{cached->mtime_ns, cached->size, cached->inode};
  return judge_working_copy(repo, m, newest_racy_time(m), identity);
}

// The quick status of status, log and show, which read nothing more of the manifest when the
// working copy is clean: its lines are indexed and read in place, and no rows are built. A
// manifest this command read already, or one too long to index, answers from its rows.
Result<bool> quick_status_from_index(Repo& repo) {
  if (repo.manifest_cache) return quick_status_from_rows(repo, false);
  auto read_phase = timings::start("status: read the manifest");
  // A manifest whose header says conflicted or uncommitted is read whole: the caller looks at
  // its rows next (the snapshot record of uncommitted work).
  auto read = manifest::read_index(repo.manifest_file(), true);
  read_phase.finish();
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return quick_status_from_rows(repo, false);
  if ((*read)->index.conflicted || (*read)->index.uncommitted) {
    read->reset();  // its mapping, before the rows map the file again
    return quick_status_from_rows(repo, false);
  }
  IndexedManifest& file = **read;
  dirty::FoundAsRecorded found;
  auto clean = judge_working_copy(repo, file.index, file.index.newest_racy_time(),
                                  ReadIdentity{file.mtime_ns, file.size, file.inode}, &found);
  // A working copy that differs is snapshotted next, which takes the index rather than
  // reading the file a second time, and with it what the walk found as recorded: the
  // snapshot's walk does not ask those files' metadata again.
  if (clean && !*clean) {
    file.index.found_as_recorded = found.joined();
    file.index.found_by_content = found.joined_read();
    repo.manifest_index = std::move(*read);
  }
  return clean;
}

// The quick status; `conflicts_pass`: a manifest of conflicted files may answer too.
Result<bool> quick_status(Repo& repo, bool conflicts_pass) {
  auto phase = timings::start("status: check the manifest");
  if (auto r = repo::refuse_interrupted_checkout(repo); !r) return std::unexpected(std::move(r.error()));
  // The commands that may go on to check out or merge read the rows they will use anyway. They
  // then write the manifest anew (the checkout's, or the snapshot's when something differs), so
  // a clean answer is not recorded first: that was one more synced replacement of the file.
  return conflicts_pass ? quick_status_from_rows(repo, true, false) : quick_status_from_index(repo);
}

}  // namespace

Result<bool> snapshot::manifest_status(Repo& repo) { return quick_status(repo, false); }

Result<bool> snapshot::files_unchanged(Repo& repo) { return quick_status(repo, true); }

// Files touched but unchanged (a build that rewrites what it generates, a `touch`, a copy
// back) would otherwise be read whole by every status until the next snapshot: their new
// times are recorded once their contents are verified, as a snapshot would record them.
// The written time moves to when the check began, which every recorded time now vouches
// under: a time within the racy window of it is still verified by content next time, exactly
// as after a snapshot. Best effort, under the same conditions as settling racy entries.
void snapshot::record_new_times(Repo& repo, u128 checked_at, std::span<const std::pair<std::string, u128>> times,
                                const std::function<void()>& while_locked) {
  rewrite_unchanged_manifest(repo, while_locked,
                             [&](std::string_view text) { return with_new_times(text, checked_at, times); });
}

namespace {

// The manifest text with the recorded times of `times`' paths replaced and its written time
// moved to `checked_at`; none without a written line.
std::optional<std::string> with_new_times(std::string_view text, u128 checked_at,
                                          std::span<const std::pair<std::string, u128>> times) {
  std::unordered_map<std::string_view, u128> by_path;
  by_path.reserve(times.size());
  for (const auto& [p, t] : times) by_path.emplace(p, t);
  std::string out;
  out.reserve(text.size() + 64);
  bool written = false;
  util::for_each_line(text, [&](std::string_view line) {
    if (!written && line.starts_with("# written=")) {
      out += "# written=" + manifest::format_u128(checked_at);
      out += '\n';
      written = true;
      return;
    }
    // An entry: size, time, digest, content hash, graph key, executable, path.
    std::size_t tabs[7];
    std::size_t n = 0;
    for (std::size_t at = line.find('\t'); at != std::string_view::npos && n < 7; at = line.find('\t', at + 1))
      tabs[n++] = at;
    if (!line.starts_with('#') && n == 6) {
      auto found = by_path.find(line.substr(tabs[5] + 1));
      if (found != by_path.end()) {
        out += line.substr(0, tabs[0] + 1);
        out += manifest::format_u128(found->second);
        out += line.substr(tabs[1]);
        out += '\n';
        return;
      }
    }
    out += line;
    out += '\n';
  });
  if (!written) return std::nullopt;
  return out;
}

}  // namespace

// Racy entries would otherwise be read again by every status until the next snapshot
// rewrites the manifest: once they are verified and the clock is past their window, move the
// written time to when the check began. Best effort: skipped when another command holds the
// working copy or the manifest was replaced since it was read.
void snapshot::settle_racy_entries(Repo& repo, const Manifest& verified, u128 checked_at,
                                   const std::function<void()>& while_locked) {
  const u128 newest_racy = newest_racy_time(verified);
  if (newest_racy == 0 || !(newest_racy + kRacyWindowNs < checked_at)) return;
  rewrite_unchanged_manifest(repo, while_locked, [&](std::string_view text) { return with_written(text, checked_at); });
}

Result<std::optional<store::StagedFile>> snapshot::stage_refreshed_manifest(Repo& repo, bool conflicted,
                                                                          KeyViews graph_keys) {
  using Staged = std::optional<store::StagedFile>;
  auto cached = std::move(repo.manifest_cache);
  repo.manifest_cache.reset();
  const auto path = repo.manifest_path();
  // The manifest read by this command, when the file is still the one it came from, saves
  // reading it again and walking its lines.
  if (cached) {
    auto info = repo.file_system().stat(path);
    if (info && manifest::mtime_ns(*info) == cached->mtime_ns && info->size == cached->size &&
        info->inode == cached->inode) {
      if (Refreshed out; refreshed_from_index(cached->manifest, conflicted, graph_keys, out)) {
        auto w = store::stage_atomic_pieces(path, out.pieces, store::kFileMode, repo.file_system());
        if (!w) return std::unexpected(Error::from_io(std::move(w.error())));
        return Staged(std::move(*w));
      }
    }
  }
  cached.reset();
  // The file is read a block at a time and written as it is read, never held whole: after a
  // commit whose snapshot wrote it there is no copy of it in memory, and a large tree's
  // manifest read and joined again cost twice its size at the end of the commit.
  auto old = repo.file_system().open_read(path);
  if (!old) return Staged{};

  // The new keys by path, looked up without making a string per line.
  std::unordered_map<std::string_view, std::string_view> keys;
  keys.reserve(graph_keys.size());
  for (const auto& [p, k] : graph_keys) keys.emplace(p, k);
  std::string out;
  auto refresh_line = [&](std::string_view line) {
    if (line.starts_with("# conflicted=")) {
      out += conflicted ? "# conflicted=1\n" : "# conflicted=0\n";
      return;
    }
    if (line.starts_with("# uncommitted=")) {
      out += "# uncommitted=0\n";
      return;
    }
    if (!keys.empty()) {
      // Where the line's tabs are; a line with exactly six is an entry.
      std::size_t tabs[7];
      std::size_t n = 0;
      for (std::size_t at = line.find('\t'); at != std::string_view::npos && n < 7; at = line.find('\t', at + 1))
        tabs[n++] = at;
      if (n == 6) {
        auto key = keys.find(line.substr(tabs[5] + 1));
        if (key != keys.end()) {
          out += line.substr(0, tabs[3] + 1);
          out += key->second;
          out += line.substr(tabs[4]);
          out += '\n';
          return;
        }
      }
    }
    out += line;
    out += '\n';
  };
  bool read_failed = false;
  auto written = store::stage_atomic_produced(
      path, store::kFileMode, repo.file_system(), [&](const store::StagedWriter& write) -> fs::IoResult<bool> {
        auto size = (*old)->size();
        if (!size) {
          read_failed = true;
          return std::unexpected(std::move(size.error()));
        }
        constexpr std::size_t kBlock = std::size_t{1} << 20;
        out.reserve(kBlock + (std::size_t{4} << 10));
        std::string held;  // a line not yet ended, then the block read after it
        for (std::uint64_t at = 0; at < *size;) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, *size - at));
          const std::size_t kept = held.size();
          held.resize(kept + n);
          auto r = (*old)->read_exact_at(at, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(held.data()) + kept, n));
          if (!r) {
            read_failed = true;
            return std::unexpected(std::move(r.error()));
          }
          at += n;
          // Whole lines only: the rest waits for the next block (or ends the text unfinished).
          const std::size_t last = held.rfind('\n');
          if (last == std::string::npos) continue;
          util::for_each_line(std::string_view(held).substr(0, last + 1), refresh_line);
          held.erase(0, last + 1);
          if (out.size() >= kBlock) {
            if (auto w = write(out); !w) return std::unexpected(std::move(w.error()));
            out.clear();
          }
        }
        util::for_each_line(held, refresh_line);  // a last line without a line feed
        if (auto w = write(out); !w) return std::unexpected(std::move(w.error()));
        return true;
      });
  if (!written) {
    if (read_failed) return Staged{};  // as when it cannot be opened: the cache is made anew
    return std::unexpected(Error::from_io(std::move(written.error())));
  }
  return std::move(*written);
}

namespace {

std::vector<std::pair<std::string_view, std::string_view>> views_of(
    const std::unordered_map<std::string, std::string>& graph_keys) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(graph_keys.size());
  for (const auto& [p, k] : graph_keys) out.emplace_back(p, k);
  return out;
}

}  // namespace

Result<std::optional<store::StagedFile>> snapshot::stage_refreshed_manifest(
    Repo& repo, bool conflicted, const std::unordered_map<std::string, std::string>& graph_keys) {
  return stage_refreshed_manifest(repo, conflicted, KeyViews(views_of(graph_keys)));
}

Result<std::optional<store::StagedFile>> snapshot::stage_refreshed_manifest(Repo& repo, bool conflicted,
                                                                          const PathKeys& graph_keys) {
  // The keys' digits are written out only now, once the state they came from is gone.
  std::string digits;
  digits.reserve(graph_keys.size() * 64);
  for (std::size_t i = 0; i < graph_keys.size(); ++i) digits += graph_keys.key(i).to_hex();
  std::vector<std::pair<std::string_view, std::string_view>> views;
  views.reserve(graph_keys.size());
  for (std::size_t i = 0; i < graph_keys.size(); ++i)
    views.emplace_back(graph_keys.path(i), std::string_view(digits).substr(i * 64, 64));
  return stage_refreshed_manifest(repo, conflicted, KeyViews(views));
}

namespace {

template <class Keys>
Result<void> stage_and_place(Repo& repo, bool conflicted, const Keys& graph_keys) {
  auto staged = snapshot::stage_refreshed_manifest(repo, conflicted, graph_keys);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return snapshot::place_refreshed_manifest(repo, conflicted, std::move(*staged));
}

}  // namespace

Result<void> snapshot::refresh_manifest(Repo& repo, bool conflicted,
                                        const std::unordered_map<std::string, std::string>& graph_keys) {
  return stage_and_place(repo, conflicted, graph_keys);
}

Result<void> snapshot::refresh_manifest_keys(Repo& repo, bool conflicted, const PathKeys& graph_keys) {
  return stage_and_place(repo, conflicted, graph_keys);
}

Result<void> snapshot::place_refreshed_manifest(Repo& repo, bool conflicted, std::optional<store::StagedFile> staged) {
  if (!staged) {
    // No readable manifest: the working copy is scanned and a new one written.
    auto scan = scan_working_copy(repo, std::nullopt, TrackedMap{});
    if (!scan) return std::unexpected(std::move(scan.error()));
    return repo.write_manifest(conflicted, false, *scan, {});
  }
  if (auto placed = staged->place(); !placed) return std::unexpected(Error::from_io(std::move(placed.error())));
  return {};
}

}  // namespace vek
