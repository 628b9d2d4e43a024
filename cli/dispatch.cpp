/*
 * Routes a parsed command to the handler function that carries it out. The command is a variant of
 * records, and std::visit picks the overload for the record it holds; a group record visits its
 * own inner variant with the same set of overloads, so nested commands need no second table. Most
 * overloads just unpack the record's fields into arguments, while a few first choose between two
 * handlers or prepare an input. The commit message is one such input: it is read and checked as
 * UTF-8 before the commit handler runs.
 */
#include "cli/dispatch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "cli/args/values.hpp"
#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/read_input.hpp"
#include "cli/tree/tree.hpp"
#include "core/util/utf8.hpp"

namespace vek::cli {
namespace {

// Shared by the file and standard input readers, so both report bad text in the same words.
const char* kNotUtf8 = "stream did not contain valid UTF-8";


// Reads the whole file into memory and accepts it only as valid UTF-8. Failures to open, to read
// and to decode all come back as an IoError, which lets the caller add the file name in one place.
std::expected<std::string, IoError> read_text_file(const Path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is taken at once, before another call can overwrite it.
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  // The result is kept in r so that the descriptor is closed on success and on failure alike,
  // before the text is looked at.
  auto r = read_all(fd);
  ::close(fd);
  // The test of r comes first because a failed read has no text to check; its own error is then
  // returned below.
  if (r && !utf8::is_valid(*r)) return std::unexpected(IoError::other(kNotUtf8));
  return r;
}

// One call per record, each naming the handler its command runs. std::visit does not compile
// while a record of the variant has no line here, so a command cannot be left without a handler.
struct Handlers {
  using C = Command;

