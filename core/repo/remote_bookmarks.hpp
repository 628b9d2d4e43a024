#pragma once
// A bookmark that exists only as a remote's, after a fetch: the words that say how to take it up
// where a command was given its name and found no bookmark or change by it.
#include <optional>
#include <string>
#include <string_view>

#include "core/repo/op.hpp"

namespace vek::repo {

// The remote that has a bookmark of this name when this repository has none: "origin" first,
// then the others by name.
std::optional<std::string> remote_with_bookmark(const View& view, std::string_view name);

// "take it up with `vek bookmark create NAME --from REMOTE`".
std::string take_up_words(std::string_view remote, std::string_view name);

// For a specifier that names no change: "; REMOTE/NAME is a bookmark of REMOTE: take it up
// with …" when it reads so for a bookmark a remote of the view has, else nothing.
std::string remote_specifier_hint(const View& view, std::string_view spec);

}  // namespace vek::repo
