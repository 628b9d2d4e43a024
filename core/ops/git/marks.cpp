/*
 * Keeps small text files of "left, blank, right" lines, one directory per Git destination, and
 * turns them into maps between state hashes, mark numbers and commit ids. read_marks joins them
 * with the commit ids found in the working copy's history, so that one lookup by commit id tells
 * what the repository already has. The parsers work on text alone, and the functions around them
 * find the directory and do the reading and writing.
 */
#include "core/ops/git/marks.hpp"

#include <charconv>

#include "core/ids/hash_lines.hpp"
#include "core/ops/git/runner.hpp"
#include "core/ops/history/history.hpp"
#include "core/repo/repo.hpp"
#include "core/store/atomic.hpp"
#include "core/util/text_lines.hpp"
#include "core/util/utf8.hpp"

namespace vek::git {

namespace {

// The key names directories that outlive the process, so another object kind, length or input text
// would lead to a new directory and leave the marks in the old one unread.
std::string key_of(std::string_view text) {
  return hash::object_id(ObjectKind::Chunk, as_bytes(text)).to_hex_prefix(16);
}

// Each line split at its first blank; lines without one are skipped.
template <class Fn>
void for_each_pair(std::string_view text, Fn&& fn) {
  util::for_each_line(text, [&](std::string_view line) {
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return;
    fn(line.substr(0, blank), line.substr(blank + 1));
  });
}

std::string text_or_empty(fs::FileSystem& fs, const std::filesystem::path& path) {
  auto text = read_marks_text(fs, path);
  return text ? std::move(*text) : std::string();
}

}  // namespace

// Two spellings of an existing path, one of them through a symbolic link say, get the same key.
// When the path cannot be resolved, the key comes from its text as given.
std::string destination_key(const std::filesystem::path& dest) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(dest, ec);
  return key_of(utf8::lossy(ec ? dest.native() : canonical.native()));
}

// No URL is normalized: the same address with and without a final slash has two keys, hence two
// mirrors.
std::string url_key(std::string_view url) { return key_of(utf8::lossy(url)); }

Result<std::filesystem::path> dir_for(Repo& repo, const std::filesystem::path& dest) {
  std::filesystem::path dir = repo.repo_dir / "git" / destination_key(dest);
  if (auto made = repo.file_system().create_dirs(dir, store::kDirMode); !made)
    return std::unexpected(Error::from_io(std::move(made.error())));
  return dir;
}

Result<std::filesystem::path> mirror(Repo& repo, std::string_view url) {
  std::filesystem::path dir = repo.repo_dir / "git" / url_key(url) / "mirror.git";
  // HEAD, which git init writes, is the sign that the mirror exists. A directory without it goes
  // through init, which also accepts a directory that is already there.
  if (repo.file_system().stat(dir / "HEAD")) return dir;
  if (auto made = repo.file_system().create_dirs(dir, store::kDirMode); !made)
    return std::unexpected(Error::from_io(std::move(made.error())));
  if (auto init = run(dir, {"init", "--bare", "-q"}); !init) return std::unexpected(std::move(init.error()));
  return dir;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Checking the digits first refuses a second sign, so "+5" is 5 and "++5" is nothing. Overflow
  // is left to from_chars: 18446744073709551616, one past the 64-bit maximum, also gives nothing.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::map<Hash, std::uint64_t> parse_hash_numbers(std::string_view text) {
  std::map<Hash, std::uint64_t> out;
  // The number is not trimmed, so a blank after it drops the line. When a hash is listed twice,
  // the last line that parses counts.
  for_each_pair(text, [&](std::string_view left, std::string_view right) {
    auto hash = Hash::from_hex(left);
    auto number = parse_number(right);
    if (hash && number) out.insert_or_assign(*hash, *number);
  });
  return out;
}

std::map<Hash, std::string> parse_states(std::string_view text) {
  std::map<Hash, std::string> out;
  // Only the hash is checked; the rest of the line is taken as the commit id, whatever it holds.
  for_each_pair(text, [&](std::string_view left, std::string_view right) {
    if (auto hash = Hash::from_hex(left)) out.insert_or_assign(*hash, std::string(utf8::trim(right)));
  });
  return out;
}

std::map<std::uint64_t, std::string> parse_git_marks(std::string_view text) {
  std::map<std::uint64_t, std::string> out;
  // The line ":7 abc" gives mark 7 with commit "abc"; the colon has to go because parse_number
  // takes digits only.
  for_each_pair(text, [&](std::string_view left, std::string_view right) {
    while (left.starts_with(':')) left.remove_prefix(1);
    if (auto mark = parse_number(left)) out.insert_or_assign(*mark, std::string(utf8::trim(right)));
  });
  return out;
}