  Outcome operator()(const C::Init& x) const { return init(x.path, x.bare); }
  Outcome operator()(const C::Clone& x) const { return clone(x.url, x.dest, x.max_blob, x.sparse, x.depth); }
  Outcome operator()(const C::Deepen& x) const { return deepen(x.remote, x.depth); }
  Outcome operator()(const C::Sparse& x) const { return sparse(x.paths); }
  Outcome operator()(const C::Status& x) const { return status(x.json); }
  Outcome operator()(const C::Prompt& x) const { return prompt(x.format, x.glyphs, x.color); }
  // The message has to be complete before commit is called: a missing, unreadable or badly encoded
  // one returns its error here and the commit handler never starts.
  Outcome operator()(const C::Commit& x) const {
    std::string message;
    if (auto r = read_commit_message(x.message, x.file, message); !r) return r;
    return commit(message, x.depends_on, x.paths, x.interactive, x.hunks);
  }
  Outcome operator()(const C::Squash& x) const { return squash(x.change, x.into); }
  Outcome operator()(const C::Rebase& x) const { return rebase(x.change, x.onto); }
  Outcome operator()(const C::Blame& x) const { return blame(x.path, x.json); }
  Outcome operator()(const C::Log& x) const { return log(x.limit, x.verbose, x.path, x.lines, x.json); }
  Outcome operator()(const C::Diff& x) const { return diff(x.change, x.json); }
  Outcome operator()(const C::Cat& x) const { return cat(x.path, x.change); }
  Outcome operator()(const C::Root& x) const { return root(x.json); }
  Outcome operator()(const C::Version& x) const { return version(x.json); }
  Outcome operator()(const C::Discard& x) const { return discard(x.paths, x.hunks); }
  Outcome operator()(const C::Hunks& x) const { return hunks(x.json); }
  // A message, even an empty one, selects the handler that sets it, on the named change if there
  // is one. Without a message, naming a change is an error, and with neither the call goes to
  // describe_name. The order matters: the second test relies on the message being absent.
  Outcome operator()(const C::Describe& x) const {
    if (x.message) return describe(*x.message, x.change);
    if (x.change) return fail("naming works on the working copy; to change a head's message pass -m");
    return describe_name(x.json);
  }
  Outcome operator()(const C::Amend& x) const { return amend(x.message, x.into); }
  Outcome operator()(const C::Split& x) const { return split(x.change, x.paths); }
  Outcome operator()(const C::Abandon& x) const { return abandon(x.change); }
  Outcome operator()(const C::Show& x) const { return show(x.change, x.json); }
  Outcome operator()(const C::Checkout& x) const { return checkout(x.changes, x.discard, x.carry, x.finish); }
  Outcome operator()(const C::Resolve& x) const { return resolve(x.json); }
  Outcome operator()(const C::Undo&) const { return undo(); }
  Outcome operator()(const C::Checkpoint&) const { return checkpoint(); }
  Outcome operator()(const C::Completions& x) const {
    // The scripts are generated from the same command tree that build_cli returns, so a command
    // added there reaches the completions without an edit here.
    args::CommandDef tree = build_cli();
    completions(x.shell, tree, "vek", std::cout);
    return 0;
  }
  Outcome operator()(const C::Man& x) const { return man(x.dir); }
  Outcome operator()(const C::Doctor& x) const { return doctor(x.offline, x.json); }
  Outcome operator()(const C::Fsck& x) const { return fsck(x.json, x.repair, x.remote); }
  Outcome operator()(const C::Gc& x) const { return gc(x.now); }
  Outcome operator()(const C::Lock& x) const { return lock(x.path); }
  Outcome operator()(const C::Unlock& x) const { return unlock(x.path); }
  Outcome operator()(const C::Merge& x) const { return merge(x.bookmark); }
  Outcome operator()(const C::Fetch& x) const { return fetch(x.remote, x.json); }
  Outcome operator()(const C::Pull& x) const { return pull(x.remote, x.json); }
  Outcome operator()(const C::Push& x) const {
    // Deletion is tested first and takes its own handler, which receives neither force nor
    // bookmark.
    if (x.delete_) return push_delete(x.remote, *x.delete_, x.json);
    return push(x.remote, x.force, x.bookmark, x.json);
  }
  Outcome operator()(const C::Serve& x) const {
    TlsPair tls;
    if (x.tls_cert && x.tls_key) tls = std::make_pair(*x.tls_cert, *x.tls_key);
    // The limits are passed by position, so their order here has to follow ServeLimits: push
    // bytes, read timeout, idle timeout, connections, reply memory. A swap of two values of
    // compatible types would still compile.
    return serve(x.root, x.bind, x.tokens, x.token_file, tls,
                 ServeLimits{x.max_push_bytes, x.read_timeout, x.idle_timeout, x.max_connections, x.reply_memory});
  }
  Outcome operator()(const C::Seal& x) const {
    // The proposal handler runs only when no changes are listed. The namespace is needed to tell
    // it from the plain seal below.
    if (x.proposal && x.changes.empty()) return proposal::seal(*x.proposal, x.json);
    return seal(x.changes, x.json);
  }
  Outcome operator()(const C::Verify& x) const { return verify(x.change, x.json); }
  Outcome operator()(const C::Config& x) const { return config(x.key, x.value, x.user); }

  // A group hands its chosen subcommand on to the same set.
  Outcome operator()(const C::Bisect& x) const { return std::visit(*this, x.command.v); }
  Outcome operator()(const C::Op& x) const { return std::visit(*this, x.command.v); }
  Outcome operator()(const C::Workspace& x) const { return std::visit(*this, x.command.v); }
  Outcome operator()(const C::Bookmark& x) const { return std::visit(*this, x.command.v); }
  Outcome operator()(const C::Submodule& x) const { return std::visit(*this, x.command.v); }
  Outcome operator()(const C::Receipt& x) const { return std::visit(*this, x.command.v); }
  Outcome operator()(const C::Tag& x) const { return std::visit(*this, x.command.v); }
  Outcome operator()(const C::Remote& x) const { return std::visit(*this, x.command.v); }
  Outcome operator()(const C::Identity& x) const { return std::visit(*this, x.command.v); }
  Outcome operator()(const C::Proposal& x) const { return std::visit(*this, x.command.v); }
  Outcome operator()(const C::Git& x) const { return std::visit(*this, x.command.v); }
  Outcome operator()(const C::Policy& x) const { return std::visit(*this, x.command.v); }
  // Delegate is a group inside the identity group, so one command line passes through three
  // visits: Command to Identity, Identity to Delegate, and Delegate to Add, Remove or List.
  // PolicyCommand::Root nests in the same way.
  Outcome operator()(const IdentityCommand::Delegate& x) const { return std::visit(*this, x.command.v); }
  Outcome operator()(const PolicyCommand::Root& x) const { return std::visit(*this, x.command.v); }

