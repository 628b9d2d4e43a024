/*
 * Builds the text of log entries and finds the working copy's condition that goes into them.
 * working_copy_condition tries the cheaper proofs first and takes a snapshot only when they do not
 * settle the matter; log_entry_text uses the result for the working-copy entry alone. Messages,
 * author labels and signature details pass through one escaping helper before they are styled, so
 * that the style codes added afterwards stay intact.
 */
#include "cli/log_view.hpp"

#include "cli/change_signature.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "cli/ui/time.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/snapshot/snapshot_record.hpp"
#include "core/util/utf8.hpp"
#include "core/util/text_lines.hpp"

namespace vek::cli {

namespace {

// Invalid UTF-8 is replaced first, so that the escaping works on well-formed text.
std::string shown(std::string_view text) { return ui::escape_controls(utf8::lossy(text)); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  util::for_each_line(text, [&](std::string_view line) { out.push_back(line); });
  return out;
}

}  // namespace

std::expected<WorkingCopyCondition, Report> working_copy_condition(Repo& repo, std::string_view operation) {
  WorkingCopyCondition out;
  // A bare repository has no working copy, so the defaults stand: clean and not conflicted.
  if (repo.bare) return out;
  // A working copy the manifest vouches for is clean and needs no snapshot.
  auto unchanged = snapshot::manifest_status(repo);
  if (!unchanged) return std::unexpected(Report::from(unchanged.error()));
  if (*unchanged) return out;
  // Uncommitted work or conflicts the last snapshot recorded, the files still as it found
  // them: its paths say what a snapshot now would.
  if (auto proven = snapshot_record::prove_for_reader(repo)) {
    out.clean = proven->record.path_changes.empty();
    out.conflicted = !proven->record.conflicted_paths.empty();
    return out;
  }
  auto snap = snapshot::snapshot_for(repo, operation);
  if (!snap) return std::unexpected(Report::from(snap.error()));
  // The two flags come from separate parts of the snapshot, so clean and conflicted may both hold.
  out.clean = snap->path_changes.empty();
  out.conflicted = State::has_conflicts(snap->rendered);
  return out;
}

std::string graph_line() { return ui::dim(ui::glyph(ui::glyphs::kVerticalRule)); }

std::string more_line(std::size_t hidden) {
  return ui::dim(std::string(ui::glyph(ui::glyphs::kEllipsis)) + " " + std::to_string(hidden) +
                 " more; pass -n to see them");
}

std::vector<std::string_view> message_body(std::string_view message) {
  std::vector<std::string_view> lines = split_lines(message);
  std::vector<std::string_view> body;
  bool leading = true;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (leading && utf8::trim(lines[i]).empty()) continue;
    leading = false;
    body.push_back(lines[i]);
  }
  return body;
}

std::expected<std::string, Report> log_entry_text(Repo& repo, const HistoryEntry& e,
                                                  const WorkingCopyCondition& condition, bool verbose,
                                                  bool may_be_signed, const Result<ui::SignatureStatus>* known) {
  const std::string g = graph_line();
  // The conflict mark is tied to the working-copy entry, since the condition says nothing about
  // other entries.
  std::string out = ui::node_glyph(e.working_copy, e.head, e.working_copy && condition.conflicted);
  out += ' ';
  out += ui::cyan_bold(e.change_id.to_hex_prefix(8));
  const bool resolution = e.kind == ChangeKind::Resolution;
  if (e.working_copy || resolution) {
    std::string words;
    if (e.working_copy) words += ui::yellow("working copy");
    if (e.working_copy && resolution) words += ui::dim(", ");
    if (resolution) words += ui::yellow("resolution");
    out += " " + ui::dim("(") + words + ui::dim(")");
  }
  out += "  ";
  // The clean or uncommitted label stands in for an empty message only; a working copy that has a
  // message shows its subject.
  if (e.working_copy && e.message.empty())
    out += ui::dim(condition.clean ? "(clean)" : "(uncommitted changes)");
  else
    out += ui::bold(shown(ui::subject_line(e.message)));
  out += '\n';

  // Stays empty for the working copy, which then reads "not yet committed" and gets no time and
  // signature line when verbose.
  std::optional<ui::SignatureStatus> status;
  if (!e.working_copy && !may_be_signed) {
    status = ui::SignatureStatus{ui::SignatureUnsigned{}};
  } else if (!e.working_copy) {
    // A known verdict is copied, errors included, so a failure found earlier ends the entry just
    // as a failed lookup does.
    auto s = known ? *known : change_signature(repo, e.hash);
    if (!s) return std::unexpected(Report::from(s.error()));
    status = std::move(*s);
  }
  std::string author = ui::author_label(repo, e.author, e.message);
  if (author.empty()) author = "unknown";  // a "Git-Author:" trailer with no name: never an empty field
  out += g + " " + ui::dim(e.hash.fmt_short()) + ui::separator() + ui::magenta(shown(author)) + ui::separator() +
         ui::dim(ui::relative_time(e.hlc.wall_ms)) + ui::separator() +
         (status ? ui::signature_status(*status) : ui::dim("not yet committed")) + "\n";

  if (verbose) {
    if (status)
      out += g + " " + ui::dim(ui::utc_timestamp(e.hlc.wall_ms) + " " + shown(ui::signature_detail(*status))) + "\n";
    if (!e.deps.empty())
      out += g + " " + ui::dim(ui::glyph(ui::glyphs::kContinuation)) + " " + ui::dim(ui::join_words(e.deps)) + "\n";
    auto body = message_body(e.message);
    if (!body.empty()) {
      out += g + "\n";
      for (std::string_view line : body) out += g + "   " + shown(line) + "\n";
    }
  }
  return out;
}

}  // namespace vek::cli
