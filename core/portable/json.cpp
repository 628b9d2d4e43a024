/*
 * Builds JSON text by appending to strings, with no document tree in between. Paths and names
 * reach the output through json_quote, which escapes them, while hashes are put between quotes
 * directly. The list functions hand an item renderer to the json_array template, and the object
 * functions write their keys as literals, so the order of the appends fixes the order of the keys.
 * Nothing here keeps state between calls.
 */
#include "core/portable/json.hpp"

#include "core/util/utf8.hpp"

namespace vek::portable {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A multi-byte sequence is taken whole, so i moves on by step.len and not by one; a length of
    // 0 would keep the loop here for good.
    if (c >= 0x80) {
      utf8::Step step = utf8::step(text.substr(i));
      if (step.valid)
        out.append(text.substr(i, step.len));
      else
        out += "\xEF\xBF\xBD";
      i += step.len;
      continue;
    }
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string json_array(std::span<const std::string> rendered) {
  // The lambda spells out a reference as its return type; with a deduced one each string would be
  // copied before being appended.
  return json_array(rendered, [](const std::string& s) -> const std::string& { return s; });
}

std::optional<std::string_view> change_kind_name(std::uint8_t code) {
  static constexpr std::string_view kNames[] = {"Added",       "Modified",       "Removed", "Renamed",
                                                "ModeChanged", "ConflictEdited", "Resolved"};
  // The position in kNames is the code, so inserting a name in the middle would shift the codes
  // after it. Code 7 equals the size and gives none.
  if (code >= std::size(kNames)) return std::nullopt;
  return kNames[code];
}

std::string json_id16(const Id16Bytes& id) { return json_quote(ids::to_hex(id)); }

// Hex needs no escaping: quoted as it is, not checked and copied character by character.
std::string json_hash(const Hash& h) {
  std::string out = "\"";
  out += h.to_hex();
  out += '"';
  return out;
}

std::string json_path_change(std::string_view path, std::string_view kind_name) {
  std::string out = "{\"path\":";
  out += json_quote(path);
  out += ",\"status\":";
  out += json_quote(kind_name);
  out += '}';
  return out;
}

std::string json_state_change(const Hash& change, const std::optional<ChangeId>& id) {
  return id ? json_id16(id->bytes) : json_hash(change);
}

std::string json_hashes(std::span<const Hash> hashes) { return json_array(hashes, json_hash); }

std::string json_texts(std::span<const std::string> texts) {
  return json_array(texts, [](const std::string& t) { return json_quote(t); });
}

std::string json_change_paths(const Hash& change, const ChangeId& id, std::span<const std::string> paths) {
  std::string out = "{\"change_id\":";
  out += json_id16(id.bytes);
  out += ",\"hash\":";
  out += json_hash(change);
  out += ",\"paths\":";
  out += json_texts(paths);
  out += '}';
  return out;
}

std::string json_named_heads(std::string_view name, std::span<const Hash> heads) {
  std::string out = "{\"name\":";
  out += json_quote(name);
  out += ",\"heads\":";
  out += json_hashes(heads);
  out += '}';
  return out;
}

}  // namespace vek::portable