Result<std::string> read_marks_text(fs::FileSystem& fs, const std::filesystem::path& path) {
  auto bytes = fs.read_file(path);
  if (!bytes) {
    if (bytes.error().not_found()) return std::string();
    return std::unexpected(Error::from_io(IoError(bytes.error()).named("reading", path.string())));
  }
  if (!utf8::is_valid(ByteView(*bytes))) return fail_msg(path.string() + " is not UTF-8 text");
  return std::string(as_text(*bytes));
}

std::map<Hash, std::uint64_t> read_hash_numbers(fs::FileSystem& fs, const std::filesystem::path& path) {
  return parse_hash_numbers(text_or_empty(fs, path));
}

std::map<Hash, std::string> read_states(fs::FileSystem& fs, const std::filesystem::path& path) {
  return parse_states(text_or_empty(fs, path));
}

Result<void> write_states(Repo& repo, const std::filesystem::path& dest, const Hash& state, std::string_view commit) {
  return write_states(repo, dest, std::map<Hash, std::string>{{state, std::string(commit)}});
}

Result<void> write_states(Repo& repo, const std::filesystem::path& dest, const std::map<Hash, std::string>& added) {
  auto dir = dir_for(repo, dest);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::filesystem::path path = *dir / kGitStates;
  auto states = read_states(repo.file_system(), path);
  // A state already listed gets the new commit, and the other entries read are written back with
  // it, since the whole file is replaced below.
  for (const auto& [state, commit] : added) states.insert_or_assign(state, commit);
  if (auto w = store::write_atomic(path, ids::hash_name_lines(states), store::kFileMode, repo.file_system()); !w)
    return std::unexpected(Error::from_io(std::move(w.error())));
  return {};
}

// When several destinations name a commit for the same state, the first directory listed wins. A
// listing that fails gives an empty map, not an error.
std::map<Hash, std::string> every_git_state(Repo& repo) {
  std::map<Hash, std::string> out;
  fs::FileSystem& fs = repo.file_system();
  auto dirs = fs.list_dir(repo.repo_dir / "git");
  if (!dirs) return out;
  for (const auto& d : *dirs)
    if (d.is_dir)
      for (auto& [state, commit] : read_states(fs, repo.repo_dir / "git" / d.name / kGitStates))
        out.try_emplace(state, std::move(commit));
  return out;
}

std::optional<std::string> commit_trailer(std::string_view message) {
  std::optional<std::string> key;
  util::for_each_line(message, [&](std::string_view line) {
    // The prefix is 12 characters long, blank included. It may stand on any line of the message,
    // not just in a last paragraph as trailer_change_id demands.
    if (!key && line.starts_with("Git-Commit: ")) key = std::string(utf8::trim(line.substr(12)));
  });
  return key;
}

Result<std::unordered_map<std::string, Hash>> imported_commits(Repo& repo) {
  auto entries = history::working_copy_history(repo);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::unordered_map<std::string, Hash> out;
  for (const auto& entry : *entries) {
    if (entry.working_copy) continue;
    if (auto key = commit_trailer(entry.message)) out.insert_or_assign(std::move(*key), entry.hash);
  }
  return out;
}

// Exported states are found in two steps through the mark number: "S 7" in vek-marks and ":7 C" in
// git-marks make S the state known as commit C. A mark found in only one of the files adds
// nothing. The destination's directory is created here too, even when there is nothing to read.
Result<GitMarks> read_marks(Repo& repo, const std::filesystem::path& dest) {
  GitMarks marks;
  auto carried = imported_commits(repo);
  if (!carried) return std::unexpected(std::move(carried.error()));
  marks.changes_by_commit = std::move(*carried);
  auto dir = dir_for(repo, dest);
  if (!dir) return std::unexpected(std::move(dir.error()));
  fs::FileSystem& fs = repo.file_system();
  const auto exported = read_hash_numbers(fs, *dir / kVekMarks);
  const auto commits = parse_git_marks(text_or_empty(fs, *dir / kGitMarks));
  for (const auto& [state, mark] : exported)
    if (auto it = commits.find(mark); it != commits.end()) marks.states_by_commit.insert_or_assign(it->second, state);
  // Added last and without overwriting, so for a commit in both places the exported state wins
  // over the one in git-states.
  for (const auto& [state, commit] : read_states(fs, *dir / kGitStates)) marks.states_by_commit.try_emplace(commit, state);
  return marks;
}

}  // namespace vek::git
