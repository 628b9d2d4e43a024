/*
 * Lets the command dispatch call a handler without knowing its source: values arrive typed as
 * arguments and the result goes back as an Outcome. Optional parameters keep a value that was not
 * given apart from an empty or zero one, leaving the default to the handler. Order matters,
 * because many neighbouring parameters share a type and a swapped pair would still compile. The
 * receipt and proposal handlers live in namespaces of their own, so names such as show, seal and
 * verify can repeat without clashing.
 */
#pragma once
// Every command handler, with the values the dispatch hands it, in the handler's own order.
// Each returns an exit code or an error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>

#include "cli/args/model.hpp"
#include "cli/outcome.hpp"
#include "cli/records.hpp"

namespace vek::cli {

// One handler, bisect_mark, serves all three verdicts, so a new verdict needs a value here rather
// than another declaration.
enum class BisectVerdict { Bad, Good, Skip };
using TlsPair = std::optional<std::pair<Path, Path>>;

// Set-up and local commands.
Outcome init(const OptPath& path, bool bare);
Outcome sparse(const TextList& paths);
Outcome status(bool json);
Outcome prompt(const Text& format, bool glyphs, const OptText& color);
Outcome commit(const Text& message, const TextList& depends_on, const TextList& paths, bool interactive,
               const IndexList& hunks);
// Both arguments are Text: the change comes first and its target second, and the compiler cannot
// notice a swap.
Outcome squash(const Text& change, const Text& into);
Outcome rebase(const Text& change, const TextList& onto);
Outcome blame(const Text& path, bool json);
Outcome bisect_start();
Outcome bisect_mark(BisectVerdict verdict, const TextList& changes);
Outcome bisect_run(const TextList& command);
Outcome bisect_status(bool json);
Outcome bisect_reset();
// An absent limit is distinct from a limit of 0. Inside vek::cli an unqualified log finds this
// function and hides the C library's ::log.
Outcome log(std::optional<std::size_t> limit, bool verbose, const OptText& path, const OptText& lines, bool json);
Outcome diff(const OptText& change, bool json);
Outcome cat(const Text& path, const OptText& change);
// man has a local variable of this name, which hides the function within that body.
Outcome root(bool json);
Outcome version(bool json);
Outcome discard(const TextList& paths, const IndexList& hunks);
Outcome hunks(bool json);
Outcome describe(const Text& message, const OptText& change);
Outcome describe_name(bool json);
Outcome amend(const OptText& message, const OptText& into);
Outcome split(const Text& change, const TextList& paths);
Outcome abandon(const Text& change);
Outcome show(const Text& change, bool json);
// Three bools in a row accept each other's values silently, so a call must keep to discard, carry,
// finish.
Outcome checkout(const TextList& changes, bool discard, bool carry, bool finish);
Outcome resolve(bool json);
Outcome undo();
Outcome checkpoint();
// Writes the completion script of `shell` for the program `name`; it reports nothing of its own.
void completions(CompletionShell shell, const args::CommandDef& tree, std::string_view name, std::ostream& out);
Outcome man(const OptPath& dir);
Outcome doctor(bool offline, bool json);
Outcome fsck(bool json, bool repair, const OptText& remote);
Outcome gc(bool now);
Outcome op_log(bool json);
Outcome lock(const Text& path);
Outcome unlock(const Text& path);
Outcome workspace_add(const Path& path, const TextList& changes);
Outcome workspace_list(bool json);
Outcome workspace_forget(const Text& workspace);
Outcome bookmark_create(const Text& name, const TextList& changes, bool upto, bool only, const OptText& from);
// Takes the same leading arguments as bookmark_create but has no from.
Outcome bookmark_set(const Text& name, const TextList& changes, bool upto, bool only);
Outcome bookmark_delete(const Text& name);
Outcome bookmark_list(bool json);
Outcome bookmark_switch(const Text& name, bool discard, bool carry);
Outcome merge(const Text& bookmark);
// The message comes last here, while commit takes it first.
Outcome tag_create(const Text& name, const TextList& changes, const Text& message);
Outcome tag_list(bool json);

// Collaboration commands.
Outcome clone(const Text& url, const OptPath& dest, const OptText& max_blob, const TextList& sparse,
              std::optional<std::uint32_t> depth);
Outcome deepen(const Text& remote, std::uint32_t depth);
// The url comes before the path, whereas remote_add takes the name before the url; all of these
// are Text, so mixing up the two orders compiles.
Outcome submodule_add(const Text& url, const Text& path, const OptText& bookmark);
Outcome submodule_update(bool init, const TextList& paths);
Outcome submodule_status(bool json);
Outcome submodule_remove(const Text& path);
Outcome remote_add(const Text& name, const Text& url);
Outcome remote_remove(const Text& name);
Outcome remote_list(bool json);
Outcome fetch(const OptText& remote, bool json);
Outcome pull(const OptText& remote, bool json);
Outcome push(const OptText& remote, bool force, const OptText& bookmark, bool json);
// The name is required here, while push takes its bookmark as optional.
Outcome push_delete(const OptText& remote, const Text& name, bool json);
// Groups five limits of one type so that callers set them by name instead of by position. A member
// left unset is 0, and serve decides what that means.
struct ServeLimits {
  std::uint64_t max_push_bytes = 0, read_timeout = 0, idle_timeout = 0, max_connections = 0, reply_memory = 0;
};
// tls holds both paths in one optional, so a caller passes the pair or nothing and cannot give
// just one of them.
Outcome serve(const Path& root, const Text& bind, const TextList& tokens, const OptPath& token_file, const TlsPair& tls,
              const ServeLimits& limits);
Outcome identity_create(const OptText& name, const OptText& email, bool local, std::optional<std::uint64_t> expires);
Outcome identity_show();
Outcome identity_export(const OptPath& path);
Outcome identity_sign_challenge(const Text& challenge, bool json);
Outcome identity_rotate();
// Unlike identity_create, where expires may be absent, a renewal has to be given a value.
Outcome identity_renew(std::uint64_t expires);
Outcome identity_revoke(const OptText& key, const Text& reason);
Outcome identity_delegate_add(const Path& identity_file);
Outcome identity_delegate_remove(const Text& key);
Outcome identity_delegate_list();
Outcome seal(const TextList& changes, bool json);
Outcome verify(const OptText& change, bool json);
Outcome git_export(const Path& git_dir, const OptText& branch);
Outcome git_fetch(const Text& url, const Text& branch);
Outcome git_push(const Text& url, const Text& branch);
Outcome git_verify(const Path& git_dir, const Text& branch, std::optional<std::size_t> last);
// The source git_dir comes before dest, and both are Path.
Outcome git_import(const Path& git_dir, const Path& dest, const Text& branch);
Outcome policy_init();
Outcome policy_show(bool json);
Outcome policy_grant(const Path& identity_file, const OptText& pattern, const OptPath& out);
Outcome policy_revoke(const Text& key, const OptPath& out);
Outcome policy_root_add(const Path& identity_file, const OptPath& out);
Outcome policy_root_remove(const Text& key, const OptPath& out);
Outcome policy_root_threshold(std::uint32_t n, const OptPath& out);
Outcome policy_sign(const Path& proposal, const OptPath& out);
Outcome config(const Text& key, const Text& value, bool user);

}  // namespace vek::cli

namespace vek::receipt {
using cli::Outcome;
Outcome list(const cli::OptText& rev, bool json);
Outcome show(const cli::Text& receipt, const cli::OptText& rev, bool json);
// The trailing underscore is needed because export is a C++ keyword; import_ below follows the
// same form, import having a special meaning since C++20 modules.
Outcome export_(const cli::Text& receipt, const cli::Text& file, const cli::OptText& rev);
Outcome verify(const cli::Text& file, bool json);
Outcome import_(const cli::Text& file);
}  // namespace vek::receipt

namespace vek::proposal {
using cli::Outcome;
// A function separate from cli::seal: this one takes a single proposal, that one a list of
// changes.
Outcome seal(const cli::Text& proposal, bool json);
Outcome show(const cli::Text& url, bool json);
Outcome land(const cli::Text& url, bool force);
}  // namespace vek::proposal
