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

  // Graphs built before, kept by their graph key so that a later build starts from them. Each
  // is named by its key and the number of pending edits of its record it holds: `kept_graphs`
  // lists a file's, `kept_graph` reads one (its checksum checked; its form is the caller's to
  // check), `keep_graph` keeps one. A source without such a place keeps nothing.
  struct KeptName {
    Hash key;
    std::size_t edits = 0;
  };
  virtual bool offers_kept_graphs() const { return false; }
  virtual bool keeps_graphs() const { return false; }
  virtual std::vector<KeptName> kept_graphs(const NodeId& /*node*/) { return {}; }
  // A kept graph's encoding, and what keeps it readable (a mapping of its file, say).
  struct KeptBytes {
    std::shared_ptr<const void> owner;
    ByteView bytes;
  };
  virtual std::optional<KeptBytes> kept_graph(const NodeId& /*node*/, const KeptName& /*name*/) { return std::nullopt; }
  virtual void keep_graph(const NodeId& /*node*/, const KeptName& /*name*/, ByteView /*encoded*/) {}
};

// A source that hands every request to another: the base of one that changes a single answer
// (holding some views for a whole command, say) and leaves the rest as they are.
class ForwardingBlobSource : public BlobSource {
 public:
  explicit ForwardingBlobSource(BlobSource& inner) : inner_(&inner) {}
  [[nodiscard]] Result<std::vector<Bytes>> read_blobs(std::span<const Hash> blobs) override {
    return inner_->read_blobs(blobs);
  }
  [[nodiscard]] StoreResult<std::shared_ptr<const store::ObjectView>> view_object(const Hash& id) override {
    return inner_->view_object(id);
  }
  bool offers_kept_graphs() const override { return inner_->offers_kept_graphs(); }
  bool keeps_graphs() const override { return inner_->keeps_graphs(); }
  std::vector<KeptName> kept_graphs(const NodeId& node) override { return inner_->kept_graphs(node); }
  std::optional<KeptBytes> kept_graph(const NodeId& node, const KeptName& name) override {
    return inner_->kept_graph(node, name);
  }
  void keep_graph(const NodeId& node, const KeptName& name, ByteView encoded) override {
    inner_->keep_graph(node, name, encoded);
  }

 protected:
  BlobSource& inner() { return *inner_; }

 private:
  BlobSource* inner_;
};

}  // namespace vek
