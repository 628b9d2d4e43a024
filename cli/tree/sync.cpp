// tag, remote, fetch, pull, push, serve.
#include "cli/tree/tree.hpp"

namespace vek::cli {

using namespace args;
using VT = ValueType;

namespace {

// In `create` the name comes first and the list takes the rest: `vek tag create v1 abc def` gives
// the tag v1 to the state formed by the changes abc and def. With no changes the bookmark heads
// are tagged.
void define_tag(CommandDef& tag) {
  tag.sub(CommandDef("create", "Tag the state of CHANGE... (default: the bookmark heads)", "Create")
              .arg(positional("name", VT::Text, "Name of the tag; tags never move").req())
              .arg(positional("changes", VT::Text, "Changes whose state to tag (default: the bookmark heads)").list())
              .arg(option("message", VT::Text, "A message recorded with the tag").short_('m').def("")));
  tag.sub(CommandDef("list", "List tags and the states they name", "List").arg(flag("json", kJsonHelp)));
  tag.group_settings();
}

// `add` takes its two required positionals in the order name, then URL. The name is what `remove`
// takes later.
void define_remote(CommandDef& remote) {
  remote.sub(CommandDef("add", "Add a remote", "Add")
                 .arg(positional("name", VT::Text, "Name to refer to the remote by, such as origin").req())
                 .arg(positional("url", VT::Text, "Local path or http(s) URL of the repository").req()));
  remote.sub(CommandDef("remove", "Remove a remote", "Remove")
                 .arg(positional("name", VT::Text, "The remote to remove").req()));
  remote.sub(CommandDef("list", "List remotes and their URLs", "List").arg(flag("json", kJsonHelp)));
  remote.group_settings();
}

// Shared by fetch, pull and push so that they describe the argument alike. Their positionals set
// no def(), so the parser leaves a missing remote absent and does not fill in origin.
constexpr const char* kRemoteHelp = "Remote name (default: origin)";

// Group commands point at the named functions above and the others at lambdas; both end up as the
// same function pointer type.
constexpr TopCommand kCommands[] = {
    {"tag", "Tags: immutable named states", "Tag", define_tag},
    {"remote", "Manage remotes", "Remote", define_remote},

    {"fetch", "Fetch every bookmark of a remote into its tracking references", "Fetch",
     [](CommandDef& c) { c.arg(positional("remote", VT::Text, kRemoteHelp)).arg(flag("json", kJsonHelp)); }},

    {"pull", "Fetch, then union the remote bookmark into the local one (no merge change)", "Pull",
     [](CommandDef& c) { c.arg(positional("remote", VT::Text, kRemoteHelp)).arg(flag("json", kJsonHelp)); }},

    {"push", "Push the current bookmark to a remote", "Push",
     [](CommandDef& c) {
       // Deleting a remote bookmark is a different operation from pushing one, so --delete
       // excludes both --bookmark and --force: `vek push --delete old --force` is rejected. The
       // positional remote and --json combine with either form.
       c.arg(positional("remote", VT::Text, kRemoteHelp))
           .arg(flag("force", "Allow dropping heads the remote has"))
           .arg(option("bookmark", VT::Text, "Push this bookmark instead of the workspace's current one").short_('b'))
           .arg(option("delete", VT::Text,
                       "Delete this bookmark on the remote (never its default bookmark); the local bookmark is kept")
                    .value_name_("NAME")
                    .conflicts("bookmark")
                    .conflicts("force"))
           .arg(flag("json", kJsonHelp));
     }},

    {"serve", "Serve repositories under ROOT over HTTPS (with --tls-cert/--tls-key) or plain HTTP", "Serve",
     [](CommandDef& c) {
       // The two TLS options require each other, so giving one alone is an error and giving
       // neither means plain HTTP. long_ makes the option `--token` although its key is `tokens`.
       // The default bind address is loopback, reachable from this machine only. The push limit of
       // 1073741824 bytes is 1 GiB, so by the help text all bodies held at once may reach 1.5 GiB.
       // The reply memory of 268435456 bytes is 256 MiB, room for 512 replies at 512 KiB each.
       // Changing a default means checking these sums against the help.
       c.arg(option("root", VT::Path, "Directory with one repository per subdirectory").def("."))
           .arg(option("bind", VT::Text, "Address and port to listen on").def("127.0.0.1:8890"))
           .arg(option("tokens", VT::Text, "Bearer token allowed to push (repeatable); none means open")
                    .long_("token")
                    .list())
           .arg(option("token_file", VT::Path,
                       "File of bearer tokens allowed to push, one a line (also: VEK_SERVE_TOKEN)"))
           .arg(option("tls_cert", VT::Path, "PEM certificate chain; enables HTTPS together with --tls-key")
                    .requires_("tls_key"))
           .arg(option("tls_key", VT::Path, "PEM private key").requires_("tls_cert"))
           .arg(option("max_push_bytes", VT::U64,
                       "Largest push request body accepted, in bytes (other requests: 2 MiB). Bodies count as their "
                       "bytes arrive; all held at once may reach this plus 512 MiB, beyond which requests get 503")
                    .def("1073741824"))
           .arg(option("reply_memory", VT::U64,
                       "Bytes for the fetch and objects replies of all clients at once: each is streamed, holding "
                       "512 KiB; beyond it they get 503 (try again later)")
                    .def("268435456"))
           .arg(option("read_timeout", VT::U64,
                       "Seconds a client has to send a request's head, and that a request body or a reply may make no "
                       "progress (bodies and replies must also keep 64 KiB/s; HTTP/2 pings and settings do not count)")
                    .def("10"))
           .arg(option("idle_timeout", VT::U64, "Seconds a kept-alive connection may rest between requests").def("30"))
           .arg(option("max_connections", VT::U64,
                       "Connections served at once; more are closed at once. Each HTTP/2 connection has at most 100 "
                       "requests open, and a request names at most 20000 hashes")
                    .def("1024"));
     }},
};

}  // namespace

// The order of the table is the order in which callers see these commands.
std::span<const TopCommand> sync_commands() { return kCommands; }

}  // namespace vek::cli
