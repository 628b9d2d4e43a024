// init, clone, deepen, sparse: creating a repository and shaping what of it is on disk.
#include "cli/tree/tree.hpp"

namespace vek::cli {

using namespace args;
using VT = ValueType;

namespace {

constexpr TopCommand kCommands[] = {
    {"init", "Create a repository in PATH (default: current directory)", "Init",
     [](CommandDef& c) {
       // No def() is set, so the parser supplies no path when it is left out; the current
       // directory is named in the help text only.
       c.arg(positional("path", VT::Path, "Directory to create the repository in (default: the current directory)"))
           .arg(flag("bare", "No working copy: an object store and references only, for hosting"));
     }},

    {"clone", "Clone a repository from a local path or an http(s) URL", "Clone",
     [](CommandDef& c) {
       // `dest` cannot have a fixed def(), because its default derives from the URL. The blob
       // limit is Text so that it can carry a unit, as in 1M, whereas the depth is a plain 32-bit
       // count.
       c.arg(positional("url", VT::Text, "Local path or http(s) URL of the repository").req())
           .arg(positional("dest", VT::Path, "Directory to clone into (default: the last part of the URL)"))
           .arg(option("max_blob", VT::Text, "Leave blobs larger than this (e.g. 1M) to be fetched on first read"))
           .arg(option("sparse", VT::Text, "Materialize only these paths (repeatable); implies lazy blobs").list())
           .arg(option("depth", VT::U32, "Shallow clone: fetch only this many levels of history below the heads"));
     }},

    {"deepen", "Fetch more history below a shallow clone's boundary", "Deepen",
     [](CommandDef& c) {
       // Defaults are written as strings even for numeric types. A bare `vek deepen` therefore
       // asks origin for 10 more levels.
       c.arg(positional("depth", VT::U32, "Levels of history to add below the boundary").def("10"))
           .arg(option("remote", VT::Text, "Remote to fetch the history from").def("origin"));
     }},

    {"sparse", "Show or set the sparse filter (paths to materialize); re-checks out the bookmark", "Sparse",
     [](CommandDef& c) {
       // An empty list is valid and turns the command from setting the filter into printing it.
       c.arg(positional("paths", VT::Text, "Paths to materialize; none prints the current filter").list());
     }},
};

}  // namespace

std::span<const TopCommand> setup_commands() { return kCommands; }

}  // namespace vek::cli
