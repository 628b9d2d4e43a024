// vek fsck: every finding of the integrity check with its severity glyph, then a verdict; exit 1
// when any finding is an error.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/check/fsck.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

namespace {

std::string counted(std::uint64_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

std::string report_json(const check::FsckReport& r, std::uint64_t errors, std::uint64_t warnings) {
  std::vector<std::string> problems;
  for (const check::FsckFinding& f : r.problems)
    problems.push_back(fsck_problem_json(f.severity == check::FsckSeverity::Error, f.object, f.what));
  return json_object({{"ok", json_bool(errors == 0)},
                      {"objects", json_u64(r.objects)},
                      {"ops", json_u64(r.ops)},
                      {"changes", json_u64(r.changes)},
                      {"signed", json_u64(r.signed_changes)},
                      {"unsigned", json_u64(r.unsigned_changes)},
                      {"checkpoints", json_u64(r.checkpoints)},
                      {"attestations", json_u64(r.attestations)},
                      {"errors", json_u64(errors)},
                      {"warnings", json_u64(warnings)},
                      {"problems", json_array(problems)}});
}

}  // namespace

Outcome fsck(bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto spin = ui::spinner("Checking every object\u2026");
  auto report = check::fsck(*repo);
  if (!report) return std::unexpected(Report::from(report.error()));
  spin.clear();
  const std::uint64_t errors = report->error_count();
  const std::uint64_t warnings = report->warning_count();
  const int code = errors > 0 ? 1 : 0;
  if (json) {
    std::cout << report_json(*report, errors, warnings) << "\n";
    return code;
  }
  std::cout << "Checked " << counted(report->objects, "object") << ", " << counted(report->ops, "operation") << ", "
            << counted(report->changes, "change") << " (" << report->signed_changes << " signed or sealed, "
            << report->unsigned_changes << " unsigned), " << counted(report->checkpoints, "checkpoint") << ", "
            << counted(report->attestations, "attestation") << ".\n";
  const std::string error_glyph = ui::red_bold(ui::glyph(ui::glyphs::kFailure));
  for (const check::FsckFinding& f : report->problems) {
    std::string mark = f.severity == check::FsckSeverity::Error ? error_glyph
                                                                : ui::yellow(ui::glyph(ui::glyphs::kWarning));
    std::string object = f.object ? ui::dim("#" + f.object->to_hex_prefix(12)) + " " : "";
    std::cout << mark << " " << object << ui::escape_controls(f.what) << "\n";
  }
  if (report->problems.empty()) {
    std::cout << ui::success("No problems found.") << "\n";
  } else if (errors > 0) {
    std::cout << error_glyph << " " << counted(errors, "error") << " and " << counted(warnings, "warning")
              << ". Fetch missing objects from a remote with `vek pull`, or clone afresh and compare.\n";
  } else {
    std::cout << ui::success("Sound, with " + counted(warnings, "warning") + ".") << "\n";
  }
  return code;
}

}  // namespace vek::cli
