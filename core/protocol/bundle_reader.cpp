#include "core/protocol/bundle_reader.hpp"

#include "core/cbor/cbor.hpp"
#include "core/error/try.hpp"
#include "core/objects/schema.hpp"
#include "core/protocol/bundle.hpp"
#include "core/protocol/signed.hpp"

namespace vek {

namespace {

using E = cbor::DecodeError::Kind;

std::unexpected<Error> cbor_err(cbor::DecodeError e) {
  return std::unexpected(Error::from_object(ObjectError::from_cbor(e)));
}
std::unexpected<Error> schema_err(std::string text) {
  return std::unexpected(Error::from_object(ObjectError::schema(std::move(text))));
}

constexpr const char* kNames[] = {"changes", "attests", "objects", "policies"};

// A change entry [bytes, signatures] in its canonical form, taken apart without decoding the
// bytes into a value; none for anything else, which the general decoder then refuses with its
// own words.
std::optional<std::pair<Bytes, std::vector<Signature>>> plain_change_entry(ByteView whole) {
  cbor::Reader r(whole);
  auto array = cbor::read_head(r);
  if (!array || array->major != cbor::kArray || array->arg != 2) return std::nullopt;
  auto bytes_head = cbor::read_head(r);
  if (!bytes_head || bytes_head->major != cbor::kBytes) return std::nullopt;
  auto body = cbor::read_string_body(r, bytes_head->arg);
  if (!body) return std::nullopt;
  auto sigs_value = cbor::decode(whole.subspan(r.pos));
  if (!sigs_value) return std::nullopt;
  auto sigs = protocol::decode_signatures(*sigs_value);
  if (!sigs) return std::nullopt;
  return std::pair{Bytes(body->begin(), body->end()), std::move(*sigs)};
}

}  // namespace

Result<void> BundleReader::feed(ByteView bytes) {
  if (failed_) return std::unexpected(*failed_);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  for (;;) {
    auto more = step();
    if (!more) {
      failed_ = more.error();
      return std::unexpected(more.error());
    }
    if (!*more) break;
  }
  // What was used goes, once it is most of the buffer: an element split over many pieces is
  // not moved again for each of them.
  if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(pos_));
    pos_ = 0;
    // Room a large element needed is given back once it is used.
    if (buffer_.capacity() > (std::size_t{16} << 20) && buffer_.capacity() > 4 * buffer_.size()) buffer_.shrink_to_fit();
  }
  return {};
}

Result<void> BundleReader::finish() {
  if (failed_) return std::unexpected(*failed_);
  if (state_ != State::Done) return cbor_err(cbor::DecodeError{E::UnexpectedEnd, "the bundle ends early"});
  if (pos_ != buffer_.size()) return cbor_err(cbor::DecodeError{E::TrailingBytes, ""});
  return {};
}

Result<bool> BundleReader::step() {
  cbor::Reader r(ByteView(buffer_).subspan(pos_));
  switch (state_) {
    case State::Start: {
      auto head = cbor::read_head(r);
      if (!head) return head.error().kind == E::UnexpectedEnd ? Result<bool>(false) : cbor_err(head.error());
      if (head->major != cbor::kMap) return schema_err("bundle: expected map");
      entries_left_ = head->arg;
      pos_ += r.pos;
      state_ = State::Key;
      return true;
    }
    case State::Key: {
      if (entries_left_ == 0) {
        for (std::uint64_t k : {std::uint64_t{2}, std::uint64_t{0}, std::uint64_t{1}})
          if (!seen_[k]) return schema_err("missing field " + std::to_string(k) + " (" + kNames[k] + ")");
        state_ = State::Done;
        return false;
      }
      // Nothing is kept until the whole step is done: with too few bytes it starts over.
      std::uint64_t previous = previous_key_;
      auto key = cbor::read_map_key(r, entry_index_, previous);
      if (!key) return key.error().kind == E::UnexpectedEnd ? Result<bool>(false) : cbor_err(key.error());
      if (*key > 3) {
        // A key this reader does not know: its value is passed over, whole.
        auto skipped = cbor::skip_value(r);
        if (!skipped) {
          if (skipped.error().kind != E::UnexpectedEnd) return cbor_err(skipped.error());
          if (r.input.size() > kMaxBundleElement) return schema_err("bundle: an element is too large");
          return false;
        }
      } else {
        auto head = cbor::read_head(r);
        if (!head) return head.error().kind == E::UnexpectedEnd ? Result<bool>(false) : cbor_err(head.error());
        if (head->major != cbor::kArray) return schema_err(std::string(kNames[*key]) + ": expected array");
        if (*key < 3) seen_[*key] = true;
        key_ = *key;
        elements_left_ = head->arg;
        state_ = State::Elements;
      }
      previous_key_ = previous;
      ++entry_index_;
      --entries_left_;
      pos_ += r.pos;
      return true;
    }
    case State::Elements: {
      if (elements_left_ == 0) {
        state_ = State::Key;
        return true;
      }
      auto skipped = cbor::skip_value(r);
      if (!skipped) {
        if (skipped.error().kind != E::UnexpectedEnd) return cbor_err(skipped.error());
        if (r.input.size() > kMaxBundleElement)
          return schema_err(std::string(kNames[key_]) + ": an element is larger than " +
                            std::to_string(kMaxBundleElement) + " bytes");
        return false;
      }
      const ByteView whole = r.input.subspan(0, r.pos);
      pos_ += r.pos;
      --elements_left_;
      // A change entry's bytes (a large tree's first change is tens of megabytes) are copied once,
      // straight out of the buffer, not through a decoded value.
      if (key_ == 0)
        if (auto entry = plain_change_entry(whole)) {
          VEK_CHECK(visitor_.change(std::move(entry->first), std::move(entry->second)));
          return true;
        }
      auto value = cbor::decode(whole);
      if (!value) return cbor_err(value.error());
      VEK_CHECK(element(key_, std::move(*value)));
      return true;
    }
    case State::Done:
      return false;
  }
  return false;
}

Result<void> BundleReader::element(std::uint64_t key, cbor::Value v) {
  auto obj_err = [](ObjectError e) { return std::unexpected(Error::from_object(std::move(e))); };
  switch (key) {
    case 0: {
      auto entry = protocol::decode_change_entry(v);
      if (!entry) return obj_err(std::move(entry.error()));
      return visitor_.change(std::move(entry->first), std::move(entry->second));
    }
    case 1: {
      auto att = protocol::decode_signed_attestation(v);
      if (!att) return obj_err(std::move(att.error()));
      return visitor_.attestation(std::move(*att));
    }
    case 2: {
      auto obj = protocol::decode_object(v);
      if (!obj) return obj_err(std::move(obj.error()));
      return visitor_.object(obj->kind, std::move(obj->body));
    }
    default: {
      auto policy = protocol::decode_signed_policy(v);
      if (!policy) return obj_err(std::move(policy.error()));
      return visitor_.policy(std::move(*policy));
    }
  }
}

}  // namespace vek
