/*
 * Turns a materialized state into the text commands of one `git fast-import` commit, appended to a
 * string the caller owns. git_tree first maps the state's files to Git modes and contents, reading
 * stored objects where a file holds versions. append_commit then writes the header and either the
 * whole tree or its differences from the parent's tree. write_commit joins the two steps and
 * writes the tree whole. The author texts are made separately by author_line and reach the header
 * through CommitText, which is written as it stands.
 */
#include "core/ops/git/fast_import.hpp"

#include <variant>

#include "core/identity/identity.hpp"
#include "core/ops/snapshot/subrepo_pins.hpp"
#include "core/ops/trust/keys.hpp"
#include "core/repo/repo.hpp"
#include "core/util/hex.hpp"
#include "core/util/quote.hpp"
#include "core/util/text_lines.hpp"
#include "core/util/utf8.hpp"

namespace vek::git {

namespace {

// The length counts bytes, so the data may hold line feeds or text that looks like a command:
// "abc" becomes "data 3", a line feed and "abc". The final line feed is not part of the count.
void append_data(std::string& stream, std::string_view data) {
  stream += "data ";
  stream += std::to_string(data.size());
  stream += '\n';
  stream += data;
  stream += '\n';
}

void append_file(std::string& stream, const std::string& path, const GitEntry& entry) {
  // A gitlink has no blob to send: its commit id stands where other entries say "inline", and no
  // data block follows.
  if (entry.mode == "160000") {
    stream += "M 160000 ";
    stream += entry.content;
    stream += ' ';
    stream += quote_path(path);
    stream += '\n';
    return;
  }
  stream += "M ";
  stream += entry.mode;
  stream += " inline ";
  stream += quote_path(path);
  stream += '\n';
  append_data(stream, entry.content);
}

// A Git object id as a gitlink names it: SHA-1 or SHA-256 hex. The id comes from a stored pin,
// and anything else would be written into the stream as commands.
bool is_object_id(std::string_view sha) { return (sha.size() == 40 || sha.size() == 64) && hex::is_hex(sha); }

// Only the first version of the pin is read. An entry without versions is left out without being
// counted in `skipped_pins`.
Result<void> add_subrepo(Repo& repo, GitTree& tree, const std::string& path, const MaterializedFile& file,
                         std::uint64_t& skipped_pins) {
  if (file.content.versions.empty()) return {};
  auto bytes = repo.read_object(file.content.versions.front());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto pin = subrepo::decode_pin(*bytes);
  if (!pin) return std::unexpected(Error::from_object(std::move(pin.error())));
  const auto* git_pin = std::get_if<GitPin>(&*pin);
  if (git_pin == nullptr) {
    ++skipped_pins;
    return {};
  }
  if (!is_object_id(git_pin->sha))
    return fail_msg("the subrepo " + path + " is pinned to " + shown_name(git_pin->sha) + ", which is not a Git commit id");
  tree.insert_or_assign(path, GitEntry{"160000", git_pin->sha});
  return {};
}

// The name and address of the first "Git-Author: NAME <EMAIL>" line of a message; the name
// alone when the line has no address, and nothing when there is no such line.
std::pair<std::string_view, std::string_view> trailer_author(std::string_view message) {
  constexpr std::string_view kTrailer = "Git-Author: ";
  std::pair<std::string_view, std::string_view> out;
  bool found = false;
  util::for_each_line(message, [&](std::string_view line) {
    if (found || !line.starts_with(kTrailer)) return;
    found = true;
    line.remove_prefix(kTrailer.size());
    // Without a "<", `open` is npos and the substr takes the whole line as the name. A missing ">"
    // below works the same way: the rest of the line is the address.
    const std::size_t open = line.find('<');
    out.first = utf8::trim(line.substr(0, open));
    if (open == std::string_view::npos) return;
    std::string_view email = line.substr(open + 1);
    out.second = utf8::trim(email.substr(0, email.find('>')));
  });
  return out;
}

}  // namespace

std::string quote_path(std::string_view path) {
  // A backslash alone needs no quotes, since an unquoted path is read literally; only inside
  // quotes must it be escaped.
  bool needed = path.starts_with('"');
  // As unsigned char, the bytes of a UTF-8 sequence are 0x80 or more and do not count as control
  // characters.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) needed = true;
  if (!needed) return std::string(path);
  static constexpr char kOctal[] = "01234567";
  std::string out = "\"";
  for (unsigned char c : path) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += '\\';
          // Three octal digits are written each time, so a digit that follows in the path is not
          // read as part of the escape: 0x1b gives 0, 3, 3, that is \033.
          out += kOctal[(c >> 6) & 7];
          out += kOctal[(c >> 3) & 7];
          out += kOctal[c & 7];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// For example, the name "A<B" with the address "a b@c>" gives "A B <ab@c>".
std::string author_text(std::string_view name, std::string_view email) {
  std::string out;
  for (char c : name) out += (c == '\n' || c == '<' || c == '>') ? ' ' : c;
  out += " <";
  for (char c : email)
    if (c != '\n' && c != '<' && c != '>' && c != ' ') out += c;
  out += '>';
  return out;
}

std::string author_line(Repo& repo, const Change& change) {
  if (change.author.is_zero()) {
    // A change imported from Git keeps its author only in the "Git-Author:" trailer.
    auto [name, email] = trailer_author(change.message);
    // An address without a name is dropped too.
    if (name.empty()) return std::string(kDefaultIdentity);
    return author_text(name, email);
  }
  // The author's identity is in the store once a change of theirs was signed or received;
  // until then it is only in the key directory of the user who made it.
  auto identity = trust::identity(repo, change.author);
  // A failed lookup is not passed on as an error; the commit gets the default author instead.
  if (!identity || identity->name.empty()) return std::string(kDefaultIdentity);
  return author_text(identity->name, identity->email);
}

Result<GitTree> git_tree(Repo& repo, const MaterializedState& state, std::uint64_t& skipped_pins) {
  GitTree tree;
  // Looked up before the loop, so that the outcome does not depend on which of the two files is
  // visited first.
  const bool own_gitmodules = state.files.contains(".gitmodules");
  for (const auto& [path, file] : state.files) {
    if (path == subrepo::kVekmodules) {
      // `.vekmodules` itself never enters the Git tree, whether or not a `.gitmodules` is made
      // from it.
      if (own_gitmodules || file.content.kind != MaterializedContent::Kind::Text) continue;
      std::string modules =
          subrepo::write_gitmodules(subrepo::parse_vekmodules(utf8::lossy(as_text(file.content.bytes))));
      if (!modules.empty()) tree.insert_or_assign(".gitmodules", GitEntry{"100644", std::move(modules)});
      continue;
    }
    switch (file.kind) {
      // Git trees record no empty directories; the others follow from the paths of their files.
      case NodeKind::Dir: break;
      case NodeKind::Subrepo:
        if (auto added = add_subrepo(repo, tree, path, file, skipped_pins); !added) return std::unexpected(added.error());
        break;
      case NodeKind::Symlink:
      case NodeKind::File: {
        // The link test comes first, so an exec flag on a symlink has no effect. For a link, the
        // content written below is its target.
        const char* mode = file.kind == NodeKind::Symlink ? "120000" : file.mode.exec ? "100755" : "100644";
        if (file.content.kind == MaterializedContent::Kind::Text) {
          tree.insert_or_assign(path, GitEntry{mode, std::string(as_text(file.content.bytes))});
        } else if (file.content.kind == MaterializedContent::Kind::Versions) {
          if (file.content.versions.empty() && file.kind == NodeKind::Symlink) break;  // a link without a target is no link
          // Of several versions only the first is exported; a regular file with none is written
          // empty.
          Bytes content;
          if (!file.content.versions.empty()) {
            auto read = repo.read_object(file.content.versions.front());
            if (!read) return std::unexpected(std::move(read.error()));
            content = std::move(*read);
          }
          tree.insert_or_assign(path, GitEntry{mode, std::string(as_text(content))});
        }
        break;
      }
    }
  }
  return tree;
}

// fast-import expects this order: mark, author, committer, message, parents, then file changes.
// `parent_tree` must be the tree of `commit.parent`, because paths not mentioned are inherited
// from that commit.
void append_commit(std::string& stream, const CommitText& commit, const GitTree& tree, const GitTree* parent_tree) {
  const std::string when = std::to_string(commit.time) + " +0000\n";
  stream += "commit ";
  stream += kExportRef;
  stream += "\nmark :" + std::to_string(commit.mark) + "\n";
  stream += "author " + commit.author + " " + when;
  stream += "committer " + commit.author + " " + when;
  append_data(stream, commit.message);
  if (commit.parent) stream += "from " + *commit.parent + "\n";
  for (const auto& m : commit.merges) stream += "merge " + m + "\n";
  if (parent_tree == nullptr) {
    // A commit with a "from" line starts with its parent's files; without this command, files
    // missing from `tree` would stay.
    stream += "deleteall\n";
    for (const auto& [path, entry] : tree) append_file(stream, path, entry);
  } else {
    // Only what differs from the parent's tree: the commit is the same, the stream far shorter.
    for (const auto& [path, entry] : *parent_tree)
      if (!tree.contains(path)) stream += "D " + quote_path(path) + "\n";
    // Writes follow the deletions: when file "a" became directory "a", "D a" after "M a/b" would
    // remove the new file again.
    for (const auto& [path, entry] : tree) {
      auto it = parent_tree->find(path);
      // The comparison covers the mode as well, so a file whose exec flag alone changed is sent
      // again.
      if (it == parent_tree->end() || it->second != entry) append_file(stream, path, entry);
    }
  }
  stream += '\n';
}

// When the tree cannot be built, `stream` is left untouched, though `skipped_pins` may already
// have grown.
Result<void> write_commit(Repo& repo, std::string& stream, const CommitText& commit, const MaterializedState& state,
                          std::uint64_t& skipped_pins) {
  auto tree = git_tree(repo, state, skipped_pins);
  if (!tree) return std::unexpected(std::move(tree.error()));
  append_commit(stream, commit, *tree, nullptr);
  return {};
}

}  // namespace vek::git
