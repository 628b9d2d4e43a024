#pragma once
// Subrepo declarations and pins: nested repositories declared in `.vekmodules` (and
// `.gitmodules` for the Git bridge), the pin a subrepo node records of a nested repository's
// position, and what the working-copy scan asks of them.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/objects/schema.hpp"
#include "core/util/bytes.hpp"
#include "core/worktree/scan.hpp"

namespace vek {

struct SubrepoEntry {
  std::string url;                      // empty when the section has no url
  std::optional<std::string> ref_name;  // a Git branch, or a bookmark of this system
  bool is_git = false;
  bool operator==(const SubrepoEntry&) const = default;
};

// Declarations by repository-relative path, in byte order.
using SubrepoDeclarations = std::map<std::string, SubrepoEntry>;

struct GitPin {
  std::string sha;
  std::string branch;  // "HEAD" when the declaration names none
  bool operator==(const GitPin&) const = default;
};

struct VekPin {
  RepoId repo;
  std::vector<Hash> heads;
  std::string bookmark;
  bool operator==(const VekPin&) const = default;
};

using SubrepoPin = std::variant<VekPin, GitPin>;

namespace subrepo {

inline constexpr std::string_view kVekmodules = ".vekmodules";

// Never fail: lines they do not understand are skipped.
SubrepoDeclarations parse_vekmodules(std::string_view text);
std::string write_vekmodules(const SubrepoDeclarations& map);
SubrepoDeclarations parse_gitmodules(std::string_view text);
// Git entries only.
std::string write_gitmodules(const SubrepoDeclarations& map);

// The canonical pin record; heads are sorted and unique, so equal pins give equal bytes.
Bytes encode_pin(const SubrepoPin& pin);
[[nodiscard]] objects::ObjResult<SubrepoPin> decode_pin(ByteView bytes);
// "git BRANCH SHA12" or "vek BOOKMARK HEAD12 HEAD12 ...".
std::string pin_display(const SubrepoPin& pin);

// Runs `git -C dir args...`; its standard output, trimmed.
[[nodiscard]] Result<std::string> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args);

// The position of the nested repository in `dir`: a repository of this system (`.vek`) by
// its id, working-copy dependencies and bookmark; a Git one (`.git`) by its HEAD commit and
// the declared branch `name`.
[[nodiscard]] Result<SubrepoPin> current_pin(const std::filesystem::path& dir, const std::optional<std::string>& name);

// The declarations of the working copy at `root`; empty when `.vekmodules` cannot be read as
// UTF-8 text.
SubrepoDeclarations read_vekmodules(const std::filesystem::path& root);
// `.vekmodules` declarations and current pins of nested repositories, for the scan.
SubrepoServices subrepo_services();

}  // namespace subrepo

}  // namespace vek
