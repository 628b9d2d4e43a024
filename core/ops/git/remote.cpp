/*
 * Fetches a remote's branch into a local mirror and imports it, or exports to the mirror and
 * pushes from there. Both directions start in mirror_branch, which checks the name, settles the
 * URL, gets the mirror and fetches. A push then compares the mirror's fresh tip with the recorded
 * marks before it exports, so that fetch has to come first. Errors from git may quote the URL, so
 * they pass through without_credentials on the way out.
 */
#include "core/ops/git/remote.hpp"

#include <system_error>

#include "core/ops/git/marks.hpp"
#include "core/ops/git/runner.hpp"
#include "core/repo/repo.hpp"
#include "core/util/quote.hpp"

namespace vek::git {

namespace {

// Every text of a failure with the URL's credentials taken out.
Error without_credentials(Error e, std::string_view url) {
  const std::string shown = shown_url(url);
  // Nothing to hide, so the error keeps its own form instead of being flattened to text. An empty
  // URL also ends here, so the search below never looks for an empty string.
  if (shown == url) return e;
  std::string text = e.to_string();
  // The search resumes after the inserted text, so a replacement is never scanned again.
  for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + shown.size()))
    text.replace(at, url.size(), shown);
  return Error::msg(std::move(text));
}

// What git is given: a local path made absolute (git runs in the mirror), anything else as it is.
// A URL that git would read as an option is refused.
Result<std::string> remote_arg(std::string_view url) {
  // The empty test must come first, since front() needs at least one character.
  if (url.empty() || url.front() == '-') return fail_msg(debug_quote(shown_url(url)) + " is not a Git URL or path");
  std::error_code ec;
  // With the error code, a failed lookup counts as "does not exist" instead of throwing, and the
  // text goes to git unchanged.
  if (url.find("://") == std::string_view::npos && std::filesystem::exists(std::filesystem::path(url), ec)) {
    auto full = std::filesystem::absolute(std::filesystem::path(url), ec);
    if (!ec) return full.lexically_normal().string();
  }
  return std::string(url);
}

// A valid name has no ":", so it cannot shift the two sides of the refspecs built from it.
Result<void> check_branch(std::string_view branch) {
  if (!is_ref_name(branch)) return fail_msg(debug_quote(branch) + " is not a valid Git branch name");
  return {};
}

}  // namespace

std::string shown_url(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

Result<BranchFetch> fetch_branch(const std::filesystem::path& mirror, std::string_view url, std::string_view branch) {
  const std::string b(branch), u(url);
  // The "+" lets the mirror's branch move even when the remote's history was rewritten, or when
  // the mirror holds an export whose push failed.
  auto fetched = run(mirror, {"fetch", "-q", u, "+refs/heads/" + b + ":refs/heads/" + b});
  if (fetched) return BranchFetch::Fetched;
  // A successful listing with no output is the only proof of absence; otherwise the fetch's own
  // error is returned.
  auto listed = run(mirror, {"ls-remote", "--heads", u, "refs/heads/" + b});
  // A remote that cannot be listed may well have the branch: what the mirror holds is stale.
  if (!listed || !listed->empty()) return std::unexpected(without_credentials(std::move(fetched.error()), url));
  return BranchFetch::Absent;
}

struct MirroredBranch {
  std::string remote;  // the URL as git is given it
  std::filesystem::path dir;
  BranchFetch fetched;
};

// The branch checked, the remote's mirror found or made, and the branch fetched into it.
Result<MirroredBranch> mirror_branch(Repo& repo, std::string_view url, std::string_view branch) {
  // Checked before a mirror is made or git is run.
  if (auto ok = check_branch(branch); !ok) return std::unexpected(std::move(ok.error()));
  auto remote = remote_arg(url);
  if (!remote) return std::unexpected(std::move(remote.error()));
  auto dir = mirror(repo, *remote);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto fetched = fetch_branch(*dir, *remote, branch);
  if (!fetched) return std::unexpected(without_credentials(std::move(fetched.error()), *remote));
  return MirroredBranch{std::move(*remote), std::move(*dir), *fetched};
}

Result<GitImportSummary> git_fetch(Repo& repo, std::string_view url, std::string_view branch) {
  auto mirrored = mirror_branch(repo, url, branch);
  if (!mirrored) return std::unexpected(std::move(mirrored.error()));
  const auto& [remote, dir, fetched] = *mirrored;
  const std::string b(branch);
  // Absent is tested first because the mirror may still hold the branch from an earlier fetch.
  if (fetched == BranchFetch::Absent || !run(dir, {"rev-parse", "--verify", "-q", "refs/heads/" + b}))
    return fail_msg(shown_url(url) + " has no branch " + debug_quote(branch));
  auto summary = git_import_in_transaction(repo, dir, "refs/heads/" + b,
                                           "vek git fetch " + shown_url(url) + " " + b);
  if (!summary) return std::unexpected(without_credentials(std::move(summary.error()), remote));
  return summary;
}

Result<GitExportSummary> git_push(Repo& repo, std::string_view url, std::string_view branch) {
  auto mirrored = mirror_branch(repo, url, branch);
  if (!mirrored) return std::unexpected(std::move(mirrored.error()));
  const auto& [remote, dir, fetched] = *mirrored;
  const std::string b(branch);
  if (fetched == BranchFetch::Fetched) {
    if (auto tip = run(dir, {"rev-parse", "--verify", "-q", "refs/heads/" + b})) {
      auto marks = read_marks(repo, dir);
      if (!marks) return std::unexpected(std::move(marks.error()));
      // A tip in neither map is a commit this repository has not recorded, so the push stops
      // before the export touches the mirror.
      if (!marks->changes_by_commit.contains(*tip) && !marks->states_by_commit.contains(*tip))
        return fail_msg(shown_url(url) + " " + b + " has commits not yet fetched; run `vek git fetch " + shown_url(url) +
                        "` first");
    }
  }
  auto summary = export_to_git(repo, dir, branch, remote);
  if (!summary) return std::unexpected(without_credentials(std::move(summary.error()), remote));
  // Without a "+", git refuses the push if the remote gained commits since the fetch above.
  auto pushed = run(dir, {"push", "-q", remote, "refs/heads/" + b + ":refs/heads/" + b});
  if (!pushed) return std::unexpected(without_credentials(std::move(pushed.error()), remote));
  return summary;
}

}  // namespace vek::git
