#include "cli/dispatch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "cli/args/values.hpp"
#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/tree/tree.hpp"

namespace vek::cli {
namespace {

const char* kNotUtf8 = "stream did not contain valid UTF-8";

// Reads a whole descriptor; grows as the bytes arrive.
std::expected<std::string, IoError> read_all(int fd) {
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

std::expected<std::string, IoError> read_text_file(const Path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto r = read_all(fd);
  ::close(fd);
  if (r && !args::valid_utf8(*r)) return std::unexpected(IoError::other(kNotUtf8));
  return r;
}

Outcome dispatch_bisect(BisectCommand& b) {
  using B = BisectCommand;
  if (std::get_if<B::Start>(&b.v)) return bisect_start();
  if (auto* x = std::get_if<B::Good>(&b.v)) return bisect_mark(BisectVerdict::Good, x->changes);
  if (auto* x = std::get_if<B::Bad>(&b.v)) return bisect_mark(BisectVerdict::Bad, x->changes);
  if (std::get_if<B::Skip>(&b.v)) return bisect_mark(BisectVerdict::Skip, {});
  if (auto* x = std::get_if<B::Run>(&b.v)) return bisect_run(x->command);
  if (auto* x = std::get_if<B::Status>(&b.v)) return bisect_status(x->json);
  return bisect_reset();
}

Outcome dispatch_workspace(WorkspaceCommand& w) {
  using W = WorkspaceCommand;
  if (auto* x = std::get_if<W::Add>(&w.v)) return workspace_add(x->path, x->changes);
  if (auto* x = std::get_if<W::List>(&w.v)) return workspace_list(x->json);
  return workspace_forget(std::get<W::Forget>(w.v).workspace);
}

Outcome dispatch_bookmark(BookmarkCommand& b) {
  using B = BookmarkCommand;
  if (auto* x = std::get_if<B::Create>(&b.v)) return bookmark_create(x->name, x->changes, x->upto, x->only);
  if (auto* x = std::get_if<B::Set>(&b.v)) return bookmark_set(x->name, x->changes, x->upto, x->only);
  if (auto* x = std::get_if<B::Delete>(&b.v)) return bookmark_delete(x->name);
  if (auto* x = std::get_if<B::List>(&b.v)) return bookmark_list(x->json);
  auto& s = std::get<B::Switch>(b.v);
  return bookmark_switch(s.name, s.discard, s.carry);
}

Outcome dispatch_submodule(SubmoduleCommand& s) {
  using S = SubmoduleCommand;
  if (auto* x = std::get_if<S::Add>(&s.v)) return submodule_add(x->url, x->path, x->bookmark);
  if (auto* x = std::get_if<S::Update>(&s.v)) return submodule_update(x->init, x->paths);
  if (auto* x = std::get_if<S::Status>(&s.v)) return submodule_status(x->json);
  return submodule_remove(std::get<S::Remove>(s.v).path);
}

Outcome dispatch_receipt(ReceiptCommand& r) {
  using R = ReceiptCommand;
  if (auto* x = std::get_if<R::List>(&r.v)) return receipt::list(x->rev, x->json);
  if (auto* x = std::get_if<R::Show>(&r.v)) return receipt::show(x->receipt, x->rev, x->json);
  if (auto* x = std::get_if<R::Export>(&r.v)) return receipt::export_(x->receipt, x->file, x->rev);
  if (auto* x = std::get_if<R::Verify>(&r.v)) return receipt::verify(x->file, x->json);
  return receipt::import_(std::get<R::Import>(r.v).file);
}

Outcome dispatch_tag(TagCommand& t) {
  using T = TagCommand;
  if (auto* x = std::get_if<T::Create>(&t.v)) return tag_create(x->name, x->changes, x->message);
  return tag_list(std::get<T::List>(t.v).json);
}

Outcome dispatch_remote(RemoteCommand& r) {
  using R = RemoteCommand;
  if (auto* x = std::get_if<R::Add>(&r.v)) return remote_add(x->name, x->url);
  if (auto* x = std::get_if<R::Remove>(&r.v)) return remote_remove(x->name);
  return remote_list(std::get<R::List>(r.v).json);
}

Outcome dispatch_identity(IdentityCommand& i) {
  using I = IdentityCommand;
  if (auto* x = std::get_if<I::Create>(&i.v)) return identity_create(x->name, x->email, x->local, x->expires);
  if (std::get_if<I::Show>(&i.v)) return identity_show();
  if (auto* x = std::get_if<I::Export>(&i.v)) return identity_export(x->path);
  if (auto* x = std::get_if<I::SignChallenge>(&i.v)) return identity_sign_challenge(x->challenge, x->json);
  if (std::get_if<I::Rotate>(&i.v)) return identity_rotate();
  if (auto* x = std::get_if<I::Renew>(&i.v)) return identity_renew(x->expires);
  if (auto* x = std::get_if<I::Revoke>(&i.v)) return identity_revoke(x->key, x->reason);
  auto& d = std::get<I::Delegate>(i.v).command;
  using D = DelegateCommand;
  if (auto* x = std::get_if<D::Add>(&d.v)) return identity_delegate_add(x->identity_file);
  if (auto* x = std::get_if<D::Remove>(&d.v)) return identity_delegate_remove(x->key);
  return identity_delegate_list();
}

Outcome dispatch_proposal(ProposalCommand& p) {
  using P = ProposalCommand;
  if (auto* x = std::get_if<P::Show>(&p.v)) return proposal::show(x->url, x->json);
  auto& l = std::get<P::Land>(p.v);
  return proposal::land(l.url, l.force);
}

Outcome dispatch_git(GitCommand& g) {
  using G = GitCommand;
  if (auto* x = std::get_if<G::Export>(&g.v)) return git_export(x->git_dir, x->branch);
  if (auto* x = std::get_if<G::Fetch>(&g.v)) return git_fetch(x->url, x->branch);
  if (auto* x = std::get_if<G::Push>(&g.v)) return git_push(x->url, x->branch);
  if (auto* x = std::get_if<G::Verify>(&g.v)) return git_verify(x->git_dir, x->branch, x->last);
  auto& i = std::get<G::Import>(g.v);
  return git_import(i.git_dir, i.dest, i.branch);
}

Outcome dispatch_policy(PolicyCommand& p) {
  using P = PolicyCommand;
  if (std::get_if<P::Init>(&p.v)) return policy_init();
  if (auto* x = std::get_if<P::Show>(&p.v)) return policy_show(x->json);
  if (auto* x = std::get_if<P::Grant>(&p.v)) return policy_grant(x->identity_file, x->pattern, x->out);
  if (auto* x = std::get_if<P::Revoke>(&p.v)) return policy_revoke(x->key, x->out);
  if (auto* x = std::get_if<P::Sign>(&p.v)) return policy_sign(x->proposal, x->out);
  auto& r = std::get<P::Root>(p.v).command;
  using R = PolicyRootCommand;
  if (auto* x = std::get_if<R::Add>(&r.v)) return policy_root_add(x->identity_file, x->out);
  if (auto* x = std::get_if<R::Remove>(&r.v)) return policy_root_remove(x->key, x->out);
  auto& t = std::get<R::Threshold>(r.v);
  return policy_root_threshold(t.n, t.out);
}

}  // namespace

Outcome read_commit_message(const OptText& message, const OptPath& file, std::string& out) {
  if (message) {
    out = *message;
    return 0;
  }
  if (!file) return fail("a commit message is required");
  if (file->native() == "-") {
    auto r = read_all(STDIN_FILENO);
    if (r && !args::valid_utf8(*r)) return fail(kNotUtf8);
    if (!r) return fail(r.error().to_string());
    out = std::move(*r);
    return 0;
  }
  auto r = read_text_file(*file);
  if (!r) return std::unexpected(message_file_error(file->native(), r.error()));
  out = std::move(*r);
  return 0;
}

Outcome dispatch(Command command) {
  using C = Command;
  auto& v = command.v;
  if (auto* x = std::get_if<C::Init>(&v)) return init(x->path, x->bare);
  if (auto* x = std::get_if<C::Clone>(&v)) return clone(x->url, x->dest, x->max_blob, x->sparse, x->depth);
  if (auto* x = std::get_if<C::Deepen>(&v)) return deepen(x->remote, x->depth);
  if (auto* x = std::get_if<C::Sparse>(&v)) return sparse(x->paths);
  if (auto* x = std::get_if<C::Status>(&v)) return status(x->json);
  if (auto* x = std::get_if<C::Prompt>(&v)) return prompt(x->format, x->glyphs, x->color);
  if (auto* x = std::get_if<C::Commit>(&v)) {
    std::string message;
    if (auto r = read_commit_message(x->message, x->file, message); !r) return r;
    return commit(message, x->depends_on, x->paths, x->interactive, x->hunks);
  }
  if (auto* x = std::get_if<C::Squash>(&v)) return squash(x->change, x->into);
  if (auto* x = std::get_if<C::Rebase>(&v)) return rebase(x->change, x->onto);
  if (auto* x = std::get_if<C::Blame>(&v)) return blame(x->path, x->json);
  if (auto* x = std::get_if<C::Bisect>(&v)) return dispatch_bisect(x->command);
  if (auto* x = std::get_if<C::Log>(&v)) return log(x->limit, x->verbose, x->path, x->lines, x->json);
  if (auto* x = std::get_if<C::Diff>(&v)) return diff(x->change, x->json);
  if (auto* x = std::get_if<C::Cat>(&v)) return cat(x->path, x->change);
  if (auto* x = std::get_if<C::Root>(&v)) return root(x->json);
  if (auto* x = std::get_if<C::Version>(&v)) return version(x->json);
  if (auto* x = std::get_if<C::Discard>(&v)) return discard(x->paths, x->hunks);
  if (auto* x = std::get_if<C::Hunks>(&v)) return hunks(x->json);
  if (auto* x = std::get_if<C::Describe>(&v)) {
    if (x->message) return describe(*x->message, x->change);
    if (x->change) return fail("naming works on the working copy; to change a head's message pass -m");
    return describe_name(x->json);
  }
  if (auto* x = std::get_if<C::Amend>(&v)) return amend(x->message, x->into);
  if (auto* x = std::get_if<C::Split>(&v)) return split(x->change, x->paths);
  if (auto* x = std::get_if<C::Abandon>(&v)) return abandon(x->change);
  if (auto* x = std::get_if<C::Show>(&v)) return show(x->change, x->json);
  if (auto* x = std::get_if<C::Checkout>(&v)) return checkout(x->changes, x->discard, x->carry);
  if (auto* x = std::get_if<C::Resolve>(&v)) return resolve(x->json);
  if (std::get_if<C::Undo>(&v)) return undo();
  if (std::get_if<C::Checkpoint>(&v)) return checkpoint();
  if (auto* x = std::get_if<C::Completions>(&v)) {
    args::CommandDef tree = build_cli();
    completions(x->shell, tree, "vek", std::cout);
    return 0;
  }
  if (auto* x = std::get_if<C::Man>(&v)) return man(x->dir);
  if (auto* x = std::get_if<C::Doctor>(&v)) return doctor(x->offline, x->json);
  if (auto* x = std::get_if<C::Fsck>(&v)) return fsck(x->json);
  if (auto* x = std::get_if<C::Gc>(&v)) return gc(x->now);
  if (auto* x = std::get_if<C::Op>(&v)) return op_log(std::get<OpCommand::Log>(x->command.v).json);
  if (auto* x = std::get_if<C::Lock>(&v)) return lock(x->path);
  if (auto* x = std::get_if<C::Unlock>(&v)) return unlock(x->path);
  if (auto* x = std::get_if<C::Workspace>(&v)) return dispatch_workspace(x->command);
  if (auto* x = std::get_if<C::Bookmark>(&v)) return dispatch_bookmark(x->command);
  if (auto* x = std::get_if<C::Merge>(&v)) return merge(x->bookmark);
  if (auto* x = std::get_if<C::Submodule>(&v)) return dispatch_submodule(x->command);
  if (auto* x = std::get_if<C::Receipt>(&v)) return dispatch_receipt(x->command);
  if (auto* x = std::get_if<C::Tag>(&v)) return dispatch_tag(x->command);
  if (auto* x = std::get_if<C::Remote>(&v)) return dispatch_remote(x->command);
  if (auto* x = std::get_if<C::Fetch>(&v)) return fetch(x->remote, x->json);
  if (auto* x = std::get_if<C::Pull>(&v)) return pull(x->remote, x->json);
  if (auto* x = std::get_if<C::Push>(&v)) {
    if (x->delete_) return push_delete(x->remote, *x->delete_, x->json);
    return push(x->remote, x->force, x->bookmark, x->json);
  }
  if (auto* x = std::get_if<C::Serve>(&v)) {
    TlsPair tls;
    if (x->tls_cert && x->tls_key) tls = std::make_pair(*x->tls_cert, *x->tls_key);
    return serve(x->root, x->bind, x->tokens, tls);
  }
  if (auto* x = std::get_if<C::Identity>(&v)) return dispatch_identity(x->command);
  if (auto* x = std::get_if<C::Seal>(&v)) {
    if (x->proposal && x->changes.empty()) return proposal::seal(*x->proposal, x->json);
    return seal(x->changes, x->json);
  }
  if (auto* x = std::get_if<C::Proposal>(&v)) return dispatch_proposal(x->command);
  if (auto* x = std::get_if<C::Verify>(&v)) return verify(x->change, x->json);
  if (auto* x = std::get_if<C::Git>(&v)) return dispatch_git(x->command);
  if (auto* x = std::get_if<C::Policy>(&v)) return dispatch_policy(x->command);
  auto& c = std::get<C::Config>(v);
  return config(c.key, c.value, c.user);
}

}  // namespace vek::cli
