/*
 * Builds texts from repository values and returns them; nothing here prints. The file-local
 * helpers form the pieces, such as an escaped name or a bracketed list, and tree_problem_text
 * joins them into one line. An author's label may need outside data: the lookup asks the
 * repository's store first and may then read a file from the user's key directory. Of the two
 * signature texts, signature_status goes through the style and glyph functions, so its result
 * depends on the output mode, while signature_detail does not.
 */
#include "cli/ui/display.hpp"

#include <cstdio>

#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/history/blame.hpp"
#include "core/identity/identity.hpp"
#include "core/repo/repo.hpp"
#include "core/util/utf8.hpp"

namespace vek::ui {
namespace {

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Works by whole characters, since utf8::next moves pos past each one, so a blank of several bytes
// is tested as a unit. Empty text gives true.
bool only_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (!utf8::is_space(utf8::next(text, pos))) return false;
  return true;
}

// The identity named by the key: the stored object, else the user's own identity file for it,
// which must hash to the key.
std::optional<Identity> find_identity(Repo& repo, const KeyId& key) {
  if (auto stored = repo.store.get_identity(key)) return std::move(*stored);
  std::FILE* f = std::fopen((repo.user_keys_dir / (key.to_hex() + ".identity")).c_str(), "rb");
  if (!f) return std::nullopt;
  Bytes bytes;
  std::uint8_t buf[4096];
  std::size_t n;
  // An identity is a few kilobytes; a file far past that is not one.
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() < (1u << 20)) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  auto id = Identity::from_cbor(bytes);
  // Refuses bytes that do not decode and an identity whose own key differs, so a file stored under
  // the wrong key cannot lend its name to this author. The read loop also ends on a read error,
  // and whatever was read by then has to pass the same two tests.
  if (!id || id->key_id() != key) return std::nullopt;
  return std::move(*id);
}

std::string node_text(const NodeId& node) { return "NodeId(" + node.to_hex_prefix(8) + ")"; }

// An empty vector gives "[]". The show callable has to return a std::string, because the separator
// in front of it is a plain character pointer.
template <class T, class Show>
std::string list_text(const std::vector<T>& items, Show show) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + show(items[i]);
  return s + "]";
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < name.size()) {
    // Remembers where the character began, as utf8::next moves pos; the default branch copies the
    // bytes from start to pos and so keeps the original encoding.
    std::size_t start = pos;
    char32_t c = utf8::next(name, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else if (c == utf8::kReplacement) {
          utf8::append(out, c);  // invalid bytes are never passed through raw
        } else {
          out.append(name.substr(start, pos - start));
        }
    }
  }
  return out + "\"";
}

std::string mode_text(const Mode& m) {
  return std::string("Mode { exec: ") + (m.exec ? "true" : "false") + ", opaque: " + (m.opaque ? "true" : "false") +
         " }";
}

}  // namespace

// Zero takes the plural, as in "0 files". The word has to be a noun whose plural just adds "s".
std::string count_noun(std::uint64_t count, std::string_view word) {
  return std::to_string(count) + " " + std::string(word) + (count == 1 ? "" : "s");
}

// A message without a line feed is taken whole, since find then gives npos. The result views
// either the caller's message or a literal, so the message has to outlive it.
std::string_view subject_line(std::string_view message) {
  std::string_view first = without_cr(message.substr(0, message.find('\n')));
  if (first.empty() || only_space(first)) return "(no description)";
  return first;
}

std::string author_label(Repo& repo, const KeyId& author, std::string_view message) {
  // A zero key stands for a change without one, so the identity lookup is skipped and the label
  // comes from the message text.
  if (author.is_zero()) return history::git_author_label(message);
  if (auto id = find_identity(repo, author)) return id->name;
  return author.to_hex_prefix(12);
}

std::string author_label(Repo& repo, const Change& change) { return author_label(repo, change.author, change.message); }

std::string signature_detail(const SignatureStatus& status) {
  if (std::holds_alternative<SignatureUnsigned>(status)) return "unsigned";
  if (auto* bad = std::get_if<SignatureInvalid>(&status)) return "INVALID signature: " + bad->reason;
  // Relies on the two returns above: std::get throws if the variant holds anything but the valid
  // alternative.
  const auto& ok = std::get<SignatureValid>(status);
  std::string line = std::string(ok.sealed ? "sealed" : "signed") + " by " + ok.name + " <" + ok.email + "> key " +
                     ok.key.to_hex_prefix(12);
  if (ok.revoked) line += " (KEY REVOKED)";
  return line;
}

std::string signature_status(const SignatureStatus& status) {
  // The word alone: after the field separator, a separator glyph in front of it reads as an
  // empty field ("- - unsigned").
  if (std::holds_alternative<SignatureUnsigned>(status)) return dim("unsigned");
  if (auto* bad = std::get_if<SignatureInvalid>(&status))
    return red_bold(std::string(glyph(glyphs::kFailure)) + " INVALID: " + bad->reason);
  const auto& ok = std::get<SignatureValid>(status);
  std::string word = ok.sealed ? "sealed" : "signed";
  // Tested before the green return, so that a signature by a revoked key does not get the verified
  // mark.
  if (ok.revoked) return yellow(std::string(glyph(glyphs::kWarning)) + " " + word + " (key revoked)");
  return green(std::string(glyph(glyphs::kVerified)) + " " + word);
}

std::string join_words(const std::vector<Hash>& hashes) {
  std::string out;
  for (const Hash& h : hashes) {
    if (!out.empty()) out += ' ';
    out += h.fmt_short();
  }
  return out;
}

std::string tree_problem_text(const TreeProblem& p) {
  using K = TreeProblem::Kind;
  switch (p.kind) {
    case K::MultiPlacement:
      return "MultiPlacement { node: " + node_text(p.node) + ", placements: " +
             list_text(p.placements,
                       [](const OpId& o) { return "(" + o.change.fmt_short() + ", " + std::to_string(o.index) + ")"; }) +
             " }";
    case K::Orphan: return "Orphan { node: " + node_text(p.node) + ", parent: " + node_text(p.parent) + " }";
    case K::Cycle: return "Cycle { node: " + node_text(p.node) + " }";
    case K::Mode: return "Mode { node: " + node_text(p.node) + ", modes: " + list_text(p.modes, mode_text) + " }";
    case K::Name:
      return "Name { parent: " + node_text(p.parent) + ", name: " + quoted_name(p.name) +
             ", nodes: " + list_text(p.nodes, node_text) + " }";
    case K::Reserved:
      return "Reserved { node: " + node_text(p.node) + ", parent: " + node_text(p.parent) +
             ", name: " + quoted_name(p.name) + " }";
  }
  return "";
}

}  // namespace vek::ui
