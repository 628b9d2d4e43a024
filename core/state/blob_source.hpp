#pragma once
// What building a state's stored graphs needs of the place they are stored: whole blob
// contents and changes viewed where they lie. The repository gives one (core/repo/repo_blob_source.hpp),
// so the state never needs the repository itself.
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/store/object_view.hpp"
#include "core/util/bytes.hpp"

namespace vek {

class BlobSource {
 public:
  virtual ~BlobSource() = default;
  // Each blob's chunks joined, one buffer per hash, in request order.
  [[nodiscard]] virtual Result<std::vector<Bytes>> read_blobs(std::span<const Hash> blobs) = 0;
  // One stored object read in place, with the errors of store::view_object.
  [[nodiscard]] virtual StoreResult<std::shared_ptr<const store::ObjectView>> view_object(const Hash& id) = 0;

  // Graphs built before, kept by their graph key so that a later build starts from them: the
  // keys kept for a file, the encoded graph kept under one (its checksum checked; its form
  // is the caller's to check), and keeping one. A source without such a place keeps nothing.
  virtual std::vector<Hash> kept_graph_keys(const NodeId& /*node*/) { return {}; }
  virtual std::optional<Bytes> kept_graph(const NodeId& /*node*/, const Hash& /*key*/) { return std::nullopt; }
  virtual void keep_graph(const NodeId& /*node*/, const Hash& /*key*/, ByteView /*encoded*/) {}
};

}  // namespace vek
