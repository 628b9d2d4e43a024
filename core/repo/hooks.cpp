/*
 * Runs a repository's hook programs and builds the JSON they read. Both forms of run end in the
 * one taking a payload function, which looks for the program, checks who owns the repository
 * directory, starts the process and turns its exit into output or an error. The payload builders
 * only assemble text and touch no files. semantic_deps joins the pieces: it builds a payload, runs
 * the hook and scans the reply for hashes. No state is kept between calls.
 */
#include "core/repo/hooks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "core/portable/json.hpp"
#include "core/process/process.hpp"
#include "core/util/hex.hpp"
#include "core/util/utf8.hpp"

namespace vek::hooks {

Result<HookRun> run(fs::FileSystem& fs, const std::filesystem::path& repo_dir, const std::filesystem::path& root,
                    std::string_view event, std::string_view payload) {
  // The lambda holds only a view of the payload, which is enough because it is called, if at all,
  // before this call returns.
  return run(fs, repo_dir, root, event, [payload] { return std::string(payload); });
}

Result<HookRun> run(fs::FileSystem& fs, const std::filesystem::path& repo_dir, const std::filesystem::path& root,
                    std::string_view event, const std::function<std::string()>& payload) {
  std::filesystem::path program = repo_dir / "hooks" / std::string(event);
  auto hook = fs.stat(program);
  // Only a stat failure other than not-found is an error; an absent hook is the ordinary case and
  // falls through to the empty result below.
  if (!hook && !hook.error().not_found())
    return fail_msg(fs::with_context(hook.error(), "running hook " + std::string(event)).message);
  if (!hook || !hook->is_regular) return HookRun{};
  // Ownership is examined only after a hook has been found, so a repository without one gives no
  // warning.
  auto owner = fs.stat(repo_dir);
  if (!owner || owner->uid != ::geteuid())
    return HookRun{.skipped = "not running hook " + std::string(event) + ": " + repo_dir.string() +
                              " is owned by another user"};

  process::Command cmd;
  cmd.program = program;
  cmd.cwd = root;
  // Inherited VEK_EVENT and VEK_ROOT are dropped before the new values are appended, so the hook
  // does not see two entries for one name.
  cmd.env = process::environment_without({"VEK_EVENT", "VEK_ROOT", "VEK_TOKEN"});
  cmd.env.push_back("VEK_EVENT=" + std::string(event));
  cmd.env.push_back("VEK_ROOT=" + root.string());
  // The payload is built here, after every early return, so a missing or skipped hook costs no
  // serialization.
  cmd.input = to_bytes(payload());
  auto outcome = process::run(cmd);
  if (!outcome) {
    if (outcome.error().kind == process::FailureKind::Wait) return std::unexpected(Error::from_io(outcome.error().io));
    return fail_msg("running hook " + std::string(event) + ": " + outcome.error().io.message);
  }
  if (!outcome->success()) {
    // trimmed is a view into err, so err must outlive it. Standard error of "  bad message\n" from
    // pre-commit gives "hook pre-commit refused: bad message".
    std::string err = utf8::lossy(as_text(outcome->err));
    std::string_view trimmed = utf8::trim(err);
    return fail_msg("hook " + std::string(event) +
                    " refused: " + (trimmed.empty() ? std::string("(no message)") : std::string(trimmed)));
  }
  // On success only standard output is handed back; what the hook wrote to standard error is
  // dropped.
  return HookRun{utf8::lossy(as_text(outcome->out)), true};
}

std::string pre_commit_payload(std::string_view message, std::span<const PathStatus> paths) {
  return "{\"event\":\"pre-commit\",\"message\":" + portable::json_quote(message) + ",\"paths\":" +
         portable::json_array(paths, [](const PathStatus& p) { return portable::json_path_change(p.path, p.status); }) +
         "}";
}

// Unlike the other payloads this one carries no "event" key; the hook can still read the name from
// VEK_EVENT.
std::string semantic_deps_payload(const ChangeId& change_id, std::span<const std::string> touched_paths,
                                  std::span<const CandidateDep> candidates) {
  return "{\"change_id\":" + portable::json_id16(change_id.bytes) +
         ",\"touched_paths\":" + portable::json_texts(touched_paths) + ",\"candidate_deps\":" +
         portable::json_array(
             candidates,
             [](const CandidateDep& c) { return portable::json_change_paths(c.hash, c.change_id, c.paths); }) +
         "}";
}

std::string post_commit_payload(const ChangeId& change_id, const Hash& hash, std::string_view message) {
  return "{\"event\":\"post-commit\",\"change_id\":" + portable::json_id16(change_id.bytes) +
         ",\"hash\":" + portable::json_hash(hash) + ",\"message\":" + portable::json_quote(message) + "}";
}

std::string post_checkout_payload(std::span<const Hash> heads_sorted, std::uint64_t written, std::uint64_t removed) {
  return "{\"event\":\"post-checkout\",\"heads\":" + portable::json_hashes(heads_sorted) +
         ",\"written\":" + std::to_string(written) + ",\"removed\":" + std::to_string(removed) + "}";
}

std::string pre_push_payload(std::string_view remote, std::string_view bookmark, std::span<const Hash> heads) {
  return "{\"event\":\"pre-push\",\"remote\":" + portable::json_quote(remote) +
         ",\"bookmark\":" + portable::json_quote(bookmark) + ",\"heads\":" + portable::json_hashes(heads) + "}";
}

std::string post_fetch_payload(std::string_view remote, std::span<const NamedHeads> bookmarks) {
  return "{\"event\":\"post-fetch\",\"remote\":" + portable::json_quote(remote) + ",\"bookmarks\":" +
         portable::json_array(bookmarks,
                              [](const NamedHeads& b) { return portable::json_named_heads(b.name, b.heads); }) +
         "}";
}

// Scans text instead of parsing JSON, so brackets, commas and quotes merely separate runs of
// digits. The key must have its opening quote directly before it, so an echoed "candidate_deps"
// does not match. Without the key the result is empty, not an error.
std::vector<Hash> parse_semantic_deps_reply(std::string_view output) {
  std::vector<Hash> out;
  auto at = output.find("\"deps\"");
  if (at == std::string_view::npos) return out;
  // 6 is the length of "deps" with both its quotes.
  std::string_view rest = output.substr(at + 6);
  std::size_t i = 0;
  while (i < rest.size()) {
    if (!hex::is_digit(rest[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < rest.size() && hex::is_digit(rest[i])) ++i;
    // The run is measured to its end before its length is tested, so 65 digits yield nothing
    // rather than their first 64, and stray hex letters in other words are ignored.
    if (i - start == 64) {
      if (auto h = Hash::from_hex(rest.substr(start, 64))) out.push_back(*h);
    }
  }
  return out;
}

Result<SemanticDeps> semantic_deps(fs::FileSystem& fs, bool enabled, const std::filesystem::path& repo_dir,
                                   const std::filesystem::path& root, const ChangeId& change_id,
                                   std::span<const std::string> touched_paths,
                                   std::span<const CandidateDep> candidates) {
  if (!enabled) return SemanticDeps{};
  auto ran = run(fs, repo_dir, root, "semantic-deps", semantic_deps_payload(change_id, touched_paths, candidates));
  if (!ran) return std::unexpected(std::move(ran.error()));
  // Without a hook, skipped is empty too, so the caller sees the same result as when the feature
  // is off; only a skipped hook brings a warning.
  if (!ran->ran) return SemanticDeps{{}, std::move(ran->skipped)};
  return SemanticDeps{parse_semantic_deps_reply(ran->output), {}};
}

}  // namespace vek::hooks
