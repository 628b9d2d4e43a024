// identity and identity delegate.
#include "cli/tree/tree.hpp"

namespace vek::cli {

using namespace args;
using VT = ValueType;

namespace {

void define_identity(CommandDef& identity) {
  // No argument is required: name and email fall back to the configured author. --expires has no
  // default either, so leaving it out stays distinct from passing 0.
  identity.sub(CommandDef("create", "Generate a composite Ed25519 + ML-DSA-65 key pair and make it your author identity",
                          "Create")
                   .arg(option("name", VT::Text, "Your name (default: author.name)"))
                   .arg(option("email", VT::Text, "Your email (default: author.email)"))
                   .arg(flag("local", "Record the author in this repository only, not in the user config"))
                   .arg(option("expires", VT::U64, "Expire the identity this many days from now")));
  // Like rotate and the delegate list, it takes no arguments and names no record.
  identity.sub(CommandDef("show", "Show the configured identity"));
  identity.sub(CommandDef("export", "Write your identity object to a file, to hand to a policy holder", "Export")
                   .arg(positional("path", VT::Path, "File to write (default: <key>.identity in the current directory)")));
  // The 16-byte minimum means at least 32 hex digits. The argument is declared as text, so its
  // length and hex form are not expressed here.
  identity.sub(CommandDef("sign-challenge",
                          "Sign a host's challenge (hex, at least 16 bytes) to prove you hold your key; prints the "
                          "signature as hex",
                          "SignChallenge")
                   .arg(positional("challenge", VT::Text, "The host's challenge, as hex").req())
                   .arg(flag("json", kJsonHelp)));
  identity.sub(CommandDef("rotate", "Move to a fresh key pair; the policy follows if it names your key"));
  // --expires is required here, unlike in create: a renewal has to state its new term, and 0 is
  // the way to ask for no expiry.
  identity.sub(CommandDef("renew", "Re-issue your identity with a new expiry (in days from now; 0 = never)", "Renew")
                   .arg(option("expires", VT::U64, "Days from now until it expires; 0 for never").req()));
  identity.sub(CommandDef("revoke", "Revoke a key: yours by default, or any key if you hold a policy root", "Revoke")
                   .arg(positional("key", VT::Text, "KeyId prefix (default: your own key)"))
                   .arg(option("reason", VT::Text, "Why, recorded in the revocation").def("")));

  // Built apart as a second level, as in `vek identity delegate add FILE`, and attached to
  // identity once its own subcommands are in place.
  CommandDef delegate("delegate", "", "Delegate");
  delegate.sub(CommandDef("add", "Add a delegate from an exported identity file", "Add")
                   .arg(positional("identity_file", VT::Path, "The delegate's exported identity file").req()));
  delegate.sub(CommandDef("remove", "Remove a delegate by KeyId prefix", "Remove")
                   .arg(positional("key", VT::Text, "KeyId prefix of the delegate").req()));
  delegate.sub(CommandDef("list", "List delegates"));
  delegate.group_settings();
  delegate.about = "Keys allowed to sign or seal on your behalf";
  // Moved, not copied: the local is not to be used after this, so its summary and settings are
  // filled in first.
  identity.sub(std::move(delegate));
  identity.group_settings();
}

constexpr TopCommand kCommands[] = {
    {"identity", "Manage the signing identity", "Identity", define_identity},
};

}  // namespace

// gather() walks this span, so the command's place in the listing follows from where that function
// calls this one.
std::span<const TopCommand> identity_commands() { return kCommands; }

}  // namespace vek::cli
