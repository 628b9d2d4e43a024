// Answers from the manifest instead of a snapshot: the quick status that lets status, log
// and checkout skip the snapshot of a clean working copy, and the refresh after a commit.
#include <sys/stat.h>

#include <algorithm>

#include "core/prompt/dirty.hpp"
#include "core/repo/beneath.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"
#include "core/timings/timings.hpp"
#include "core/util/text_lines.hpp"

namespace vek {

namespace {

// The racy entries were written too close to the manifest for their time to prove anything:
// their contents must still match. `newest` gets the latest time among them (0 with none).
bool racy_entries_match(const Repo& repo, const Manifest& manifest, u128& newest) {
  repo::Beneath beneath(repo.root);
  newest = 0;
  for (const auto& [path, e] : manifest.entries()) {
    if (e.mtime_ns + kRacyWindowNs < manifest.written()) continue;
    newest = std::max(newest, e.mtime_ns);
    struct ::stat st;
    if (!beneath.lstat(path, st)) return false;
    if (S_ISREG(st.st_mode)) {
      if (static_cast<std::uint64_t>(st.st_size) != e.size) return false;
      if (!prompt::content_digest_matches(beneath.read(path), e.digest)) return false;
    } else if (S_ISLNK(st.st_mode)) {
      if (!prompt::link_digest_matches(beneath.read_link(path), e.digest)) return false;
    } else {
      return false;
    }
  }
  return true;
}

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

}  // namespace

Result<bool> Repo::manifest_status() {
  auto phase = timings::start("status: check the manifest");
  auto read = read_manifest();
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return false;
  const Manifest& m = **read;
  if (m.conflicted || m.uncommitted) return false;
  // Subrepos are never judged from the manifest.
  struct ::stat st;
  if (::stat((root / subrepo::kVekmodules).c_str(), &st) == 0) return false;
  // Taken before any content is read: a file changed after this has a later time than the
  // one recorded, so a written time of `checked_at` can never vouch for it.
  const u128 checked_at = manifest::now_ns();
  u128 newest_racy = 0;
  if (!racy_entries_match(*this, m, newest_racy)) return false;
  auto changed = prompt::working_copy_changed(*this);
  if (!changed) return std::unexpected(std::move(changed.error()));
  const bool clean = *changed == std::optional<bool>(false);
  if (clean && newest_racy != 0 && newest_racy + kRacyWindowNs < checked_at) settle_racy_entries(checked_at);
  return clean;
}

// Racy entries would otherwise be read again by every status until the next snapshot
// rewrites the manifest: once they are verified and the clock is past their window, move the
// written time to when the check began. Best effort: skipped when another command holds the
// working copy or the manifest was replaced since it was read.
void Repo::settle_racy_entries(u128 checked_at) {
  auto cached = manifest_cache;
  if (!cached) return;
  auto lock = lock_working_copy(std::chrono::milliseconds(0));
  if (!lock) return;
  const auto path = manifest_path();
  auto info = fs_->stat(path);
  if (!info || manifest::mtime_ns(*info) != cached->mtime_ns || info->size != cached->size ||
      info->inode != cached->inode)
    return;
  auto text = fs_->read_file(path);
  if (!text || text->size() != cached->size) return;
  auto settled = with_written(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), checked_at);
  if (!settled) return;
  manifest_cache.reset();
  (void)store::write_atomic(path, std::string_view(*settled), store::kFileMode, *fs_);
}

Result<void> Repo::refresh_manifest(bool conflicted, const std::unordered_map<std::string, std::string>& graph_keys) {
  manifest_cache.reset();
  const auto path = manifest_path();
  auto old = fs_->read_file(path);
  if (!old) {
    auto scan = scan_working_copy(std::nullopt, TrackedMap{}, GraphKeySource{});
    if (!scan) return std::unexpected(std::move(scan.error()));
    return write_manifest(conflicted, false, *scan, {});
  }

  std::string_view text(reinterpret_cast<const char*>(old->data()), old->size());
  std::string out;
  out.reserve(text.size() + 64);
  util::for_each_line(text, [&](std::string_view line) {
    if (line.starts_with("# conflicted=")) {
      out += conflicted ? "# conflicted=1\n" : "# conflicted=0\n";
      return;
    }
    if (line.starts_with("# uncommitted=")) {
      out += "# uncommitted=0\n";
      return;
    }
    if (!graph_keys.empty() && std::count(line.begin(), line.end(), '\t') == 6) {
      std::size_t f5 = 0;
      for (int i = 0; i < 4; ++i) f5 = line.find('\t', f5) + 1;
      std::size_t f6 = line.find('\t', f5);
      std::size_t f7 = line.find('\t', f6 + 1) + 1;
      auto key = graph_keys.find(std::string(line.substr(f7)));
      if (key != graph_keys.end()) {
        out += line.substr(0, f5);
        out += key->second;
        out += line.substr(f6);
        out += '\n';
        return;
      }
    }
    out += line;
    out += '\n';
  });
  if (auto w = store::write_atomic(path, std::string_view(out), store::kFileMode, *fs_); !w)
    return std::unexpected(Error::from_io(std::move(w.error())));
  return {};
}

}  // namespace vek
