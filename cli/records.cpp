/*
 * Turns generic argument matches, looked up by string id, into the typed command records.
 * cli_from_matches reads the plain flag and hands over to Command::from_matches. From there each
 * level goes through convert, which takes the chosen subcommand out of its Matches, wraps that
 * subcommand's own matches in a Fields reader and lets a lambda pick the record by name. Groups
 * such as identity or policy pass the inner matches to a further converter, and nest wraps what
 * comes back. Errors travel up as values, and a record with a missing required argument is dropped
 * in convert instead of being returned.
 */
#include "cli/records.hpp"

#include "cli/args/values.hpp"

namespace vek::cli {
namespace {

using args::Matches;

// Reads typed fields from one command's matches. The first field that is missing is kept as
// the error; later reads return empty values and are discarded with the record.
class Fields {
 public:
  // Keeps a reference, so m has to outlive the reader; convert holds both for the whole call.
  explicit Fields(const Matches& m) : m_(m) {}

  // A flag needs a value like a required argument: when the matches hold none, one() records an
  // error, so a flag that is off has to arrive as some value other than "true". The comparison is
  // exact, so "True" or "1" reads as false without an error.
  bool flag(const char* id) {
    auto v = one(id);
    return v && *v == "true";
  }
  // The empty string for a missing id only fills the slot until convert drops the record. An
  // argument given as "" returns the same text but leaves err_ unset.
  Text text(const char* id) { return one(id).value_or(""); }
  // Goes through maybe() and not one(), so a missing id is a normal result and leaves err_ alone.
  // The other opt_ readers do the same.
  OptText opt_text(const char* id) { return maybe(id); }
  Path path(const char* id) { return Path(one(id).value_or("")); }
  OptPath opt_path(const char* id) {
    auto v = maybe(id);
    return v ? OptPath(Path(*v)) : std::nullopt;
  }
  // An absent id and one with no values both come out as an empty vector, and neither is an error.
  // Code that receives the record cannot tell the two apart.
  TextList list(const char* id) {
    const auto* v = m_.get(id);
    return v ? *v : TextList{};
  }
  // Text that parse_u64 does not accept becomes 0 and keeps its place, so the result has as many
  // entries as the argument had values.
  IndexList index_list(const char* id) {
    IndexList out;
    for (const auto& s : list(id)) out.push_back(static_cast<std::size_t>(args::parse_u64(s).value_or(0)));
    return out;
  }
  // Has three outcomes: no value gives nullopt, a number gives that number, and text parse_u64
  // does not accept gives an engaged 0, not nullopt.
  std::optional<std::size_t> opt_index(const char* id) {
    auto v = maybe(id);
    if (!v) return std::nullopt;
    return static_cast<std::size_t>(args::parse_u64(*v).value_or(0));
  }
  // Both a missing value and text parse_u32 does not accept give 0, but only the missing value
  // records an error and so stops the record.
  std::uint32_t u32(const char* id) {
    auto v = one(id);
    return v ? args::parse_u32(*v).value_or(0) : 0;
  }
  std::optional<std::uint32_t> opt_u32(const char* id) {
    auto v = maybe(id);
    if (!v) return std::nullopt;
    return args::parse_u32(*v).value_or(0);
  }
  std::uint64_t u64(const char* id) {
    auto v = one(id);
    return v ? args::parse_u64(*v).value_or(0) : 0;
  }
  std::optional<std::uint64_t> opt_u64(const char* id) {
    auto v = maybe(id);
    if (!v) return std::nullopt;
    return args::parse_u64(*v).value_or(0);
  }
  // Bash is the result for "bash" and for any word not listed here, without an error. A missing
  // value gives Bash too, but then one() has recorded the failure. A new shell needs a line here
  // as well as an enumerator.
  CompletionShell shell(const char* id) {
    auto v = one(id).value_or("");
    if (v == "elvish") return CompletionShell::Elvish;
    if (v == "fish") return CompletionShell::Fish;
    if (v == "powershell") return CompletionShell::Powershell;
    if (v == "zsh") return CompletionShell::Zsh;
    return CompletionShell::Bash;
  }

