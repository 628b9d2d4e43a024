/*
 * Decodes, skips and encodes canonical CBOR items. The reading functions share a Reader: read_head
 * takes an item's major type and argument, and decode_value or skip_value then consumes the
 * content that argument announces. The position moves past an argument or string body only once it
 * is known to lie within the input. After an error, position and depth stay where the failure left
 * them, so that Reader is not fit for another item. The writers append to the caller's buffer with
 * the shortest head, the one form read_head accepts.
 */
#include "core/cbor/cbor.hpp"

#include <limits>

#include "core/util/utf8.hpp"

namespace vek::cbor {
namespace {

using E = DecodeError::Kind;

// The error keeps the pointer and copies no text, so `detail` must outlive it, as string literals
// do.
std::unexpected<DecodeError> fail(E k, const char* detail = "") {
  return std::unexpected(DecodeError{k, detail});
}

// Bounds-checked advance over a string body; no allocation happens before this passes.
std::expected<std::size_t, DecodeError> string_end(const Reader& r, std::uint64_t len) {
  // Compared by subtraction because the sum could wrap: with 64-bit sizes, position 10 and length
  // 2^64-1 would add up to 9 and pass the test against the input's size.
  if (len > std::numeric_limits<std::size_t>::max() - r.pos) return fail(E::LengthOverflow);
  std::size_t end = r.pos + static_cast<std::size_t>(len);
  if (end > r.input.size()) return fail(E::UnexpectedEnd);
  return end;
}

}  // namespace

std::expected<std::uint64_t, DecodeError> read_map_key(Reader& r, std::uint64_t index, std::uint64_t& previous) {
  auto key = read_head(r);
  if (!key) return std::unexpected(key.error());
  // The first key has nothing before it; compared with a `previous` that starts at 0, a first key
  // of 0 would be refused. Keys 0, 1, 5 pass, while 5, 5 fails as a duplicate.
  if (key->major != kUint || (index > 0 && key->arg <= previous)) return fail(E::BadMapKey);
  previous = key->arg;
  return key->arg;
}

std::expected<Head, DecodeError> read_head(Reader& r) {
  if (r.at_end()) return fail(E::UnexpectedEnd);
  std::uint8_t initial = r.input[r.pos++];
  // The top three bits are the major type, the low five the argument or its width: 0x19 gives
  // major 0 and info 25, so two bytes follow, and 0x01 0x00 there make 256.
  std::uint8_t major = initial >> 5, info = initial & 31;
  if (major == kSimple)
    return fail(E::Unsupported, "simple value or float where a length or integer was expected");
  if (info < 24) return Head{major, info};
  if (info > 27) {
    return fail(E::Unsupported,
                info == 31 ? "indefinite-length item" : "reserved additional information");
  }
  std::size_t width = std::size_t{1} << (info - 24);
  if (r.pos > std::numeric_limits<std::size_t>::max() - width) return fail(E::LengthOverflow);
  if (r.remaining() < width) return fail(E::UnexpectedEnd);
  std::uint64_t arg = 0;
  for (std::size_t i = 0; i < width; ++i) arg = arg << 8 | r.input[r.pos + i];
  r.pos += width;
  // The width must be needed: 0x18 0x17 spells 23 in two bytes and is refused, since 0x17 alone
  // says it, while 0x18 0x18 is the accepted form of 24.
  switch (info) {
    case 24:
      if (arg < 24) return fail(E::NonCanonical, "argument fits in the initial byte");
      break;
    case 25:
      if (arg < 256) return fail(E::NonCanonical, "argument fits in one byte");
      break;
    case 26:
      if (arg <= 0xffff) return fail(E::NonCanonical, "argument fits in two bytes");
      break;
    default:
      if (arg <= 0xffffffffULL) return fail(E::NonCanonical, "argument fits in four bytes");
  }
  return Head{major, arg};
}

std::expected<ByteView, DecodeError> read_string_body(Reader& r, std::uint64_t len) {
  auto end = string_end(r, len);
  if (!end) return std::unexpected(end.error());
  ByteView body = r.input.subspan(r.pos, *end - r.pos);
  r.pos = *end;
  return body;
}

std::expected<Value, DecodeError> decode_value(Reader& r) {
  // Scalars count as a level too: 255 arrays around one integer reach depth 256 and pass, one more
  // array fails. A successful return gives its level back, so siblings do not add up.
  if (++r.depth > kMaxDepth) return fail(E::Unsupported, "nesting deeper than 256");
  if (r.at_end()) return fail(E::UnexpectedEnd);
  std::uint8_t initial = r.input[r.pos];
  // Major 7 is settled here on the whole initial byte, because read_head refuses that major.
  if (initial >= 0xe0) {
    ++r.pos;
    Value v;
    switch (initial) {
      case 0xf4: v = Value::boolean(false); break;
      case 0xf5: v = Value::boolean(true); break;
      case 0xf6: break;
      default: return fail(E::Unsupported, "simple value, float, undefined, or break");
    }
    --r.depth;
    return v;
  }
  auto head = read_head(r);
  if (!head) return std::unexpected(head.error());
  Value out;
  switch (head->major) {
    case kUint: out = Value::uint(head->arg); break;
    case kNegative: return fail(E::Unsupported, "negative integer");
    case kBytes:
    case kText: {
      auto body = read_string_body(r, head->arg);
      if (!body) return std::unexpected(body.error());
      if (head->major == kText) {
        if (!utf8::is_valid(*body)) return fail(E::InvalidUtf8);
        out = Value::text(std::string(as_text(*body)));
      } else {
        out = Value::bytes(*body);
      }
      break;
    }
    case kArray: {
      Array items;  // grows as items arrive; the declared count is not trusted
      for (std::uint64_t i = 0; i < head->arg; ++i) {
        auto item = decode_value(r);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      out = Value::array(std::move(items));
      break;
    }
    case kMap: {
      Map entries;
      std::uint64_t prev = 0;
      for (std::uint64_t i = 0; i < head->arg; ++i) {
        auto key = read_map_key(r, i, prev);
        if (!key) return std::unexpected(key.error());
        auto item = decode_value(r);
        if (!item) return item;
        // Keys arrive strictly increasing, so the end is the right hint for each insertion and no
        // entry can meet an equal key.
        entries.emplace_hint(entries.end(), *key, std::move(*item));
      }
      out = Value::map(std::move(entries));
      break;
    }
    default: return fail(E::Unsupported, "tag");
  }
  --r.depth;
  return out;
}

std::expected<Value, DecodeError> decode(ByteView input) {
  Reader r(input);
  auto v = decode_value(r);
  if (!v) return v;
  if (!r.at_end()) return fail(E::TrailingBytes);
  return v;
}

std::expected<void, DecodeError> skip_value(Reader& r) {
  // Iterative: a count of items still to pass over, so hostile nesting cannot exhaust the stack.
  std::uint64_t pending = 1;
  // Saturates instead of wrapping: a wrapped count could reach zero early and end the skip inside
  // the item. A pending item needs at least one byte, so a saturated count runs into the end of
  // the input.
  auto add = [&pending](std::uint64_t n) {
    pending = n > std::numeric_limits<std::uint64_t>::max() - pending
                  ? std::numeric_limits<std::uint64_t>::max()
                  : pending + n;
  };
  while (pending > 0) {
    --pending;
    if (r.at_end()) return fail(E::UnexpectedEnd);
    if ((r.input[r.pos] >> 5) == kSimple) {
      ++r.pos;
      continue;
    }
    auto head = read_head(r);
    if (!head) return std::unexpected(head.error());
    switch (head->major) {
      case kUint: break;
      case kNegative:
      case kTag: return fail(E::Unsupported, "negative integer or tag");
      case kBytes:
      case kText: {
        auto end = string_end(r, head->arg);
        if (!end) return std::unexpected(end.error());
        r.pos = *end;
        break;
      }
      case kArray: add(head->arg); break;
      case kMap:
        // A map entry is two items, key and value; the doubling is capped for the same reason as
        // the sum.
        add(head->arg > std::numeric_limits<std::uint64_t>::max() / 2
                ? std::numeric_limits<std::uint64_t>::max()
                : head->arg * 2);
        break;
    }
  }
  return {};
}

// The thresholds must stay in step with read_head's refusals and with head_size: 500 as an integer
// becomes 0x19 0x01 0xf4, three bytes.
void write_head(Bytes& out, std::uint8_t major, std::uint64_t arg) {
  std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (arg < 24) {
    out.push_back(m | static_cast<std::uint8_t>(arg));
    return;
  }
  int width;
  if (arg < 256) {
    out.push_back(m | 24);
    width = 1;
  } else if (arg < 65536) {
    out.push_back(m | 25);
    width = 2;
  } else if (arg <= 0xffffffffULL) {
    out.push_back(m | 26);
    width = 4;
  } else {
    out.push_back(m | 27);
    width = 8;
  }
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
}

void write_bytes(Bytes& out, ByteView b) {
  write_head(out, kBytes, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

// The head counts bytes, not characters. `t` is not checked here, and decode refuses the result if
// it is not valid UTF-8.
void write_text(Bytes& out, std::string_view t) {
  write_head(out, kText, t.size());
  auto b = vek::as_bytes(t);
  out.insert(out.end(), b.begin(), b.end());
}

void encode_value(const Value& v, Bytes& out) {
  switch (v.kind()) {
    case Value::Kind::Uint: write_uint(out, v.as_uint()); break;
    case Value::Kind::Bytes: write_bytes(out, v.as_bytes()); break;
    case Value::Kind::Text: write_text(out, v.as_text()); break;
    case Value::Kind::Array:
      write_head(out, kArray, v.as_array().size());
      for (const auto& item : v.as_array()) encode_value(item, out);
      break;
    case Value::Kind::Map:
      write_head(out, kMap, v.as_map().size());
      // Ascending iteration gives the key order read_map_key demands, so nothing is sorted here.
      for (const auto& [key, item] : v.as_map()) {
        write_uint(out, key);
        encode_value(item, out);
      }
      break;
    case Value::Kind::Bool: write_bool(out, v.as_bool()); break;
    case Value::Kind::Null: write_null(out); break;
  }
}

Bytes encode(const Value& v) {
  Bytes out;
  encode_value(v, out);
  return out;
}

}  // namespace vek::cbor
