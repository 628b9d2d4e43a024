#pragma once
// The change records of a state index body searched in place: one pass checks them and notes
// where each begins; a record's fields are read from its bytes when asked for. A history walk
// or a diff that needs a few fields of each change builds no record and no map of them.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/objects/types.hpp"
#include "core/state/change_meta.hpp"
#include "core/util/bytes.hpp"

namespace vek::flat {

// One change record as stored, its fields views into the body.
struct ChangeRecord {
  Hash hash{};
  ChangeId change_id{};
  ByteView deps;  // 32 bytes each, as the change stores them
  KeyId author{};
  std::uint64_t wall = 0;
  std::uint32_t logical = 0;
  std::string_view message;
  ChangeKind kind = ChangeKind::Normal;

  std::size_t dep_count() const { return deps.size() / 32; }
  Hash dep(std::size_t i) const { return Hash::from(deps.subspan(32 * i, 32)); }
  ChangeMeta meta() const;
};

class ChangeTable {
 public:
  // The records after the body's header. None when the header or a record is refused by the
  // decoder (`read_index_changes`), or when the hashes are not strictly ascending, as the
  // writer puts them (the decoder serves such a body).
  static std::optional<ChangeTable> read(ByteView body);

  std::size_t size() const { return starts_.size(); }
  // The index of the change's record, or size() when there is none.
  std::size_t find(const Hash& hash) const;
  Hash hash_at(std::size_t i) const;
  ChangeId change_id_at(std::size_t i) const;
  std::size_t dep_count_at(std::size_t i) const;
  Hash dep_at(std::size_t i, std::size_t k) const;
  // Appends the dependencies of record i to `out`, for walks down the history.
  void append_deps_at(std::size_t i, std::vector<Hash>& out) const;
  ChangeRecord at(std::size_t i) const;
  // Where the section after the records begins in the body.
  std::size_t end() const { return end_; }

 private:
  ChangeTable() = default;
  ByteView body_;
  std::vector<std::uint32_t> starts_;
  // The first eight bytes of each hash, big-endian, compared before any whole hash is.
  std::vector<std::uint64_t> keys_;
  // Hashes are spread evenly, so their leading bits find them: bucket b holds the records
  // from buckets_[b] up to buckets_[b + 1], about one each.
  std::vector<std::uint32_t> buckets_;
  int shift_ = 63;
  std::size_t end_ = 0;
};

}  // namespace vek::flat
