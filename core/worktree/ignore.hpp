#pragma once
// Ignore files (".vekignore", ".ignore") in the gitignore line syntax: "#" comments, "!"
// re-includes, a trailing "/" for directories only, a leading or inner "/" anchors the
// pattern to the file's directory, and "*", "?", "[...]", "**" as in gitignore.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/glob.hpp"

namespace vek::repo {

inline constexpr std::string_view kVekIgnoreName = ".vekignore";
inline constexpr std::string_view kPlainIgnoreName = ".ignore";

enum class IgnoreMatch : std::uint8_t { None, Ignore, Include };

struct IgnoreRule {
  glob::Glob glob;
  bool negated = false;        // "!pattern"
  bool dir_only = false;       // "pattern/"
  bool basename_only = false;  // no "/" in the pattern: matches the last component at any depth
};

struct IgnoreFile {
  std::vector<IgnoreRule> rules;

  // Parses a whole ignore file. Lines that do not compile are left out and described in
  // `errors` ("{source}: line {n}: invalid pattern {quoted}"); the other lines still count.
  static IgnoreFile parse(std::string_view text, std::string_view source, std::vector<std::string>& errors);

  // The last rule that matches decides. `rel` is the path relative to the file's directory.
  IgnoreMatch match(std::string_view rel, bool is_dir) const;
};

// The ignore files of one directory, linked to those of its parent. The chain of a walked
// directory ends with the ancestors of the walk's root, whose files see paths made longer
// by `prefix` (the root's path relative to that ancestor, ending in "/").
struct IgnoreDir {
  std::shared_ptr<const IgnoreDir> parent;
  std::size_t rel_len = 0;  // length of the directory's relative path ("" for the root: 0)
  bool is_ancestor = false;
  std::string prefix;       // ancestors only
  std::optional<IgnoreFile> vek;
  std::optional<IgnoreFile> plain;
};

// Decides for one path (relative to the walk's root) under the chain that starts at its
// own directory: the ".vekignore" files nearest first, and only when none of their lines
// matches, the ".ignore" files the same way.
IgnoreMatch classify(const IgnoreDir* dir, std::string_view rel, bool is_dir);

}  // namespace vek::repo
