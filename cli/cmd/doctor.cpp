// vek doctor: the set-up checks by area, each with its health glyph and a hint where the user
// can act; exit 1 when any check fails.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/check/doctor.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/ops/sync/transport.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

namespace {

// Runs the core's set-up checks on the repository and shows them as one JSON document or as text
// grouped by area. The core gets a callback for contacting remotes, so opening a transport stays
// on this side. The worst severity is worked out once and feeds both the JSON "ok" flag and the
// exit code, so the two agree; warnings alone still exit 0.
std::string counted(std::uint64_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// Fail leaves the switch and shares the final return, so a value outside the enum is also shown as
// a failure.
std::string health_mark(check::DoctorHealth h) {
  switch (h) {
    case check::DoctorHealth::Ok: return ui::green(ui::glyph(ui::glyphs::kVerified));
    case check::DoctorHealth::Warning: return ui::yellow(ui::glyph(ui::glyphs::kWarning));
    case check::DoctorHealth::Fail: break;
  }
  return ui::red_bold(ui::glyph(ui::glyphs::kFailure));
}

}  // namespace

Outcome doctor(bool offline, bool json) {
  auto repo = open_repo(false);
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto spin = ui::spinner(offline ? "Checking\u2026" : "Checking, and contacting remotes\u2026");
  check::DoctorOptions options;
  options.contact_remotes = !offline;
  const std::filesystem::path base = repo->root;
  // The callback holds its own copy of the root path. A transport that cannot be opened comes back
  // as a filled optional holding the error, not as an empty one, so the cause reaches the check.
  options.contact = [base](const std::string& url,
                           const sync::ConnectionSettings& settings) -> std::optional<Result<RepoId>> {
    auto transport = sync::open_transport(url, settings, base);
    if (!transport) return Result<RepoId>(std::unexpected(std::move(transport.error())));
    return (*transport)->capabilities();
  };
  const std::vector<check::DoctorCheck> checks = check::doctor(*repo, options);
  // Cleared before either form of output is written, so the spinner does not mix with the results.
  spin.clear();
  const bool failed = check::worst_severity(checks) == check::DoctorHealth::Fail;
  if (json) {
    std::vector<std::string> records;
    for (const check::DoctorCheck& c : checks)
      records.push_back(doctor_check_json(c.area, static_cast<int>(c.health), c.message, c.hint));
    std::cout << json_object({{"ok", json_bool(!failed)}, {"checks", json_array(records)}}) << "\n";
    return failed ? 1 : 0;
  }
  std::string area;
  std::uint64_t problems = 0, warnings = 0;
  for (const check::DoctorCheck& c : checks) {
    // A heading is printed when the area differs from the previous check's, so areas in the order
    // A, A, B give two headings but A, B, A would give three.
    if (c.area != area) {
      area = c.area;
      std::cout << ui::heading(ui::escape_controls(area)) << "\n";
    }
    std::cout << "  " << health_mark(c.health) << " " << ui::escape_controls(c.message) << "\n";
    if (c.hint)
      std::cout << "    " << ui::dim(ui::glyph(ui::glyphs::kDoctorHint)) << " " << ui::dim(ui::escape_controls(*c.hint))
                << "\n";
    if (c.health == check::DoctorHealth::Fail) ++problems;
    if (c.health == check::DoctorHealth::Warning) ++warnings;
  }
  if (problems + warnings == 0) {
    std::cout << ui::success("Everything looks right.") << "\n";
  } else {
    // One failure is enough for the red mark; 0 problems and 2 warnings give the yellow one and "0
    // problems, 2 warnings."
    std::string mark = problems > 0 ? ui::red_bold(ui::glyph(ui::glyphs::kFailure))
                                    : ui::yellow(ui::glyph(ui::glyphs::kWarning));
    std::cout << mark << " " << counted(problems, "problem") << ", " << counted(warnings, "warning") << ".\n";
  }
  return failed ? 1 : 0;
}

}  // namespace vek::cli
