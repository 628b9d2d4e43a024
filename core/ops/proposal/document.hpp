#pragma once
// The hub's `Proposal` document: parsed once with caps on its size and nesting, then read field
// by field. Its shape is never checked: a field that is missing or of another JSON type reads
// as its default, and the commands decide what that means.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"

namespace vek {
class Store;
}

namespace vek::proposal {

using Json = nlohmann::json;

// A proposal document is small; a hub answer beyond these is not one.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxAnswerDepth = 64;

// One JSON value with only white space after it, within the caps; otherwise "the hub did not
// answer with JSON: {why}".
[[nodiscard]] Result<Json> parse_answer(std::string_view body);

// The deepest nesting of arrays and objects in `body`, read as JSON text (strings skipped);
// counting stops once it passes `limit`.
std::size_t nesting_depth(std::string_view body, std::size_t limit);

// Fields of the top-level object; anything that is not an object has none.
std::string text_field(const Json& doc, std::string_view key);
bool bool_field(const Json& doc, std::string_view key);  // only the boolean true is true
// An integer within the signed 64-bit range, else 0.
std::int64_t integer_field(const Json& doc, std::string_view key);
// The field when it is an array, else an empty array.
const Json& array_field(const Json& doc, std::string_view key);

// The text elements of an array, in order; others skipped.
std::vector<std::string> json_strings(const Json& array);
// The `hash` of each object element whose `hash` is text that parses as a hash, in order.
std::vector<Hash> json_hashes(const Json& array);
// The text elements that parse as hashes, in order.
std::vector<Hash> parse_hashes(const Json& array);
// The hashes the store lacks, order and duplicates kept.
std::vector<Hash> missing_hashes(Store& store, std::span<const Hash> hashes);

}  // namespace vek::proposal
