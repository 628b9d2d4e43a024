// vek bisect start|good|bad|skip|run|status|reset: each step one call of the search and one
// report.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "cli/open_repo.hpp"
#include "cli/resolve_heads.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/bisect/bisect.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

namespace {

// Gives the plural for any count but one: 1 with "head" gives "1 head", while 0 and 2 give "0
// heads" and "2 heads". Words that don't form their plural with "s" don't fit.
std::string counted(std::uint64_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// The lines of an answer and its exit code: 1 when the search ended inconclusive.
Outcome report(Repo& repo, const bisect::Status& status) {
  const std::string info = ui::dim(ui::glyph(ui::glyphs::kInfo));
  // The get_if tests are tried in turn and each branch returns, so exactly one state is printed.
  // The mark, run and status handlers all end here, which keeps their wording and exit codes the
  // same.
  if (const auto* s = std::get_if<bisect::NeedMarks>(&status)) {
    // A missing good mark is asked for first: 0 good and 0 bad gives the good hint, and 2 good and
    // 0 bad gives the bad one.
    const std::string hint = s->good == 0 ? "mark a known-good change or bookmark: vek bisect good CHANGE"
                                          : "mark a known-bad change or bookmark: vek bisect bad CHANGE";
    std::cout << info << " "
              << ui::dim(std::to_string(s->good) + " good, " + std::to_string(s->bad) + " bad;") << " "
              << ui::dim(hint) << "\n";
    return 0;
  }
  if (const auto* s = std::get_if<bisect::Testing>(&status)) {
    std::cout << ui::success("Testing") << " " << ui::dim(counted(s->heads.size(), "head") + " in the state under test;")
              << " "
              << ui::dim(std::to_string(s->remaining) + " candidates left, about " + std::to_string(s->steps_left) +
                         " more steps")
              << "\n";
    std::cout << "  " << info << " " << ui::dim("run your test, then vek bisect good | bad | skip") << "\n";
    return 0;
  }
  if (const auto* s = std::get_if<bisect::Found>(&status)) {
    // The status carries only the culprit's hash, so the change is loaded for its id and message.
    // If that load fails, the command fails although the search had its answer.
    auto change = repo.store.load_change(s->culprit);
    if (!change) return std::unexpected(Report::from(Error::from_store(std::move(change.error()))));
    // The message is free text, so its subject line is escaped before it reaches the terminal.
    std::cout << ui::success("Found") << " " << ui::cyan_bold(change->change_id.to_hex_prefix(8)) << " "
              << ui::dim("#" + s->culprit.to_hex_prefix(12)) << "  "
              << ui::bold(ui::escape_controls(ui::subject_line(change->message))) << "\n";
    std::cout << "  " << info << " "
              << ui::dim("the first change whose inclusion makes the state bad; vek bisect reset to return") << "\n";
    return 0;
  }
  // The three other states have returned by now. If the variant gained another state without a
  // branch above, std::get would throw std::bad_variant_access here.
  const auto& s = std::get<bisect::Inconclusive>(status);
  std::cout << ui::yellow(ui::glyph(ui::glyphs::kWarning)) << " "
            << ui::yellow("every remaining candidate was skipped (" + counted(s.candidates.size(), "change") +
                          "); vek bisect reset to return")
            << "\n";
  return 1;
}

// A reader must look at "state" first, since it decides which other keys are present: "culprit"
// comes only with "found", "candidates" only with "inconclusive".
std::string status_json(const bisect::Status& status) {
  if (const auto* s = std::get_if<bisect::NeedMarks>(&status))
    return json_object({{"state", json_string("need-marks")}, {"good", json_u64(s->good)}, {"bad", json_u64(s->bad)}});
  if (const auto* s = std::get_if<bisect::Testing>(&status))
    return json_object({{"state", json_string("testing")},
                        {"heads", json_hashes(s->heads)},
                        {"remaining", json_u64(s->remaining)},
                        {"steps_left", json_u64(s->steps_left)}});
  if (const auto* s = std::get_if<bisect::Found>(&status))
    return json_object({{"state", json_string("found")}, {"culprit", json_hash(s->culprit)}});
  const auto& s = std::get<bisect::Inconclusive>(status);
  return json_object({{"state", json_string("inconclusive")}, {"candidates", json_hashes(s.candidates)}});
}

}  // namespace

Outcome bisect_start() {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  // Only success or failure is taken from the start, so there is no status to hand to report; the
  // next steps are printed directly instead.
  if (auto r = bisect::start(*repo); !r) return std::unexpected(Report::from(r.error()));
  std::cout << ui::success("Started") << " bisect; " << ui::dim("now: vek bisect good CHANGE and vek bisect bad CHANGE")
            << "\n";
  return 0;
}

Outcome bisect_mark(BisectVerdict verdict, const TextList& changes) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  // The names are resolved before anything is marked, so one that can't be resolved ends the
  // command with no mark made.
  auto heads = resolve_head_list(*repo, changes);
  if (!heads) return std::unexpected(std::move(heads.error()));
  // Translates the command line's verdict into the search's own type. Whatever is neither Good nor
  // Bad becomes Skip, so a verdict added to BisectVerdict would count as a skip until it gets its
  // own case.
  const bisect::Verdict v = verdict == BisectVerdict::Good  ? bisect::Verdict::Good
                            : verdict == BisectVerdict::Bad ? bisect::Verdict::Bad
                                                            : bisect::Verdict::Skip;
  auto status = bisect::mark(*repo, v, *heads);
  if (!status) return std::unexpected(Report::from(status.error()));
  return report(*repo, *status);
}

Outcome bisect_run(const TextList& command) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto status = bisect::run(*repo, command);
  if (!status) return std::unexpected(Report::from(status.error()));
  // The exit code comes from the state the run ended in: 0 when a culprit was found, 1 when it was
  // inconclusive.
  return report(*repo, *status);
}

Outcome bisect_status(bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  // The result has two layers: the outer one is an error, the inner one is empty when no bisect is
  // in progress. Hence the check of *status before **status is read.
  auto status = bisect::status(*repo);
  if (!status) return std::unexpected(Report::from(status.error()));
  if (json) {
    // With JSON the exit code is 0 for every state, inconclusive included, while the text form
    // returns 1 for that one. Scripts must read "state".
    std::cout << (*status ? status_json(**status) : std::string("null")) << "\n";
    return 0;
  }
  // Having no bisect is a normal answer, not a failure, so the exit code stays 0.
  if (!*status) {
    std::cout << ui::dim("No bisect in progress.") << "\n";
    return 0;
  }
  return report(*repo, **status);
}

Outcome bisect_reset() {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  // The working copy is reported as restored only once the reset has returned without an error.
  if (auto r = bisect::reset(*repo); !r) return std::unexpected(Report::from(r.error()));
  std::cout << ui::success("Reset") << " bisect; working copy restored\n";
  return 0;
}

}  // namespace vek::cli