  // Worth asking only after the record has been built, because the reads themselves set it.
  const std::optional<ConversionError>& error() const { return err_; }

 private:
  const Matches& m_;
  std::optional<ConversionError> err_;

  // Absent means no entry for the id, or an entry with no values; a single empty string still
  // counts as present. Only the first value is used, so {"a", "b"} gives "a".
  std::optional<std::string> maybe(const char* id) const {
    const auto* v = m_.get(id);
    if (!v || v->empty()) return std::nullopt;
    return v->front();
  }
  // The readers are called inside braced initialisers, which C++ evaluates left to right, so the
  // first failure is the first in the record's member order: git import with neither git_dir nor
  // dest reports git_dir. The message carries the raw id.
  std::optional<std::string> one(const char* id) {
    auto v = maybe(id);
    if (!v && !err_) err_ = ConversionError{std::string("the following required argument was not provided: ") + id};
    return v;
  }
};

// Returns a bare std::unexpected, which converts to any Converted<T>, so one helper serves all the
// record types.
std::unexpected<ConversionError> fail(std::string msg) { return std::unexpected(ConversionError{std::move(msg)}); }
std::unexpected<ConversionError> missing_sub() { return fail("a subcommand is required but one was not provided"); }
std::unexpected<ConversionError> unknown_sub(const std::string& name) {
  return fail("the subcommand '" + name + "' wasn't recognized");
}

// Takes the subcommand out and builds the variant with `build(name, fields, sub_matches)`, which
// returns the variant or an error for an unknown name.
template <class R, class Build>
Converted<R> convert(Matches& m, Build build) {
  // sub has to stay alive to the end of the function: name and sm are bindings into it, and f
  // reads through *sm.
  auto sub = m.take_sub();
  if (!sub) return missing_sub();
  auto& [name, sm] = *sub;
  Fields f(*sm);
  Converted<R> r = build(name, f, *sm);
  // An error from build goes first. It is either an unknown name or a failure inside a nested
  // converter, which has its own Fields, so this f knows nothing about it.
  if (!r) return r;
  // The record was built, but it may hold filler values. For tag create without a message, build
  // returns a Create whose message is "", and this check replaces it with the error that names
  // message.
  if (f.error()) return std::unexpected(*f.error());
  return r;
}

// A free function because BisectCommand declares no from_matches; the same goes for the delegate
// and policy root converters. They are reached only through nest.
Converted<BisectCommand> convert_bisect(Matches& m) {
  using B = BisectCommand;
  return convert<B>(m, [](const std::string& n, Fields& f, Matches&) -> Converted<B> {
    if (n == "start") return B{B::Start{}};
    if (n == "good") return B{B::Good{f.list("changes")}};
    if (n == "bad") return B{B::Bad{f.list("changes")}};
    if (n == "skip") return B{B::Skip{}};
    if (n == "run") return B{B::Run{f.list("command")}};
    if (n == "status") return B{B::Status{f.flag("json")}};
    if (n == "reset") return B{B::Reset{}};
    return unknown_sub(n);
  });
}

Converted<DelegateCommand> convert_delegate(Matches& m) {
  using D = DelegateCommand;
  return convert<D>(m, [](const std::string& n, Fields& f, Matches&) -> Converted<D> {
    if (n == "add") return D{D::Add{f.path("identity_file")}};
    if (n == "remove") return D{D::Remove{f.text("key")}};
    if (n == "list") return D{D::List{}};
    return unknown_sub(n);
  });
}

Converted<PolicyRootCommand> convert_policy_root(Matches& m) {
  using P = PolicyRootCommand;
  return convert<P>(m, [](const std::string& n, Fields& f, Matches&) -> Converted<P> {
    if (n == "add") return P{P::Add{f.path("identity_file"), f.opt_path("out")}};
    if (n == "remove") return P{P::Remove{f.text("key"), f.opt_path("out")}};
    // The id "n" names the argument and is unrelated to the lambda parameter n, which holds the
    // subcommand's name.
    if (n == "threshold") return P{P::Threshold{f.u32("n"), f.opt_path("out")}};
    return unknown_sub(n);
  });
}

// Wraps a nested record's conversion into the parent's variant.
template <class Parent, class Variant, class Sub>
Converted<Parent> nest(Converted<Sub> sub) {
  // The error moves up unchanged, so a failure at the innermost level reaches cli_from_matches
  // with its original text.
  if (!sub) return std::unexpected(sub.error());
  // The inner braces fill the wrapper's single command member, the outer ones select the wrapper
  // as the parent's variant alternative.
  return Parent{Variant{std::move(*sub)}};
}

}  // namespace

// m holds the matches of op itself, not the root's: for "op log" the root conversion has already
// taken out "op", and convert takes out "log" here.
Converted<OpCommand> OpCommand::from_matches(Matches& m) {
  using O = OpCommand;
  return convert<O>(m, [](const std::string& n, Fields& f, Matches&) -> Converted<O> {
    if (n == "log") return O{O::Log{f.flag("json")}};
    return unknown_sub(n);
  });
}

Converted<WorkspaceCommand> WorkspaceCommand::from_matches(Matches& m) {
  using W = WorkspaceCommand;
  return convert<W>(m, [](const std::string& n, Fields& f, Matches&) -> Converted<W> {
    if (n == "add") return W{W::Add{f.path("path"), f.list("changes")}};
    if (n == "list") return W{W::List{f.flag("json")}};
    if (n == "forget") return W{W::Forget{f.text("workspace")}};
    return unknown_sub(n);
  });
}

Converted<BookmarkCommand> BookmarkCommand::from_matches(Matches& m) {
  using B = BookmarkCommand;
  return convert<B>(m, [](const std::string& n, Fields& f, Matches&) -> Converted<B> {
    if (n == "create")
      return B{B::Create{f.text("name"), f.list("changes"), f.flag("upto"), f.flag("only"), f.opt_text("from")}};
    // Values reach the members by position, not by name. Swapping the two flags would still
    // compile and would exchange upto and only, so this order has to follow the struct in
    // records.hpp.
    if (n == "set") return B{B::Set{f.text("name"), f.list("changes"), f.flag("upto"), f.flag("only")}};
    if (n == "delete") return B{B::Delete{f.text("name")}};
    if (n == "list") return B{B::List{f.flag("json")}};
    if (n == "switch") return B{B::Switch{f.text("name"), f.flag("discard"), f.flag("carry")}};
    return unknown_sub(n);
  });
}

Converted<SubmoduleCommand> SubmoduleCommand::from_matches(Matches& m) {
  using S = SubmoduleCommand;
  return convert<S>(m, [](const std::string& n, Fields& f, Matches&) -> Converted<S> {
    // path is read as plain text because the record stores it as Text, while workspace add stores
    // a Path.
    if (n == "add") return S{S::Add{f.text("url"), f.text("path"), f.opt_text("bookmark")}};
    if (n == "update") return S{S::Update{f.flag("init"), f.list("paths")}};
    if (n == "status") return S{S::Status{f.flag("json")}};
    if (n == "remove") return S{S::Remove{f.text("path")}};
    return unknown_sub(n);
  });
}

Converted<ReceiptCommand> ReceiptCommand::from_matches(Matches& m) {
  using R = ReceiptCommand;
  return convert<R>(m, [](const std::string& n, Fields& f, Matches&) -> Converted<R> {
    if (n == "list") return R{R::List{f.opt_text("rev"), f.flag("json")}};
    // The receipt text is passed on exactly as typed; no "#" is removed and no case is changed
    // here.
    if (n == "show") return R{R::Show{f.text("receipt"), f.opt_text("rev"), f.flag("json")}};
    if (n == "export") return R{R::Export{f.text("receipt"), f.text("file"), f.opt_text("rev")}};
    if (n == "verify") return R{R::Verify{f.text("file"), f.flag("json")}};
    if (n == "import") return R{R::Import{f.text("file")}};
    return unknown_sub(n);
  });
}

Converted<TagCommand> TagCommand::from_matches(Matches& m) {
  using T = TagCommand;
  return convert<T>(m, [](const std::string& n, Fields& f, Matches&) -> Converted<T> {
    if (n == "create") return T{T::Create{f.text("name"), f.list("changes"), f.text("message")}};
    if (n == "list") return T{T::List{f.flag("json")}};
    return unknown_sub(n);
  });
}

Converted<RemoteCommand> RemoteCommand::from_matches(Matches& m) {
  using R = RemoteCommand;
  return convert<R>(m, [](const std::string& n, Fields& f, Matches&) -> Converted<R> {
    if (n == "add") return R{R::Add{f.text("name"), f.text("url")}};
    if (n == "remove") return R{R::Remove{f.text("name")}};
    if (n == "list") return R{R::List{f.flag("json")}};
    return unknown_sub(n);
  });
}

Converted<IdentityCommand> IdentityCommand::from_matches(Matches& m) {
  using I = IdentityCommand;
  return convert<I>(m, [](const std::string& n, Fields& f, Matches& sm) -> Converted<I> {
    if (n == "create")
      return I{I::Create{f.opt_text("name"), f.opt_text("email"), f.flag("local"), f.opt_u64("expires")}};
    if (n == "show") return I{I::Show{}};
    if (n == "export") return I{I::Export{f.opt_path("path")}};
    if (n == "sign-challenge") return I{I::SignChallenge{f.text("challenge"), f.flag("json")}};
    if (n == "rotate") return I{I::Rotate{}};
    // The expiry is required here and a missing one is an error, whereas create reads it with
    // opt_u64 and accepts its absence.
    if (n == "renew") return I{I::Renew{f.u64("expires")}};
    if (n == "revoke") return I{I::Revoke{f.opt_text("key"), f.text("reason")}};
    // For "identity delegate add", sm holds the matches of delegate. convert_delegate takes "add"
    // out of them and returns a DelegateCommand, nest puts it into I::Delegate, and the root's own
    // nest then puts the IdentityCommand into C::Identity.
    if (n == "delegate") return nest<I, I::Delegate>(convert_delegate(sm));
    return unknown_sub(n);
  });
}

Converted<ProposalCommand> ProposalCommand::from_matches(Matches& m) {
  using P = ProposalCommand;
  return convert<P>(m, [](const std::string& n, Fields& f, Matches&) -> Converted<P> {
    if (n == "show") return P{P::Show{f.text("url"), f.flag("json")}};
    if (n == "land") return P{P::Land{f.text("url"), f.flag("force")}};
    return unknown_sub(n);
  });
}

Converted<GitCommand> GitCommand::from_matches(Matches& m) {
  using G = GitCommand;
  return convert<G>(m, [](const std::string& n, Fields& f, Matches&) -> Converted<G> {
    if (n == "export") return G{G::Export{f.path("git_dir"), f.opt_text("branch")}};
    if (n == "fetch") return G{G::Fetch{f.text("url"), f.text("branch")}};
    if (n == "push") return G{G::Push{f.text("url"), f.text("branch")}};
    // last is optional, but git_dir and branch are not, so leaving out either of those two fails
    // the conversion.
    if (n == "verify") return G{G::Verify{f.path("git_dir"), f.text("branch"), f.opt_index("last")}};
    if (n == "import") return G{G::Import{f.path("git_dir"), f.path("dest"), f.text("branch")}};
    return unknown_sub(n);
  });
}

Converted<PolicyCommand> PolicyCommand::from_matches(Matches& m) {
  using P = PolicyCommand;
  return convert<P>(m, [](const std::string& n, Fields& f, Matches& sm) -> Converted<P> {
    if (n == "init") return P{P::Init{}};
    if (n == "show") return P{P::Show{f.flag("json")}};
    if (n == "grant") return P{P::Grant{f.path("identity_file"), f.opt_text("pattern"), f.opt_path("out")}};
    if (n == "revoke") return P{P::Revoke{f.text("key"), f.opt_path("out")}};
    // f is not read on this path; the policy root converter creates its own Fields for the
    // subcommand one level further down.
    if (n == "root") return nest<P, P::Root>(convert_policy_root(sm));
    if (n == "sign") return P{P::Sign{f.path("proposal"), f.opt_path("out")}};
    return unknown_sub(n);
  });
}

Converted<Command> Command::from_matches(Matches& m) {
  using C = Command;
  return convert<C>(m, [](const std::string& n, Fields& f, Matches& sm) -> Converted<C> {
    if (n == "init") return C{C::Init{f.opt_path("path"), f.flag("bare")}};
    if (n == "clone")
      return C{C::Clone{f.text("url"), f.opt_path("dest"), f.opt_text("max_blob"), f.list("sparse"), f.opt_u32("depth")}};
    // remote is required here, unlike in fetch, pull, push and fsck, where a missing one gives
    // nullopt.
    if (n == "deepen") return C{C::Deepen{f.u32("depth"), f.text("remote")}};
    if (n == "sparse") return C{C::Sparse{f.list("paths")}};
    if (n == "status") return C{C::Status{f.flag("json")}};
    if (n == "prompt") return C{C::Prompt{f.text("format"), f.flag("glyphs"), f.opt_text("color")}};
    if (n == "commit")
      return C{C::Commit{f.opt_text("message"), f.opt_path("file"), f.list("depends_on"), f.list("paths"),
                         f.flag("interactive"), f.index_list("hunks")}};
    if (n == "squash") return C{C::Squash{f.text("change"), f.text("into")}};
    if (n == "rebase") return C{C::Rebase{f.text("change"), f.list("onto")}};
    if (n == "blame") return C{C::Blame{f.text("path"), f.flag("json")}};
    if (n == "bisect") return nest<C, C::Bisect>(convert_bisect(sm));
    if (n == "log")
      return C{C::Log{f.opt_index("limit"), f.flag("verbose"), f.opt_text("path"), f.opt_text("lines"), f.flag("json")}};
    if (n == "diff") return C{C::Diff{f.opt_text("change"), f.flag("json")}};
    if (n == "cat") return C{C::Cat{f.text("path"), f.opt_text("change")}};
    if (n == "root") return C{C::Root{f.flag("json")}};
    if (n == "version") return C{C::Version{f.flag("json")}};
    if (n == "discard") return C{C::Discard{f.list("paths"), f.index_list("hunks")}};
    if (n == "hunks") return C{C::Hunks{f.flag("json")}};
    if (n == "describe") return C{C::Describe{f.opt_text("message"), f.opt_text("change"), f.flag("json")}};
    if (n == "amend") return C{C::Amend{f.opt_text("message"), f.opt_text("into")}};
    if (n == "split") return C{C::Split{f.text("change"), f.list("paths")}};
    if (n == "abandon") return C{C::Abandon{f.text("change")}};
    if (n == "show") return C{C::Show{f.text("change"), f.flag("json")}};
    if (n == "checkout") return C{C::Checkout{f.list("changes"), f.flag("discard"), f.flag("carry"), f.flag("finish")}};
    if (n == "resolve") return C{C::Resolve{f.flag("json")}};
    if (n == "undo") return C{C::Undo{}};
    if (n == "checkpoint") return C{C::Checkpoint{}};
    if (n == "completions") return C{C::Completions{f.shell("shell")}};
    if (n == "man") return C{C::Man{f.opt_path("dir")}};
    if (n == "doctor") return C{C::Doctor{f.flag("offline"), f.flag("json")}};
    if (n == "fsck") return C{C::Fsck{f.flag("json"), f.flag("repair"), f.opt_text("remote")}};
    if (n == "gc") return C{C::Gc{f.flag("now")}};
    // A group needs a second subcommand inside sm. With "op" alone, the inner convert finds none
    // and the result is the missing_sub() error.
    if (n == "op") return nest<C, C::Op>(OpCommand::from_matches(sm));
    if (n == "lock") return C{C::Lock{f.text("path")}};
    if (n == "unlock") return C{C::Unlock{f.text("path")}};
    if (n == "workspace") return nest<C, C::Workspace>(WorkspaceCommand::from_matches(sm));
    if (n == "bookmark") return nest<C, C::Bookmark>(BookmarkCommand::from_matches(sm));
    if (n == "merge") return C{C::Merge{f.text("bookmark")}};
    if (n == "submodule") return nest<C, C::Submodule>(SubmoduleCommand::from_matches(sm));
    if (n == "receipt") return nest<C, C::Receipt>(ReceiptCommand::from_matches(sm));
    if (n == "tag") return nest<C, C::Tag>(TagCommand::from_matches(sm));
    if (n == "remote") return nest<C, C::Remote>(RemoteCommand::from_matches(sm));
    if (n == "fetch") return C{C::Fetch{f.opt_text("remote"), f.flag("json")}};
    if (n == "pull") return C{C::Pull{f.opt_text("remote"), f.flag("json")}};
    // The id "delete" fills the member delete_, whose name differs because delete is a C++
    // keyword.
    if (n == "push")
      return C{C::Push{f.opt_text("remote"), f.flag("force"), f.opt_text("bookmark"), f.opt_text("delete"), f.flag("json")}};
    // The last five values are all 64-bit numbers matched by position, so a swap would compile
    // unnoticed. Each is read with u64() and must therefore be present in the matches.
    if (n == "serve")
      return C{C::Serve{f.path("root"), f.text("bind"), f.list("tokens"), f.opt_path("tls_cert"), f.opt_path("tls_key"),
                        f.opt_path("token_file"), f.u64("max_push_bytes"), f.u64("read_timeout"), f.u64("idle_timeout"),
                        f.u64("max_connections"), f.u64("reply_memory")}};
    if (n == "identity") return nest<C, C::Identity>(IdentityCommand::from_matches(sm));
    if (n == "seal") return C{C::Seal{f.list("changes"), f.opt_text("proposal"), f.flag("json")}};
    if (n == "proposal") return nest<C, C::Proposal>(ProposalCommand::from_matches(sm));
    if (n == "verify") return C{C::Verify{f.opt_text("change"), f.flag("json")}};
    if (n == "git") return nest<C, C::Git>(GitCommand::from_matches(sm));
    if (n == "policy") return nest<C, C::Policy>(PolicyCommand::from_matches(sm));
    if (n == "config") return C{C::Config{f.text("key"), f.text("value"), f.flag("user")}};
    // Also the result for a command that the argument definitions accept but this chain does not
    // list, so a new command needs its own line above.
    return unknown_sub(n);
  });
}

Converted<Cli> cli_from_matches(Matches& m) {
  // plain is checked before the command, so when both are missing the error names plain. The
  // lookup is written out here because Fields is set up in convert for a subcommand's matches, not
  // the root's.
  const auto* plain = m.get("plain");
  if (!plain || plain->empty()) return fail("the following required argument was not provided: plain");
  // Copied into a bool before the next call changes m, so nothing depends on the pointer
  // afterwards.
  bool p = plain->front() == "true";
  auto cmd = Command::from_matches(m);
  if (!cmd) return std::unexpected(cmd.error());
  return Cli{p, std::move(*cmd)};
}

}  // namespace vek::cli
