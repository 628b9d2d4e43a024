/*
 * Turns the hub's proposal document and the results of sealing and landing into finished text for
 * the callers to print. proposal_json walks the whole parsed tree through write_json, while
 * proposal_text picks out single fields with the document helpers and styles them. In the text
 * forms, what comes from the hub is escaped by shown() before a style is added, so that the
 * styling's own codes stay intact.
 */
#include "cli/proposal_view.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "cli/json.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "core/util/utf8.hpp"

namespace vek::cli {

namespace {

using proposal::Json;

// Shortest text that reads back as the same double, kept a float (with ".0" when it would
// read as an integer).
std::string float_text(double value) {
  // The shortest form of a double needs at most 24 characters, so the buffer has room to spare.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc{}) return "null";
  std::string out(buf, end);
  // A value of 3.0 is written as "3" and gains ".0", while "2.5" and "1e+30" stay as they are. The
  // digit test keeps words such as "inf" from gaining a suffix.
  if (out.find_first_of(".eE") == std::string::npos && out.find_first_of("0123456789") != std::string::npos)
    out += ".0";
  return out;
}

// Depth is bounded by the parse's cap, so this recursion is too.
void write_json(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      // The object type is an ordered map: its keys come out sorted by bytes.
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        out += json_string(key);
        out += ':';
        write_json(item, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ',';
        first = false;
        write_json(item, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: out += json_string(v.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += json_bool(v.get<bool>()); return;
    // The library keeps signed and unsigned integers apart, and so must this: 18446744073709551615
    // read as signed would come out as -1.
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += float_text(v.get<double>()); return;
    // Covers null and the kinds that parsed text does not produce, such as binary.
    default: out += "null"; return;
  }
}

// The text up to the first line feed, without a carriage return before it.
std::string_view first_line(std::string_view text) {
  // Without a line feed, find gives npos and substr keeps the whole text.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// One line of the hub's text: a line feed in a title or an account must not forge another row.
// The first `n` characters (not bytes) of the text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  // Stepping by characters keeps the cut from splitting a multi-byte one; a text shorter than `n`
  // comes back whole.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) utf8::next(text, pos);
  return text.substr(0, pos);
}

// Cut with first_line or first_chars before calling this: escapes lengthen the text, so a later
// cut could count them or split one.
std::string shown(std::string_view hub_text) { return ui::escape_path(hub_text); }

}  // namespace

std::string proposal_json(const Json& doc) {
  std::string out;
  write_json(doc, out);
  return out;
}

std::string proposal_text(const Json& doc) {
  using proposal::array_field;
  using proposal::bool_field;
  using proposal::text_field;
  const Json& changes = array_field(doc, "changes");
  std::string out = ui::success("Proposal") + " #" + std::to_string(proposal::integer_field(doc, "number")) + " " +
                    ui::green_bold(shown(text_field(doc, "title"))) + "\n";
  out += ui::detail_row("state", shown(text_field(doc, "state"))) + "\n";
  out += ui::detail_row("target", ui::green_bold(shown(text_field(doc, "target")))) + "\n";
  out += ui::detail_row("author", ui::magenta(shown(text_field(doc, "author")))) + "\n";
  out += ui::detail_row("changes", std::to_string(changes.size())) + "\n";
  for (const Json& c : changes) {
    const std::string hash = text_field(c, "hash");
    const std::string message = text_field(c, "message");
    out += "  " + ui::dim(shown(first_chars(hash, 12))) + " " + shown(first_line(message)) + "\n";
  }
  if (bool_field(doc, "conflicted")) out += ui::yellow("landing would carry conflicts") + "\n";
  // A blocker that is not a string still gets its row, with nothing after the label.
  for (const Json& b : array_field(doc, "blockers"))
    out += "  " + ui::yellow("blocked:") + " " + (b.is_string() ? shown(b.get_ref<const std::string&>()) : "") + "\n";
  for (const Json& a : array_field(doc, "approvals")) {
    // The `sealed` flag only chooses the word; an approval without it is still listed, as pending.
    const std::string verdict = bool_field(a, "sealed") ? ui::success("approved") : ui::yellow("pending seal");
    out += "  " + verdict + " " + shown(text_field(a, "account")) + "\n";
  }
  return out;
}

// The hash is written here as hex and needs no escape; the message does, after the cut to its
// first line.
std::string change_line(const Hash& hash, std::string_view message) {
  return "  " + ui::dim(hash.to_hex_prefix(12)) + " " + shown(first_line(message)) + "\n";
}

// Only a count of 1 takes the singular: "1 change", but "0 changes" and "2 changes".
std::string sealed_line(std::size_t count, std::string_view remote) {
  return ui::success("Sealed") + " " + std::to_string(count) + " change" + (count == 1 ? "" : "s") +
         " of the proposal and pushed the seal to " + shown(remote) + "\n";
}

// "pushed" is a constant here, so call this only once the push has succeeded.
std::string sealed_json(std::span<const Hash> hashes) {
  return json_object({{"sealed", json_hashes(hashes)}, {"pushed", json_bool(true)}});
}

std::string landed_line(std::string_view remote, std::string_view bookmark, bool ok, std::string_view reason) {
  const std::string where = shown(remote) + "/" + shown(bookmark);
  if (ok) return ui::success("Pushed") + " " + where + " - landed proposal\n";
  return ui::yellow("Rejected") + " " + where + " - " + shown(reason) + "\n";
}

std::string landed_copy_line(std::string_view bookmark, proposal::LandedCopy copy) {
  switch (copy) {
    case proposal::LandedCopy::OtherBookmark: return {};
    case proposal::LandedCopy::Updated: return "  " + ui::dim(ui::glyph(ui::glyphs::kInfo)) + " " + ui::dim("working copy updated") + "\n";
    case proposal::LandedCopy::LeftBehind:
      return "  " + ui::dim(ui::glyph(ui::glyphs::kInfo)) + " " +
             ui::dim("the working copy stays on the old state of " + shown(bookmark) +
                     "; run vek checkout to update the working copy") +
             "\n";
  }
  // Reached only by a value outside the cases above; leaving out a default lets the compiler warn
  // when an enumerator is added.
  return {};
}

}  // namespace vek::cli
