/*
 * Gives each command a small struct of its own and holds the choice between them in a std::variant
 * named v. Groups nest: an alternative such as Command::Bisect has a command member, which is
 * another record with its own v. Conversion starts at cli_from_matches and follows that nesting
 * inwards, taking one subcommand out of the matches per level. The structs are aggregates that
 * records.cpp fills by position, so the order of members is part of the contract between the two
 * files.
 */
#pragma once
// The parsed command line as plain records: `Cli` holds the --plain flag and one `Command`.
// Every field is named after the argument that fills it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/args/matches.hpp"

namespace vek::cli {

using Text = std::string;
using OptText = std::optional<std::string>;
using Path = std::filesystem::path;
using OptPath = std::optional<std::filesystem::path>;
using TextList = std::vector<std::string>;
using IndexList = std::vector<std::size_t>;

// Fields::shell in records.cpp maps the typed word to one of these and falls back to Bash, so an
// enumerator without a line there is never produced by conversion.
enum class CompletionShell { Bash, Elvish, Fish, Powershell, Zsh };

// A conversion failure; printed like a usage error against the root.
struct ConversionError {
  // Complete text without a prefix, for example "the subcommand 'x' wasn't recognized". For a
  // missing argument it ends with the argument's id.
  std::string message;
};
// Holds either a record whose required arguments were all present or a single error; a partly
// filled record is not handed out.
template <class T>
using Converted = std::expected<T, ConversionError>;

// Has no from_matches of its own; convert_bisect in records.cpp builds it as part of Command.
struct BisectCommand {
  struct Start {};
  // An empty list is a valid conversion result here, as for the other TextList members, because a
  // missing list is not an error.
  struct Good { TextList changes; };
  struct Bad { TextList changes; };
  struct Skip {};
  struct Run { TextList command; };
  struct Status { bool json = false; };
  struct Reset {};
  std::variant<Start, Good, Bad, Skip, Run, Status, Reset> v;
};

struct OpCommand {
  struct Log { bool json = false; };
  std::variant<Log> v;
  // Expects the matches that belong to op, with the inner subcommand still in them, and takes that
  // subcommand out.
  [[nodiscard]] static Converted<OpCommand> from_matches(args::Matches& m);
};

struct WorkspaceCommand {
  struct Add { Path path; TextList changes; };
  struct List { bool json = false; };
  struct Forget { Text workspace; };
  std::variant<Add, List, Forget> v;
  [[nodiscard]] static Converted<WorkspaceCommand> from_matches(args::Matches& m);
};

struct BookmarkCommand {
  // from is the one optional text: nullopt means it was not given, while an engaged empty string
  // means it was given as "".
  struct Create { Text name; TextList changes; bool upto = false; bool only = false; OptText from; };
  struct Set { Text name; TextList changes; bool upto = false; bool only = false; };
  struct Delete { Text name; };
  struct List { bool json = false; };
  struct Switch { Text name; bool discard = false; bool carry = false; };
  std::variant<Create, Set, Delete, List, Switch> v;
  [[nodiscard]] static Converted<BookmarkCommand> from_matches(args::Matches& m);
};

struct SubmoduleCommand {
  struct Add { Text url; Text path; OptText bookmark; };
  struct Update { bool init = false; TextList paths; };
  struct Status { bool json = false; };
  struct Remove { Text path; };
  std::variant<Add, Update, Status, Remove> v;
  [[nodiscard]] static Converted<SubmoduleCommand> from_matches(args::Matches& m);
};

// rev has the OptText form that receipt::for_rev and receipt::find take, where none stands for the
// current bookmark's state. receipt stays as typed, since find drops the leading "#" and
// lower-cases it.
struct ReceiptCommand {
  struct List { OptText rev; bool json = false; };
  struct Show { Text receipt; OptText rev; bool json = false; };
  struct Export { Text receipt; Text file; OptText rev; };
  struct Verify { Text file; bool json = false; };
  struct Import { Text file; };
  std::variant<List, Show, Export, Verify, Import> v;
  [[nodiscard]] static Converted<ReceiptCommand> from_matches(args::Matches& m);
};

struct TagCommand {
  struct Create { Text name; TextList changes; Text message; };
  struct List { bool json = false; };
  std::variant<Create, List> v;
  [[nodiscard]] static Converted<TagCommand> from_matches(args::Matches& m);
};

struct RemoteCommand {
  struct Add { Text name; Text url; };
  struct Remove { Text name; };
  struct List { bool json = false; };
  std::variant<Add, Remove, List> v;
  [[nodiscard]] static Converted<RemoteCommand> from_matches(args::Matches& m);
};

// Built by convert_delegate and carried inside IdentityCommand::Delegate, which makes it the third
// level below the root.
struct DelegateCommand {
  struct Add { Path identity_file; };
  struct Remove { Text key; };
  struct List {};
  std::variant<Add, Remove, List> v;
};

struct IdentityCommand {
  // Without an expiry the member is nullopt, which stays distinct from an explicit 0.
  struct Create { OptText name; OptText email; bool local = false; std::optional<std::uint64_t> expires; };
  struct Show {};
  struct Export { OptPath path; };
  struct SignChallenge { Text challenge; bool json = false; };
  struct Rotate {};
  // The 0 is only the member's initial value; conversion fails when no expiry is present.
  struct Renew { std::uint64_t expires = 0; };
  struct Revoke { OptText key; Text reason; };
  struct Delegate { DelegateCommand command; };
  std::variant<Create, Show, Export, SignChallenge, Rotate, Renew, Revoke, Delegate> v;
  [[nodiscard]] static Converted<IdentityCommand> from_matches(args::Matches& m);
};

struct ProposalCommand {
  struct Show { Text url; bool json = false; };
  struct Land { Text url; bool force = false; };
  std::variant<Show, Land> v;
  [[nodiscard]] static Converted<ProposalCommand> from_matches(args::Matches& m);
};

struct GitCommand {
  // branch may be left out only here; the other four git records store it as plain Text and
  // conversion requires it.
  struct Export { Path git_dir; OptText branch; };
  struct Fetch { Text url; Text branch; };
  struct Push { Text url; Text branch; };
  struct Verify { Path git_dir; Text branch; std::optional<std::size_t> last; };
  struct Import { Path git_dir; Path dest; Text branch; };
  std::variant<Export, Fetch, Push, Verify, Import> v;
  [[nodiscard]] static Converted<GitCommand> from_matches(args::Matches& m);
};

struct PolicyRootCommand {
  struct Add { Path identity_file; OptPath out; };
  struct Remove { Text key; OptPath out; };
  // Conversion puts no lower or upper limit on n beyond the range of 32 bits, and text that is not
  // a number arrives as 0.
  struct Threshold { std::uint32_t n = 0; OptPath out; };
  std::variant<Add, Remove, Threshold> v;
};

struct PolicyCommand {
  struct Init {};
  struct Show { bool json = false; };
  struct Grant { Path identity_file; OptText pattern; OptPath out; };
  struct Revoke { Text key; OptPath out; };
  struct Root { PolicyRootCommand command; };
  struct Sign { Path proposal; OptPath out; };
  std::variant<Init, Show, Grant, Revoke, Root, Sign> v;
  [[nodiscard]] static Converted<PolicyCommand> from_matches(args::Matches& m);
};

struct Command {
  struct Init { OptPath path; bool bare = false; };
  // max_blob is kept as text and is not interpreted during conversion, whereas depth is already a
  // number, or nullopt when it was not given.
  struct Clone { Text url; OptPath dest; OptText max_blob; TextList sparse; std::optional<std::uint32_t> depth; };
  struct Deepen { std::uint32_t depth = 0; Text remote; };
  struct Sparse { TextList paths; };
  struct Status { bool json = false; };
  struct Prompt { Text format; bool glyphs = false; OptText color; };
  // Conversion does not relate these members to each other: message and file can both be set or
  // both be absent, and hunks can come together with paths.
  struct Commit { OptText message; OptPath file; TextList depends_on; TextList paths; bool interactive = false; IndexList hunks; };
  struct Squash { Text change; Text into; };
  struct Rebase { Text change; TextList onto; };
  struct Blame { Text path; bool json = false; };
  struct Bisect { BisectCommand command; };
  // limit tells "not given" (nullopt) from 0. lines is passed on as unparsed text.
  struct Log { std::optional<std::size_t> limit; bool verbose = false; OptText path; OptText lines; bool json = false; };
  struct Diff { OptText change; bool json = false; };
  struct Cat { Text path; OptText change; };
  struct Root { bool json = false; };
  struct Version { bool json = false; };
  struct Discard { TextList paths; IndexList hunks; };
  struct Hunks { bool json = false; };
  struct Describe { OptText message; OptText change; bool json = false; };
  struct Amend { OptText message; OptText into; };
  struct Split { Text change; TextList paths; };
  struct Abandon { Text change; };
  struct Show { Text change; bool json = false; };
  // Three flags in a row with the same type: the initialiser in records.cpp has to list discard,
  // carry and finish in this order, as the compiler would not notice a swap.
  struct Checkout { TextList changes; bool discard = false; bool carry = false; bool finish = false; };
  struct Resolve { bool json = false; };
  struct Undo {};
  struct Checkpoint {};
  struct Completions { CompletionShell shell = CompletionShell::Bash; };
  struct Man { OptPath dir; };
  struct Doctor { bool offline = false; bool json = false; };
  struct Fsck { bool json = false; bool repair = false; OptText remote; };
  struct Gc { bool now = false; };
  struct Op { OpCommand command; };
  struct Lock { Text path; };
  struct Unlock { Text path; };
  struct Workspace { WorkspaceCommand command; };
  struct Bookmark { BookmarkCommand command; };
  struct Merge { Text bookmark; };
  struct Submodule { SubmoduleCommand command; };
  struct Receipt { ReceiptCommand command; };
  struct Tag { TagCommand command; };
  struct Remote { RemoteCommand command; };
  struct Fetch { OptText remote; bool json = false; };
  struct Pull { OptText remote; bool json = false; };
  // delete_ has its underscore because delete is a keyword; the argument id has none.
  struct Push { OptText remote; bool force = false; OptText bookmark; OptText delete_; bool json = false; };
  struct Serve {
    Path root; Text bind; TextList tokens; OptPath tls_cert; OptPath tls_key; OptPath token_file;
    // The zeros are not usable as defaults on the command line: all five are read as required, so
    // a missing one is a conversion error. New members have to be added to the initialiser at the
    // same position.
    std::uint64_t max_push_bytes = 0, read_timeout = 0, idle_timeout = 0, max_connections = 0, reply_memory = 0;
  };
  struct Identity { IdentityCommand command; };
  struct Seal { TextList changes; OptText proposal; bool json = false; };
  struct Proposal { ProposalCommand command; };
  struct Verify { OptText change; bool json = false; };
  struct Git { GitCommand command; };
  struct Policy { PolicyCommand command; };
  struct Config { Text key; Text value; bool user = false; };

  // A new command needs its struct, an entry here and a name check in Command::from_matches. Init
  // comes first, so a default-constructed Command holds Init and not an empty state.
  std::variant<Init, Clone, Deepen, Sparse, Status, Prompt, Commit, Squash, Rebase, Blame, Bisect, Log, Diff, Cat,
               Root, Version, Discard, Hunks, Describe, Amend, Split, Abandon, Show, Checkout, Resolve, Undo,
               Checkpoint, Completions, Man, Doctor, Fsck, Gc, Op, Lock, Unlock, Workspace, Bookmark, Merge,
               Submodule, Receipt, Tag, Remote, Fetch, Pull, Push, Serve, Identity, Seal, Proposal, Verify, Git,
               Policy, Config>
      v;

  // Converts the root's matches; takes the chosen subcommand out of them.
  [[nodiscard]] static Converted<Command> from_matches(args::Matches& m);
};

// Built as Cli{p, command}, so plain has to stay the first member.
struct Cli {
  bool plain = false;
  Command command;
};

// Reads `plain`, then converts the command.
[[nodiscard]] Converted<Cli> cli_from_matches(args::Matches& m);

}  // namespace vek::cli
