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
// their contents must still match.
bool racy_entries_match(const Repo& repo, const Manifest& manifest) {
  repo::Beneath beneath(repo.root);
  for (const auto& [path, e] : manifest.entries()) {
    if (e.mtime_ns + kRacyWindowNs < manifest.written()) continue;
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
  if (!racy_entries_match(*this, m)) return false;
  auto changed = prompt::working_copy_changed(*this);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == std::optional<bool>(false);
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
