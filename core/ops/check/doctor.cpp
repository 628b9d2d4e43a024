// The checks of `vek doctor`, in the order the user meets the problems: the repository, its
// locks, the identity, the author and the portability of the paths; remotes are in
// doctor_remotes.cpp.
#include "core/ops/check/doctor.hpp"

#include <algorithm>
#include <ctime>

#include "core/portable/fs_flags.hpp"
#include "core/portable/names.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/state/state.hpp"
#include "core/ops/trust/keys.hpp"

namespace vek::check {

namespace stdfs = std::filesystem;

// Defined in doctor_remotes.cpp and doctor_manifest.cpp. No header declares them, so a change of
// signature there must be made here too.
void check_remotes(Repo& repo, const DoctorOptions& options, std::vector<DoctorCheck>& out);
void check_manifest(Repo& repo, std::vector<DoctorCheck>& out);

namespace {

constexpr std::uint64_t kDayMs = 86'400'000;
// 2,592,000,000 ms, more than a signed 32-bit integer holds, hence the 64-bit constants.
constexpr std::uint64_t kWarnBeforeMs = 30 * kDayMs;

std::string hex12(const KeyId& key) { return key.to_hex_prefix(12); }

// Wall-clock milliseconds since 1970, the unit in which an identity's expiry is compared: 5 s and
// 250,000,000 ns give 5250.
std::uint64_t now_ms() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A clock set before 1970 counts as 0. Cast to unsigned, a negative second would become a huge
  // time and make an identity with an expiry look expired.
  if (now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

// Reading the current operation is the whole test here. Its error goes into the line as text, and
// the later checks still run.
void check_repository(Repo& repo, std::vector<DoctorCheck>& out) {
  auto current = repo.current_op();
  if (current) {
    out.push_back({"repository", std::string(repo.bare ? "bare repository" : "repository") + " at " + repo.root.string(),
                   std::nullopt, DoctorHealth::Ok});
  } else {
    out.push_back({"repository", "the operation log does not open: " + current.error().to_string(),
                   "run `vek fsck` for details", DoctorHealth::Fail});
  }
}

// The store's own files: a pack index that failed its checks (its pack left aside), and what
// interrupted writes left behind.
void check_store_files(Repo& repo, std::vector<DoctorCheck>& out) {
  // Each damaged index gets its own Fail line, since each names a different file and problem.
  for (const AsidePack& a : repo.store.aside_packs())
    out.push_back({"repository",
                   "pack index " + a.idx_path.filename().string() + " is damaged (" + a.problem +
                       "); the objects of its pack are left aside",
                   "`vek gc` (or `vek fsck --repair`) makes it again from its pack", DoctorHealth::Fail});
  auto temporaries = repo.store.leftover_temporaries();
  // A listing that fails and an empty one both end here without a line. Otherwise all the files
  // share one line with their number and total size.
  if (!temporaries || temporaries->empty()) return;
  std::uint64_t bytes = 0;
  for (const auto& [path, size] : *temporaries) bytes += size;
  const std::size_t n = temporaries->size();
  out.push_back({"repository",
                 std::to_string(n) + " temporary file" + (n == 1 ? "" : "s") + " (" + std::to_string(bytes) +
                     " bytes) left by interrupted writes",
                 "`vek gc` removes " + std::string(n == 1 ? "it" : "them"), DoctorHealth::Warning});
}

// A lock counts as left behind only when the process named in it is gone (when that cannot
// be told, when it is old): a live holder's lock is never offered for deletion.
void check_locks(Repo& repo, std::vector<DoctorCheck>& out) {
  // The operation log's lock comes first, then those of the workspaces; both kinds go through the
  // same staleness test.
  std::vector<stdfs::path> candidates{repo.repo_dir / "ops" / "lock"};
  for (stdfs::path& p : doctor::find_workspace_locks(repo.repo_dir / "workspaces")) candidates.push_back(std::move(p));
  fs::FileSystem& fs = repo.file_system();
  for (const stdfs::path& path : candidates) {
    auto info = fs.stat(path);
    // A lock can be released between the search and this stat, and without a modification time
    // there is no age to tell; either way it is passed over.
    if (!info || !info->mtime) continue;
    if (!workspace::lock_file_is_stale(fs, path)) continue;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t age = static_cast<std::int64_t>(now.tv_sec) - info->mtime->sec;
    // Rounds the age down to whole seconds. With now at 100.2 s and the lock written at 97.9 s,
    // 100 - 97 gives 3, and as .2 is less than .9 it becomes 2 (the true age is 2.3). A lock dated
    // in the future gives a negative age, which the message shows as 0.
    if (now.tv_nsec < static_cast<long>(info->mtime->nsec)) --age;
    out.push_back({"repository",
                   "a lock left by a process that stopped " + std::to_string(std::max<std::int64_t>(age, 0)) +
                       " s ago: " + path.string(),
                   "it is taken over automatically; delete it if no vek command is running", DoctorHealth::Warning});
  }
}

// Adds exactly one line: the cases are tried from no key configured, through an identity or secret
// that is missing, to the expiry, and the first that applies ends the check.
void check_identity(Repo& repo, std::vector<DoctorCheck>& out) {
  const std::string area = "identity";
  const std::string renew = "renew it with `vek identity renew`";
  if (!repo.config.author_key) {
    out.push_back({area, "no signing identity: pushes to a repository with a trust policy will be refused",
                   "create one with `vek identity create`", DoctorHealth::Warning});
    return;
  }
  const KeyId key = *repo.config.author_key;
  const stdfs::path secret = repo.user_keys_dir / (key.to_hex() + ".secret");
  // Only the presence of the file is tested; the secret itself is not read.
  const bool have_secret = repo.file_system().stat(secret).has_value();
  auto identity = trust::identity(repo, key);
  if (!identity) {
    // An identity that cannot be read is no fault while its secret exists, because the first
    // signed change stores it. With neither, the configured key leads nowhere and the line is a
    // Fail.
    if (have_secret)
      out.push_back({area,
                     "identity " + hex12(key) +
                         " has its secret key; it is stored in the repository with your first signed change",
                     std::nullopt, DoctorHealth::Ok});
    else
      out.push_back({area, "identity " + hex12(key) + " is configured but cannot be read: " + identity.error().to_string(),
                     "restore it, or create a new one with `vek identity create`", DoctorHealth::Fail});
    return;
  }
  // From here the identity is readable, so only the secret can still be lacking. It is checked
  // before the expiry, as renewing would be no help without it.
  if (!have_secret) {
    out.push_back({area, "the secret key for " + hex12(key) + " is missing (" + secret.string() + ")",
                   "copy the key file back from a backup; without it nothing can be signed with this identity",
                   DoctorHealth::Fail});
    return;
  }
  const std::string who = identity->name + " <" + identity->email + ">";
  const std::uint64_t now = now_ms();
  // An expiry equal to now already counts as expired. This case must come first: the unsigned
  // subtraction in the next one would wrap for a time in the past. An identity with no expiry
  // falls through to Ok.
  if (identity->expires && *identity->expires <= now) {
    out.push_back({area, who + " expired", renew, DoctorHealth::Fail});
  } else if (identity->expires && *identity->expires - now < kWarnBeforeMs) {
    // The division drops the part day: 36 hours left reads as 1 days, and anything under 24 hours
    // as 0 days.
    out.push_back({area, who + " expires in " + std::to_string((*identity->expires - now) / kDayMs) + " days", renew,
                   DoctorHealth::Warning});
  } else {
    out.push_back({area, who + " (" + hex12(key) + ")", std::nullopt, DoctorHealth::Ok});
  }
}

// Adds exactly one line, and a missing identity outranks a default name: the warning for an empty
// name or an `@localhost` address appears only once author_key is set.
void check_author(Repo& repo, std::vector<DoctorCheck>& out) {
  const std::string& name = repo.config.author_name;
  const std::string& email = repo.config.author_email;
  // The configured name is an identity's to carry: without one, changes name no author at all.
  if (!repo.config.author_key)
    out.push_back({"author", "changes are recorded without an author: " + name + " <" + email +
                                 "> is used only by an identity",
                   "create one with `vek identity create`", DoctorHealth::Warning});
  else if (email.ends_with("@localhost") || name.empty())
    out.push_back({"author", "changes are authored as " + name + " <" + email + ">, a default",
                   "set yours with `vek config --user author.name NAME` and `vek config --user author.email EMAIL`",
                   DoctorHealth::Warning});
  else
    out.push_back({"author", name + " <" + email + ">", std::nullopt, DoctorHealth::Ok});
}

void check_portability(Repo& repo, std::vector<DoctorCheck>& out) {
  auto heads = repo.current_bookmark_state();
  // Without a loaded state there are no paths to judge, so the check adds no line, not even an Ok
  // one.
  if (!heads) return;
  auto state = repo::load_state(repo, *heads);
  if (!state) return;
  auto [tree_problems, entries] = state->tree_entries();
  std::vector<std::string> paths;
  paths.reserve(entries->size());
  for (const auto& [path, entry] : *entries) paths.push_back(path);
  std::vector<std::string> problems = portable::problems(FileSystemFlags::portability_check(), paths);
  // std::unique drops only neighbouring repeats, so the sort has to come first. It also keeps the
  // listed problems in the same order from run to run.
  std::ranges::sort(problems);
  problems.erase(std::unique(problems.begin(), problems.end()), problems.end());
  if (problems.empty()) {
    out.push_back({"portability",
                   "every path of " + repo.config.bookmark + " checks out on Linux, macOS and Windows", std::nullopt,
                   DoctorHealth::Ok});
    return;
  }
  std::string listed;
  // At most five problems are spelled out, while the count covers all of them after repeats are
  // gone. Seven problems read as \"7 path problems\", five texts and an ellipsis; exactly five get
  // no ellipsis.
  for (std::size_t i = 0; i < problems.size() && i < 5; ++i) listed += (i ? "; " : "") + problems[i];
  const std::size_t n = problems.size();
  out.push_back({"portability",
                 std::to_string(n) + " path problem" + (n == 1 ? "" : "s") +
                     " on case-insensitive or Windows file systems: " + listed + (n >= 6 ? "; \u2026" : ""),
                 "rename the paths so they differ by more than case and avoid Windows' reserved names and characters",
                 DoctorHealth::Warning});
}

}  // namespace

// Each check only appends to `out` and returns nothing, so no finding stops the next check and the
// order of these calls is the order of the lines.
std::vector<DoctorCheck> doctor(Repo& repo, const DoctorOptions& options) {
  std::vector<DoctorCheck> out;
  check_repository(repo, out);
  check_store_files(repo, out);
  check_locks(repo, out);
  check_manifest(repo, out);
  check_identity(repo, out);
  check_author(repo, out);
  check_portability(repo, out);
  check_remotes(repo, options, out);
  return out;
}

DoctorHealth worst_severity(const std::vector<DoctorCheck>& checks) {
  DoctorHealth worst = DoctorHealth::Ok;
  // std::max compares the enumerators by value, Ok 0, Warning 1, Fail 2, so their order in the
  // enum is part of this result.
  for (const DoctorCheck& c : checks) worst = std::max(worst, c.health);
  return worst;
}

}  // namespace vek::check
