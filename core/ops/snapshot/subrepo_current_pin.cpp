// Where a nested repository stands now, asked of the repository itself or of `git`, and the
// services the working-copy scan asks of nested repositories.
#include <sys/stat.h>

#include "core/repo/repo.hpp"
#include "core/ops/snapshot/subrepo_pins.hpp"
#include "core/process/git_command.hpp"
#include "core/process/process.hpp"
#include "core/util/utf8.hpp"

namespace vek::subrepo {

namespace {

// Nested repositories are their own: looked at through the plain file system, as they are
// opened.
bool has_entry(const std::filesystem::path& p) { return fs::posix().stat(p).has_value(); }

// Bytes that are not valid UTF-8 are replaced rather than rejected, so the result can be put in a
// message or a text field.
std::string trimmed_text(const Bytes& b) { return std::string(utf8::trim(utf8::lossy(as_text(b)))); }

}  // namespace

// Gives the command's standard output, trimmed, so the newline git prints after a hash is gone. A
// git that cannot be run and one that exits with failure are both errors; the second carries the
// arguments and what git wrote to standard error.
Result<std::string> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto cmd = process::git_command(dir, args);
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  auto out = process::run(*cmd);
  if (!out) return fail_msg("running git: " + out.error().io.message);
  if (!out->success()) {
    std::string joined;
    for (const auto& a : args) {
      if (!joined.empty()) joined += ' ';
      joined += a;
    }
    return fail_msg("git " + joined + " in " + dir.string() + ": " + trimmed_text(out->err));
  }
  return trimmed_text(out->out);
}

Result<SubrepoPin> current_pin(const std::filesystem::path& dir, const std::optional<std::string>& name) {
  // Looked for first, so a directory holding both ".vek" and ".git" is pinned as a vek repository.
  if (has_entry(dir / ".vek")) {
    auto repo = Repo::open(dir, fs::posix());
    if (!repo) return std::unexpected(std::move(repo.error()));
    auto id = repo->id();
    if (!id) return std::unexpected(std::move(id.error()));
    auto wc = repo->working_copy_change();
    if (!wc) return std::unexpected(std::move(wc.error()));
    // The heads are the dependencies of the working-copy change, not that change itself. `name`
    // plays no part here: the bookmark comes from the nested repository's own configuration.
    return SubrepoPin(VekPin{*id, wc->second.deps, repo->config.bookmark});
  }
  if (has_entry(dir / ".git")) {
    // In a repository without a commit yet, HEAD resolves to nothing and git fails, so the caller
    // gets an error rather than an empty pin.
    auto sha = run_git(dir, {"rev-parse", "HEAD"});
    if (!sha) return std::unexpected(std::move(sha.error()));
    return SubrepoPin(GitPin{std::move(*sha), name.value_or("HEAD")});
  }
  return fail_msg(dir.string() + " is not a repository");
}

SubrepoServices subrepo_services() {
  SubrepoServices s;
  s.declarations = [](const std::filesystem::path& root) {
    std::map<std::string, std::optional<std::string>> out;
    // Only the path and the ref name are passed on; the url and the kind are dropped.
    for (auto& [path, entry] : read_vekmodules(root)) out.emplace(path, entry.ref_name);
    return out;
  };
  s.current_pin = [](const std::filesystem::path& dir, const std::optional<std::string>& setting) -> Result<Bytes> {
    auto pin = current_pin(dir, setting);
    if (!pin) return std::unexpected(std::move(pin.error()));
    return encode_pin(*pin);
  };
  return s;
}

}  // namespace vek::subrepo