  Outcome operator()(const BisectCommand::Start&) const { return bisect_start(); }
  // Good, Bad and Skip share one handler and differ in the verdict. Good and Bad pass on the
  // changes named, while Skip has none to name and passes an empty list.
  Outcome operator()(const BisectCommand::Good& x) const { return bisect_mark(BisectVerdict::Good, x.changes); }
  Outcome operator()(const BisectCommand::Bad& x) const { return bisect_mark(BisectVerdict::Bad, x.changes); }
  Outcome operator()(const BisectCommand::Skip&) const { return bisect_mark(BisectVerdict::Skip, {}); }
  Outcome operator()(const BisectCommand::Run& x) const { return bisect_run(x.command); }
  Outcome operator()(const BisectCommand::Status& x) const { return bisect_status(x.json); }
  Outcome operator()(const BisectCommand::Reset&) const { return bisect_reset(); }

  Outcome operator()(const OpCommand::Log& x) const { return op_log(x.json); }

  Outcome operator()(const WorkspaceCommand::Add& x) const { return workspace_add(x.path, x.changes); }
  Outcome operator()(const WorkspaceCommand::List& x) const { return workspace_list(x.json); }
  Outcome operator()(const WorkspaceCommand::Forget& x) const { return workspace_forget(x.workspace); }

  Outcome operator()(const BookmarkCommand::Create& x) const {
    return bookmark_create(x.name, x.changes, x.upto, x.only, x.from);
  }
  Outcome operator()(const BookmarkCommand::Set& x) const { return bookmark_set(x.name, x.changes, x.upto, x.only); }
  Outcome operator()(const BookmarkCommand::Delete& x) const { return bookmark_delete(x.name); }
  Outcome operator()(const BookmarkCommand::List& x) const { return bookmark_list(x.json); }
  Outcome operator()(const BookmarkCommand::Switch& x) const { return bookmark_switch(x.name, x.discard, x.carry); }

  Outcome operator()(const SubmoduleCommand::Add& x) const { return submodule_add(x.url, x.path, x.bookmark); }
  Outcome operator()(const SubmoduleCommand::Update& x) const { return submodule_update(x.init, x.paths); }
  Outcome operator()(const SubmoduleCommand::Status& x) const { return submodule_status(x.json); }
  Outcome operator()(const SubmoduleCommand::Remove& x) const { return submodule_remove(x.path); }

  // The receipt handlers live in a namespace of their own. Without the qualifier, show and verify
  // would mean the handlers of the top-level commands with those names.
  Outcome operator()(const ReceiptCommand::List& x) const { return receipt::list(x.rev, x.json); }
  Outcome operator()(const ReceiptCommand::Show& x) const { return receipt::show(x.receipt, x.rev, x.json); }
  // The underscore is needed because export is a reserved word in C++; delete_ in the push record
  // has it for the same reason.
  Outcome operator()(const ReceiptCommand::Export& x) const { return receipt::export_(x.receipt, x.file, x.rev); }
  Outcome operator()(const ReceiptCommand::Verify& x) const { return receipt::verify(x.file, x.json); }
  Outcome operator()(const ReceiptCommand::Import& x) const { return receipt::import_(x.file); }

  Outcome operator()(const TagCommand::Create& x) const { return tag_create(x.name, x.changes, x.message); }
  Outcome operator()(const TagCommand::List& x) const { return tag_list(x.json); }

  Outcome operator()(const RemoteCommand::Add& x) const { return remote_add(x.name, x.url); }
  Outcome operator()(const RemoteCommand::Remove& x) const { return remote_remove(x.name); }
  Outcome operator()(const RemoteCommand::List& x) const { return remote_list(x.json); }

