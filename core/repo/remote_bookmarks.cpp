/*
 * Looks through the remotes of a view for a bookmark that a command was asked for, and words the
 * hint on how to create a local one from it. Nothing is changed; an unknown name gives an empty
 * result.
 */
#include "core/repo/remote_bookmarks.hpp"

#include "core/util/quote.hpp"

namespace vek::repo {

std::optional<std::string> remote_with_bookmark(const View& view, std::string_view name) {
  const std::string key(name);
  if (auto origin = view.remotes.find("origin"); origin != view.remotes.end() && origin->second.contains(key))
    return std::string("origin");
  for (const auto& [remote, bookmarks] : view.remotes)
    if (bookmarks.contains(key)) return remote;
  return std::nullopt;
}

std::string take_up_words(std::string_view remote, std::string_view name) {
  return "take it up with `vek bookmark create " + shown_name(name) + " --from " + shown_name(remote) + "`";
}

std::string remote_specifier_hint(const View& view, std::string_view spec) {
  // A remote's bookmark names may hold "/" themselves; the remote's name is what comes first.
  for (const auto& [remote, bookmarks] : view.remotes) {
    // The length test comes first, so that reading the character after the remote's name stays in
    // range. "origin/feature/x" yields "feature/x" for the remote "origin"; "origin/" has no name
    // left and is skipped.
    if (spec.size() <= remote.size() + 1 || !spec.starts_with(remote) || spec[remote.size()] != '/') continue;
    const std::string_view name = spec.substr(remote.size() + 1);
    if (bookmarks.contains(std::string(name)))
      return "; " + shown_name(spec) + " is a bookmark of the remote " + shown_name(remote) + ": " +
             take_up_words(remote, name);
  }
  return {};
}

}  // namespace vek::repo
