/*
 * Reads the raw bytes of a Git commit object into its fields in one forward pass. A small state
 * machine checks the order of the headers line by line, and both identity lines go through one
 * helper that splits them into name, address and time. What follows the first blank line is the
 * message. The pieces are views into the caller's bytes until they are copied into the result.
 */
#include "core/ops/git/commit_object.hpp"

#include <optional>

#include "core/ops/git/readers.hpp"
#include "core/util/hex.hpp"
#include "core/util/quote.hpp"

namespace vek::git {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks_end(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The views point into the parsed header value, so they hold only as long as those bytes do.
struct Ident {
  std::string_view name, email;
  std::uint64_t time = 0;
};

// "NAME <EMAIL> TIME ZONE": the name ends at the first "<", the address at the "<"'s first ">",
// and the time follows the last ">", as Git reads them.
std::optional<Ident> parse_ident(std::string_view value) {
  const std::size_t lt = value.find('<');
  if (lt == std::string_view::npos) return std::nullopt;
  const std::size_t gt = value.find('>', lt + 1);
  if (gt == std::string_view::npos) return std::nullopt;
  Ident out;
  out.name = trim_blanks_end(value.substr(0, lt));
  // "A <a@b> 12 +0000" has lt 2 and gt 6: the name is "A", the address the 3 bytes from 3, and the
  // time text "12".
  out.email = value.substr(lt + 1, gt - lt - 1);
  // A ">" was found above, so rfind cannot fail here.
  std::string_view rest = value.substr(value.rfind('>') + 1);
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  out.time = parse_log_time(rest.substr(0, rest.find(' ')));
  return out;
}

}  // namespace

bool is_object_name(std::string_view s) { return (s.size() == 40 || s.size() == 64) && hex::is_lower_hex(s); }

Result<GitCommitObject> parse_commit_object(std::string_view sha, std::string_view raw) {
  auto bad = [&](std::string_view why) {
    return fail_msg("Git commit " + debug_quote(sha) + " is malformed: " + std::string(why));
  };
  // Headers come in Git's order: the tree, the parents, the author, the committer, then any
  // others (encoding, gpgsig, mergetag...), whose values may go on over lines that start with a
  // blank.
  enum class Next { kTree, kParents, kCommitter, kOthers } next = Next::kTree;
  GitCommitObject out;
  std::size_t pos = 0;
  bool ended = false;
  while (pos < raw.size()) {
    const std::size_t nl = raw.find('\n', pos);
    if (nl == std::string_view::npos) return bad("its headers end without a line feed");
    const std::string_view line = raw.substr(pos, nl - pos);
    pos = nl + 1;
    // This test comes before line.front() below, which needs a non-empty line; pos already stands
    // at the message's first byte.
    if (line.empty()) {
      ended = true;
      break;
    }
    if (line.find('\0') != std::string_view::npos) return bad("a header holds a NUL byte");
    // Skipped before the key is split off, so a continuation reading " tree x" is not taken for a
    // second tree header.
    if (line.front() == ' ') {
      if (next != Next::kOthers) return bad("a continuation line follows no header that takes one");
      continue;
    }
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) return bad("header line " + debug_quote(line) + " has no value");
    const std::string_view key = line.substr(0, space), value = line.substr(space + 1);
    if (next == Next::kTree) {
      if (key != "tree" || !is_object_name(value)) return bad("it does not start with a tree");
      out.tree = std::string(value);
      next = Next::kParents;
    } else if (next == Next::kParents && key == "parent") {
      if (!is_object_name(value)) return bad("parent " + debug_quote(value) + " is not an object name");
      out.parents.emplace_back(value);
    } else if (next == Next::kParents) {
      // Parents are optional: a root commit comes here straight from its tree line.
      if (key != "author") return bad("header " + debug_quote(key) + " where the author belongs");
      auto ident = parse_ident(value);
      if (!ident) return bad("author " + debug_quote(value) + " is not \"NAME <EMAIL> TIME ZONE\"");
      out.author_name = std::string(ident->name);
      out.author_email = std::string(ident->email);
      out.author_time = ident->time;
      next = Next::kCommitter;
    } else if (next == Next::kCommitter) {
      if (key != "committer") return bad("header " + debug_quote(key) + " where the committer belongs");
      // Checked for its form only; nothing of the committer is kept.
      if (!parse_ident(value)) return bad("committer " + debug_quote(value) + " is not \"NAME <EMAIL> TIME ZONE\"");
      next = Next::kOthers;
    } else {
      if (key == "tree" || key == "parent" || key == "author" || key == "committer")
        return bad("a second " + std::string(key) + " header");
      if (key == "encoding") {
        if (!out.encoding.empty()) return bad("a second encoding header");
        out.encoding = std::string(value);
      }
    }
  }
  // Headers that stop after the committer without a blank line are accepted, with an empty
  // message.
  if (next != Next::kOthers) return bad(raw.empty() ? "it is empty" : "it lacks the author or committer header");
  if (ended) out.message = std::string(raw.substr(pos));
  return out;
}

}  // namespace vek::git
