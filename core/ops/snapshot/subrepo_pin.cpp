// The pin record a subrepo node holds as its content, and its one-line display.
#include <algorithm>

#include "core/cbor/cbor.hpp"
#include "core/ops/snapshot/subrepo_pins.hpp"

namespace vek::subrepo {

namespace {

// These numbers are stored inside encoded pins, so changing one would make existing pins decode as
// the other kind or fail.
constexpr std::uint64_t kKindVek = 0;
constexpr std::uint64_t kKindGit = 1;

}  // namespace

// Both kinds share one layout: key 0 the version, 1 the kind, 2 the repository id or null, 3 the
// heads or the sha, 4 the bookmark or the branch. `decode_pin` reads by these numbers, so the two
// must change together.
Bytes encode_pin(const SubrepoPin& pin) {
  cbor::Map m;
  m[0] = cbor::Value::uint(1);
  if (const auto* v = std::get_if<VekPin>(&pin)) {
    std::vector<Hash> heads = v->heads;
    // Sorted and without duplicates, the same set of heads gives the same bytes whatever order it
    // came in: heads B, A, B are stored as A, B. `unique` removes only neighbours, so the sort
    // must come first.
    std::sort(heads.begin(), heads.end());
    heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
    cbor::Array arr;
    for (const Hash& h : heads) arr.push_back(cbor::Value::bytes(h.view()));
    m[1] = cbor::Value::uint(kKindVek);
    m[2] = cbor::Value::bytes(v->repo.view());
    m[3] = cbor::Value::array(std::move(arr));
    m[4] = cbor::Value::text(v->bookmark);
  } else {
    const auto& g = std::get<GitPin>(pin);
    m[1] = cbor::Value::uint(kKindGit);
    m[2] = cbor::Value::null();
    m[3] = cbor::Value::text(g.sha);
    m[4] = cbor::Value::text(g.branch);
  }
  return cbor::encode(cbor::Value::map(std::move(m)));
}

objects::ObjResult<SubrepoPin> decode_pin(ByteView bytes) {
  using objects::schema_error;
  auto v = objects::decode_map(bytes, "pin");
  if (!v) return std::unexpected(std::move(v.error()));
  const cbor::Map& m = v->as_map();
  if (auto c = objects::check_version(m); !c) return std::unexpected(std::move(c.error()));
  // Key 4 is text in both kinds, so it is read once before the kind is known; for a git pin it
  // holds the branch.
  auto bm_field = objects::field(m, 4, "bookmark");
  if (!bm_field) return std::unexpected(std::move(bm_field.error()));
  auto bookmark = objects::as_text(**bm_field, "bookmark");
  if (!bookmark) return std::unexpected(std::move(bookmark.error()));
  auto kind_field = objects::field(m, 1, "kind");
  if (!kind_field) return std::unexpected(std::move(kind_field.error()));
  auto kind = objects::as_u64(**kind_field, "kind");
  if (!kind) return std::unexpected(std::move(kind.error()));

  if (*kind == kKindVek) {
    auto repo_field = objects::field(m, 2, "repo");
    if (!repo_field) return std::unexpected(std::move(repo_field.error()));
    auto repo = objects::as_bytes(**repo_field, "repo");
    if (!repo) return std::unexpected(std::move(repo.error()));
    // The copy below goes by the length of the stored bytes, so this check is what keeps it to the
    // expected 16.
    if ((*repo)->size() != 16) return schema_error("pin: repo id must be 16 bytes");
    auto heads_field = objects::field(m, 3, "heads");
    if (!heads_field) return std::unexpected(std::move(heads_field.error()));
    auto arr = objects::as_array(**heads_field, "heads");
    if (!arr) return std::unexpected(std::move(arr.error()));
    VekPin pin;
    std::copy((*repo)->begin(), (*repo)->end(), pin.repo.bytes.begin());
    // Heads keep their stored order, and one malformed head fails the whole pin.
    for (const cbor::Value& item : **arr) {
      auto h = objects::as_hash(item, "head");
      if (!h) return std::unexpected(std::move(h.error()));
      pin.heads.push_back(*h);
    }
    pin.bookmark = **bookmark;
    return SubrepoPin(std::move(pin));
  }
  if (*kind == kKindGit) {
    auto sha_field = objects::field(m, 3, "sha");
    if (!sha_field) return std::unexpected(std::move(sha_field.error()));
    auto sha = objects::as_text(**sha_field, "sha");
    if (!sha) return std::unexpected(std::move(sha.error()));
    return SubrepoPin(GitPin{**sha, **bookmark});
  }
  // A kind other than 0 or 1 is an error rather than a guess at what the remaining fields mean.
  return schema_error("pin: unknown kind " + std::to_string(*kind));
}

// For reading only: hashes are cut to 12 characters, and a shorter sha is shown whole. A vek pin
// with two heads reads "vek", the bookmark, then both prefixes separated by a space.
std::string pin_display(const SubrepoPin& pin) {
  if (const auto* g = std::get_if<GitPin>(&pin)) return "git " + g->branch + " " + g->sha.substr(0, 12);
  const auto& v = std::get<VekPin>(pin);
  std::string out = "vek " + v.bookmark + " ";
  for (std::size_t i = 0; i < v.heads.size(); ++i) {
    if (i > 0) out += ' ';
    out += v.heads[i].to_hex_prefix(12);
  }
  return out;
}

}  // namespace vek::subrepo
