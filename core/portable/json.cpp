#include "core/portable/json.hpp"

namespace vek::portable {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

struct Utf8Step {
  std::size_t len;  // bytes taken
  bool valid;       // a whole well-formed sequence, else one ill-formed piece for U+FFFD
};

// The sequence at the start of `s` (non-empty, first byte 0x80 or more). Well-formed means no
// overlong form, no surrogate, nothing above U+10FFFF. An ill-formed piece is the longest
// start of a sequence that could still have been valid (at least one byte), the same cut
// lossy UTF-8 conversion makes, so one broken character gives one U+FFFD.
Utf8Step utf8_step(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return {i, false};
    unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (byte(i) < min || byte(i) > max) return {i, false};
  }
  return {len, true};
}

}  // namespace

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      Utf8Step step = utf8_step(text.substr(i));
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
  return json_array(rendered, [](const std::string& s) -> const std::string& { return s; });
}

std::optional<std::string_view> change_kind_name(std::uint8_t code) {
  static constexpr std::string_view kNames[] = {"Added",       "Modified",       "Removed", "Renamed",
                                                "ModeChanged", "ConflictEdited", "Resolved"};
  if (code >= std::size(kNames)) return std::nullopt;
  return kNames[code];
}

std::string json_id16(const Id16Bytes& id) { return json_quote(ids::to_hex(id)); }

std::string json_hash(const Hash& h) { return json_quote(h.to_hex()); }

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