  Outcome operator()(const IdentityCommand::Create& x) const {
    return identity_create(x.name, x.email, x.local, x.expires);
  }
  Outcome operator()(const IdentityCommand::Show&) const { return identity_show(); }
  Outcome operator()(const IdentityCommand::Export& x) const { return identity_export(x.path); }
  Outcome operator()(const IdentityCommand::SignChallenge& x) const {
    return identity_sign_challenge(x.challenge, x.json);
  }
  Outcome operator()(const IdentityCommand::Rotate&) const { return identity_rotate(); }
  Outcome operator()(const IdentityCommand::Renew& x) const { return identity_renew(x.expires); }
  Outcome operator()(const IdentityCommand::Revoke& x) const { return identity_revoke(x.key, x.reason); }
  Outcome operator()(const DelegateCommand::Add& x) const { return identity_delegate_add(x.identity_file); }
  Outcome operator()(const DelegateCommand::Remove& x) const { return identity_delegate_remove(x.key); }
  Outcome operator()(const DelegateCommand::List&) const { return identity_delegate_list(); }

  // These also need their qualifier: a bare show would name the handler that takes a change.
  Outcome operator()(const ProposalCommand::Show& x) const { return proposal::show(x.url, x.json); }
  Outcome operator()(const ProposalCommand::Land& x) const { return proposal::land(x.url, x.force); }

  Outcome operator()(const GitCommand::Export& x) const { return git_export(x.git_dir, x.branch); }
  Outcome operator()(const GitCommand::Fetch& x) const { return git_fetch(x.url, x.branch); }
  Outcome operator()(const GitCommand::Push& x) const { return git_push(x.url, x.branch); }
  Outcome operator()(const GitCommand::Verify& x) const { return git_verify(x.git_dir, x.branch, x.last); }
  Outcome operator()(const GitCommand::Import& x) const { return git_import(x.git_dir, x.dest, x.branch); }

  Outcome operator()(const PolicyCommand::Init&) const { return policy_init(); }
  Outcome operator()(const PolicyCommand::Show& x) const { return policy_show(x.json); }
  Outcome operator()(const PolicyCommand::Grant& x) const { return policy_grant(x.identity_file, x.pattern, x.out); }
  Outcome operator()(const PolicyCommand::Revoke& x) const { return policy_revoke(x.key, x.out); }
  Outcome operator()(const PolicyCommand::Sign& x) const { return policy_sign(x.proposal, x.out); }
  Outcome operator()(const PolicyRootCommand::Add& x) const { return policy_root_add(x.identity_file, x.out); }
  Outcome operator()(const PolicyRootCommand::Remove& x) const { return policy_root_remove(x.key, x.out); }
  Outcome operator()(const PolicyRootCommand::Threshold& x) const { return policy_root_threshold(x.n, x.out); }
};

}  // namespace

// Takes the message from the first source that applies: the text given directly, then standard
// input when the file is "-", then the named file. The text goes to out unaltered, with no
// trimming and no test for emptiness. On failure out keeps its earlier content, since it is
// assigned only after reading and checking have succeeded.
Outcome read_commit_message(const OptText& message, const OptPath& file, std::string& out) {
  if (message) {
    out = *message;
    return 0;
  }
  if (!file) return fail("a commit message is required");
  // Only the exact text "-" means standard input; a file of that name can still be reached as
  // "./-".
  if (file->native() == "-") {
    auto r = read_all(STDIN_FILENO);
    // This check runs only on a successful read, and the next line handles the failed one. Both
    // must come before the dereference of r.
    if (r && !utf8::is_valid(*r)) return fail(kNotUtf8);
    if (!r) return fail(r.error().to_string());
    out = std::move(*r);
    return 0;
  }
  auto r = read_text_file(*file);
  // The path goes along with the error so that the report can name the file, which the IoError
  // from read_text_file was not given.
  if (!r) return std::unexpected(message_file_error(file->native(), r.error()));
  out = std::move(*r);
  return 0;
}

// The temporary Handlers holds no state; everything a handler needs comes from the visited record.
// Each overload has to return Outcome, because std::visit requires one result type for all
// alternatives.
Outcome dispatch(Command command) { return std::visit(Handlers{}, command.v); }

}  // namespace vek::cli
