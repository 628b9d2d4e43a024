#pragma once
// What the Git bridge knows about one Git destination: the per-destination directory under
// `.vek/git/`, the bare mirror of a Git remote, and the three marks files kept there.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/hash/hash.hpp"

namespace vek {

class Repo;

// Git commit ids (as text) this repository already has, and as what.
struct GitMarks {
  std::unordered_map<std::string, Hash> changes_by_commit;  // the change carrying the commit
  std::unordered_map<std::string, Hash> states_by_commit;   // a state known as the commit
};

namespace git {

inline constexpr std::string_view kGitMarks = "git-marks";
inline constexpr std::string_view kVekMarks = "vek-marks";
inline constexpr std::string_view kGitStates = "git-states";

// The 16 hex digits naming the directory of a destination path (made canonical when it
// exists) or of a remote URL (as given).
std::string destination_key(const std::filesystem::path& dest);
std::string url_key(std::string_view url);

// `.vek/git/<key>/` of the destination, created when absent.
[[nodiscard]] Result<std::filesystem::path> dir_for(Repo& repo, const std::filesystem::path& dest);
// `.vek/git/<key>/mirror.git`, a bare Git repository created on first use.
[[nodiscard]] Result<std::filesystem::path> mirror(Repo& repo, std::string_view url);

// The parsers skip every line that does not parse.
// `vek-marks`: state hash, blank, mark number.
std::map<Hash, std::uint64_t> parse_hash_numbers(std::string_view text);
// `git-states`: state hash, blank, Git commit id.
std::map<Hash, std::string> parse_states(std::string_view text);
// `git-marks` as git fast-import writes it: ":" mark, blank, commit id.
std::map<std::uint64_t, std::string> parse_git_marks(std::string_view text);
// A number of a marks file: decimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text);

// A marks file's text; empty when there is no file. A file that is there but cannot be read,
// or is not UTF-8, is an error: taking it as empty would forget what was exported.
[[nodiscard]] Result<std::string> read_marks_text(fs::FileSystem& fs, const std::filesystem::path& path);

// The readers for lookups that may come up short: an unreadable file is empty.
std::map<Hash, std::uint64_t> read_hash_numbers(fs::FileSystem& fs, const std::filesystem::path& path);
std::map<Hash, std::string> read_states(fs::FileSystem& fs, const std::filesystem::path& path);

// Records state → commit in the destination's `git-states`.
[[nodiscard]] Result<void> write_states(Repo& repo, const std::filesystem::path& dest, const Hash& state,
                                        std::string_view commit);
// The same for several states at once.
[[nodiscard]] Result<void> write_states(Repo& repo, const std::filesystem::path& dest,
                                        const std::map<Hash, std::string>& states);
// What the `git-states` of every destination say: a state imported from a Git commit is that
// commit in any Git repository that holds it.
std::map<Hash, std::string> every_git_state(Repo& repo);

// The Git commit id an imported change's message carries in its first "Git-Commit: " line.
std::optional<std::string> commit_trailer(std::string_view message);

// The Git commit ids that changes of the working copy's history carry in a "Git-Commit: "
// line, with the change carrying each.
[[nodiscard]] Result<std::unordered_map<std::string, Hash>> imported_commits(Repo& repo);
[[nodiscard]] Result<GitMarks> read_marks(Repo& repo, const std::filesystem::path& dest);

}  // namespace git
}  // namespace vek
