/*
 * Walks one encoded item recursively and reports the first rule it breaks. Heads, map keys and
 * string bounds go through the same readers that decode_value uses; the depth limit, the simple
 * values and the UTF-8 test are repeated here, so a change to those in decode_value has to be made
 * here as well.
 */
#include "core/cbor/check.hpp"

#include "core/util/utf8.hpp"

namespace vek::cbor {
namespace {

using E = DecodeError::Kind;

std::unexpected<DecodeError> fail(E k, const char* detail = "") { return std::unexpected(DecodeError{k, detail}); }

// decode_value's rules, step for step, with nothing kept.
std::expected<void, DecodeError> check_value(Reader& r) {
  // Depth is tested before the end of input, as in decode_value: input that stops just where level
  // 257 would begin reports the nesting, not UnexpectedEnd.
  if (++r.depth > kMaxDepth) return fail(E::Unsupported, "nesting deeper than 256");
  if (r.at_end()) return fail(E::UnexpectedEnd);
  const std::uint8_t initial = r.input[r.pos];
  if (initial >= 0xe0) {
    ++r.pos;
    if (initial != 0xf4 && initial != 0xf5 && initial != 0xf6)
      return fail(E::Unsupported, "simple value, float, undefined, or break");
    --r.depth;
    return {};
  }
  auto head = read_head(r);
  if (!head) return std::unexpected(head.error());
  switch (head->major) {
    case kUint: break;
    case kNegative: return fail(E::Unsupported, "negative integer");
    case kBytes:
    case kText: {
      auto body = read_string_body(r, head->arg);
      if (!body) return std::unexpected(body.error());
      // The body is a view into the input, so text is validated in place without a copy.
      if (head->major == kText && !utf8::is_valid(*body)) return fail(E::InvalidUtf8);
      break;
    }
    case kArray:
      for (std::uint64_t i = 0; i < head->arg; ++i)
        if (auto item = check_value(r); !item) return item;
      break;
    case kMap: {
      // Local to this map, so a nested map starts its own key order.
      std::uint64_t prev = 0;
      for (std::uint64_t i = 0; i < head->arg; ++i) {
        if (auto key = read_map_key(r, i, prev); !key) return std::unexpected(key.error());
        if (auto item = check_value(r); !item) return item;
      }
      break;
    }
    default: return fail(E::Unsupported, "tag");
  }
  --r.depth;
  return {};
}

}  // namespace

std::expected<void, DecodeError> check(ByteView input) {
  Reader r(input);
  if (auto v = check_value(r); !v) return v;
  if (!r.at_end()) return fail(E::TrailingBytes);
  return {};
}

}  // namespace vek::cbor
