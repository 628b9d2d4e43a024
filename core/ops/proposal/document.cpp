/*
 * Parses a hub's answer and reads values out of it without ever failing on their shape.
 * parse_answer is the gate: it checks size, then nesting, and only then runs the parser. The field
 * readers share one lookup that yields null for a missing key or a non-object, and each turns that
 * into its default. The hash list helpers skip what they cannot read, and missing_hashes compares
 * such a list with the store.
 */
#include "core/ops/proposal/document.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/ops/sync/url.hpp"
#include "core/store/store.hpp"

namespace vek::proposal {

namespace {

// Static, so that array_field can return a reference that outlives the call.
const Json& empty_array() {
  static const Json empty = Json::array();
  return empty;
}

// The pointer refers into doc and is valid only while doc lives unchanged.
const Json* field(const Json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

std::unexpected<Error> not_json(std::string why) { return fail_msg("the hub did not answer with JSON: " + why); }

}  // namespace

// A linear scan without recursion, so deep input cannot exhaust the stack here. It does not check
// that brackets match; that is left to the parser. {"a":[1]} gives 2, and a bracket inside a
// string counts for nothing.
std::size_t nesting_depth(std::string_view body, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : body) {
    if (in_string) {
      // A backslash covers exactly one following character, so an escaped quote does not end the
      // string, while the quote after an escaped backslash does.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // The result is then limit + 1, which is enough for the caller's comparison: 65 opening
      // brackets against a limit of 64 return 65.
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return deepest;
}

Result<Json> parse_answer(std::string_view body) {
  if (body.size() > kMaxAnswerBytes)
    return not_json("the answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes");
  // Checked before parsing: the parse and every walk over the value afterwards stay shallow.
  if (nesting_depth(body, kMaxAnswerDepth) > kMaxAnswerDepth)
    return not_json("the answer nests deeper than " + std::to_string(kMaxAnswerDepth) + " levels");
  // The parser reports bad input by throwing; the exception is turned into an error result and
  // does not leave this function.
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    // The parser quotes what it last read: the hub's bytes, escaped before they reach a terminal.
    return not_json(sync::server_text(e.what(), 300));
  }
}

std::string text_field(const Json& doc, std::string_view key) {
  const Json* v = field(doc, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool bool_field(const Json& doc, std::string_view key) {
  const Json* v = field(doc, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::int64_t integer_field(const Json& doc, std::string_view key) {
  const Json* v = field(doc, key);
  if (!v) return 0;
  // Must come before the is_number_integer test, which also accepts unsigned values:
  // 9223372036854775808 would be converted to a negative number there, but gives 0 here.
  // Fractional numbers such as 3.0 match neither test and give 0 as well.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return 0;
}

// The reference points into doc or to the shared empty array, so doc must outlive its use; do not
// pass a temporary.
const Json& array_field(const Json& doc, std::string_view key) {
  const Json* v = field(doc, key);
  return v && v->is_array() ? *v : empty_array();
}

std::vector<std::string> json_strings(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const Json& e : array)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Skipped elements leave no gap, so positions in the result need not match positions in the array.
std::vector<Hash> json_hashes(const Json& array) {
  std::vector<Hash> out;
  if (!array.is_array()) return out;
  for (const Json& e : array) {
    const Json* h = field(e, "hash");
    if (!h || !h->is_string()) continue;
    if (auto hash = Hash::from_hex(h->get_ref<const std::string&>())) out.push_back(*hash);
  }
  return out;
}

std::vector<Hash> parse_hashes(const Json& array) {
  std::vector<Hash> out;
  if (!array.is_array()) return out;
  for (const Json& e : array) {
    if (!e.is_string()) continue;
    if (auto hash = Hash::from_hex(e.get_ref<const std::string&>())) out.push_back(*hash);
  }
  return out;
}

// Each hash is looked up on its own and nothing is fetched; an empty result means the store has
// them all.
std::vector<Hash> missing_hashes(Store& store, std::span<const Hash> hashes) {
  std::vector<Hash> out;
  for (const Hash& h : hashes)
    if (!store.contains(h)) out.push_back(h);
  return out;
}

}  // namespace vek::proposal
