/*
 * Reports edits in files whose changes are held back while conflict markers remain. For such a
 * path, the text the snapshot rendered is compared by line with what the file holds now, and the
 * differences follow a heading line.
 */
#include "core/ops/history/kept_markers.hpp"

#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/diff/line_diff.hpp"
#include "core/diff/myers.hpp"
#include "core/error/try.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/repo/repo.hpp"
#include "core/util/escape.hpp"
#include "core/worktree/beneath.hpp"

namespace vek::history {

namespace {

std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

void put_line(std::string& out, char sign, ByteView line) {
  out += sign;
  out += text_of(line);
  if (line.empty() || line.back() != '\n') out += '\n';
}

// Every line of `before` missing from `after` behind "-", every new line of `after` behind "+",
// in text order, with no context.
std::string line_changes(ByteView before, ByteView after) {
  const std::vector<ByteView> a = diff::split_lines(before), b = diff::split_lines(after);
  std::unordered_map<std::string_view, std::uint32_t> ids;
  // Both sides share one id table, so equal lines get equal numbers and the diff compares
  // integers. The keys are views into the two texts, which must outlive the table.
  auto intern = [&](const std::vector<ByteView>& lines) {
    std::vector<std::uint32_t> out;
    out.reserve(lines.size());
    for (ByteView l : lines) out.push_back(ids.try_emplace(text_of(l), static_cast<std::uint32_t>(ids.size())).first->second);
    return out;
  };
  const std::vector<std::uint32_t> ia = intern(a), ib = intern(b);
  std::string out;
  std::uint32_t i = 0, j = 0;
  auto runs = diff::myers(ia, ib);
  // An empty run at both ends makes the loop flush what follows the last match. For lines a, b
  // against a, c the runs are {0,0,1} and {2,2,0}: the first skips a, the second writes -b and +c.
  runs.push_back({static_cast<std::uint32_t>(a.size()), static_cast<std::uint32_t>(b.size()), 0});
  for (const diff::EqualRun& run : runs) {
    for (; i < run.a; ++i) put_line(out, '-', a[i]);
    for (; j < run.b; ++j) put_line(out, '+', b[j]);
    i += run.len;
    j += run.len;
  }
  return out;
}

}  // namespace

Result<std::string> kept_markers_text(Repo& repo, const WorkingCopySnapshot& snap) {
  std::string out;
  std::optional<repo::Beneath> beneath;
  for (const PathChange& pc : snap.path_changes) {
    if (pc.kind != PathChangeKind::ConflictEdited) continue;
    out += "--- " + util::escape_path(pc.path) + " (conflict markers remain: its edits are recorded once they are gone)\n";
    auto rendered = snap.rendered.files.find(pc.path);
    // Without rendered text there is nothing to compare with, so the heading stands alone.
    if (rendered == snap.rendered.files.end() || rendered->second.content.kind != MaterializedContent::Kind::Text)
      continue;
    if (!beneath) beneath.emplace(repo.file_system(), repo.root);
    VEK_TRY(auto now, beneath->read(pc.path));
    out += line_changes(rendered->second.content.bytes, now);
  }
  return out;
}

}  // namespace vek::history
