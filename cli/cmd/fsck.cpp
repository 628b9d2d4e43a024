// vek fsck: every finding of the integrity check with its severity glyph, then a verdict; exit 1
// when any finding is an error.
#include <algorithm>
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/check/fsck.hpp"
#include "core/ops/check/repair.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

namespace {

// Checks the repository, repairing it first if asked, and turns the resulting report into JSON or
// text plus an exit code. Both routes fill the same report, so counting, printing and advice are
// shared, and the repair's own outcome is kept beside it for the extra lines. In text the order is
// repairs, totals, findings, verdict, then advice on what to run next. Errors set the exit code to
// 1; warnings alone leave it at 0.
std::string counted(std::uint64_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// A null repaired means no repair was run, and the "repaired" key is then left out altogether, not
// written as null.
std::string report_json(const check::FsckReport& r, std::uint64_t errors, std::uint64_t warnings,
                        const check::RepairOutcome* repaired) {
  std::vector<std::string> problems;
  for (const check::FsckFinding& f : r.problems)
    problems.push_back(fsck_problem_json(f.severity == check::FsckSeverity::Error, f.object, f.what));
  std::string out = json_object({{"ok", json_bool(errors == 0)},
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
  if (!repaired) return out;
  // What --repair did, last, so that the check's keys keep their places.
  out.pop_back();
  // The object's closing brace was just dropped, so text ending in "problems":[]} goes on as
  // "problems":[],"repaired":{...} and the last "}" closes the outer object again.
  return out + ",\"repaired\":" +
         json_object({{"indexes", json_u64(repaired->rebuilt.size())},
                      {"remote", repaired->remote ? json_string(*repaired->remote) : std::string("null")},
                      {"fetched", json_u64(repaired->fetched)}}) +
         "}";
}

// Both remedy and severity must match, so a finding with the right remedy but the other severity
// is not counted.
std::uint64_t count_remedy(const check::FsckReport& r, check::FsckRemedy remedy, check::FsckSeverity severity) {
  return static_cast<std::uint64_t>(std::ranges::count_if(
      r.problems, [&](const check::FsckFinding& f) { return f.remedy == remedy && f.severity == severity; }));
}

// The text is printed as it is; a caller that puts in a remote's name must escape it first, as
// print_advice does.
void advise(const std::string& text) {
  std::cout << "  " << ui::dim(ui::glyph(ui::glyphs::kDoctorHint)) << " " << ui::dim(text) << "\n";
}

// What mends the findings, one line per kind of remedy: the command that does it, or that
// nothing here can.
void print_advice(const check::FsckReport& r, const std::optional<std::string>& remote, bool after_repair) {
  using check::FsckRemedy;
  using check::FsckSeverity;
  const std::uint64_t indexes = count_remedy(r, FsckRemedy::RebuildIndex, FsckSeverity::Error);
  if (indexes > 0) {
    // What else is wrong may be no more than what the pack left aside holds: that is for the
    // check after the rebuild to say, which --repair runs.
    advise("`vek fsck --repair` (or `vek gc`) makes the damaged pack " + std::string(indexes == 1 ? "index" : "indexes") +
           " again from " + (indexes == 1 ? "its pack" : "their packs") + "; objects it holds may be what else is " +
           "missing, and --repair checks again after it");
    // Stopping here holds back the advice on fetching, cloning and gc as well, until the indexes
    // have been rebuilt and checked again.
    return;
  }
  const std::size_t lacking = r.lacking_changes.size() + r.lacking_objects.size();
  if (lacking > 0) {
    const std::string what = ui::count_noun(lacking, "missing or damaged object");
    // Empty without a remote, but the branch for that case does not use it.
    const std::string from = remote ? ui::escape_controls(*remote) : "";
    if (!remote)
      advise("add a remote that holds this history (`vek remote add origin URL`); then `vek fsck --repair` fetches the " +
             what + " from it");
    else if (after_repair)
      advise(from + " does not hold the " + what + " left; `vek fsck --repair --remote NAME` asks another remote");
    else
      advise("`vek fsck --repair` fetches the " + what + " from " + from);
  }
  // These errors have no remedy, so they are told apart from the lacking objects above; both lines
  // can appear in one run.
  const std::uint64_t beyond = count_remedy(r, FsckRemedy::None, FsckSeverity::Error);
  if (beyond > 0)
    advise(ui::count_noun(beyond, "error") + " cannot be repaired by fetching: clone afresh and compare");
  const std::uint64_t temporaries = count_remedy(r, FsckRemedy::Gc, FsckSeverity::Warning);
  if (temporaries > 0)
    advise("`vek gc` removes the leftover temporary " + std::string(temporaries == 1 ? "file" : "files"));
}

// Reports the rebuilt indexes first, then one of three endings: the remote that was asked, even if
// 0 objects came from it; a warning when objects are lacking and there was no remote; or nothing
// when neither holds.
void print_repaired(const check::RepairOutcome& done) {
  const std::size_t lacking = done.report.lacking_changes.size() + done.report.lacking_objects.size();
  for (const RebuiltIndex& r : done.rebuilt) {
    std::string line = ui::success("Rebuilt") + " " + ui::escape_path(r.idx_path.filename().string()) +
                       " from its pack: " + ui::count_noun(r.objects, "object");
    if (r.unreadable_bytes > 0)
      line += "; " + ui::count_noun(r.unreadable_bytes, "byte") + " of damaged records could not be read";
    std::cout << line << "\n";
  }
  if (done.remote)
    std::cout << ui::success("Fetched") << " " << ui::count_noun(done.fetched, "missing or damaged object") << " from "
              << ui::escape_controls(*done.remote) << "\n";
  else if (lacking > 0)
    std::cout << ui::yellow(ui::glyph(ui::glyphs::kWarning)) << " no remote to fetch "
              << ui::count_noun(lacking, "missing or damaged object")
              << " from: name one with --remote, or add one with `vek remote add`\n";
}

}  // namespace

Outcome fsck(bool json, bool repair, const OptText& remote) {
  // The check reports a pack left aside itself.
  auto repo = open_repo(false);
  if (!repo) return std::unexpected(std::move(repo.error()));
  // Worked out even without --repair, because the advice at the end names the remote that a repair
  // would fetch from.
  const std::optional<std::string> source = check::repair_remote(*repo, remote);
  std::optional<check::RepairOutcome> repaired;
  check::FsckReport report;
  if (repair) {
    auto spin = ui::spinner("Checking every object and repairing\u2026");
    auto done = check::repair(*repo, source);
    if (!done) return std::unexpected(Report::from(done.error()));
    spin.clear();
    // Copied, not moved: print_repaired later reads the lacking lists from the outcome's own
    // report, and emptied lists would silence its warning about having no remote.
    report = done->report;
    repaired = std::move(*done);
  } else {
    auto spin = ui::spinner("Checking every object\u2026");
    auto checked = check::fsck(*repo);
    if (!checked) return std::unexpected(Report::from(checked.error()));
    spin.clear();
    report = std::move(*checked);
  }
  const std::uint64_t errors = report.error_count();
  const std::uint64_t warnings = report.warning_count();
  // With --repair this counts the errors in the report the repair returned, so a run that leaves
  // none exits 0.
  const int code = errors > 0 ? 1 : 0;
  if (json) {
    std::cout << report_json(report, errors, warnings, repaired ? &*repaired : nullptr) << "\n";
    return code;
  }
  if (repaired) print_repaired(*repaired);
  std::cout << "Checked " << counted(report.objects, "object") << ", " << counted(report.ops, "operation") << ", "
            << counted(report.changes, "change") << " (" << report.signed_changes << " signed or sealed, "
            << report.unsigned_changes << " unsigned), " << counted(report.checkpoints, "checkpoint") << ", "
            << counted(report.attestations, "attestation") << ".\n";
  const std::string error_glyph = ui::red_bold(ui::glyph(ui::glyphs::kFailure));
  for (const check::FsckFinding& f : report.problems) {
    std::string mark = f.severity == check::FsckSeverity::Error ? error_glyph
                                                                : ui::yellow(ui::glyph(ui::glyphs::kWarning));
    std::string object = f.object ? ui::dim("#" + f.object->to_hex_prefix(12)) + " " : "";
    std::cout << mark << " " << object << ui::escape_controls(f.what) << "\n";
  }
  // Without findings there is nothing to advise on, so the verdict ends the output.
  if (report.problems.empty()) {
    std::cout << ui::success("No problems found.") << "\n";
    return code;
  }
  // For example, 0 errors and 3 warnings print "Sound, with 3 warnings." and exit 0, while 1 error
  // and 0 warnings print "1 error and 0 warnings." and exit 1.
  if (errors > 0)
    std::cout << error_glyph << " " << counted(errors, "error") << " and " << counted(warnings, "warning") << ".\n";
  else
    std::cout << ui::success("Sound, with " + counted(warnings, "warning") + ".") << "\n";
  // The last argument is true only if a repair ran and had a remote; the advice then says that
  // this remote lacks the objects, where it would otherwise suggest fetching from it.
  print_advice(report, source, repaired && repaired->remote);
  return code;
}

}  // namespace vek::cli
