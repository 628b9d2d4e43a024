#pragma once
// An object's body read where it lies: a loose file is mapped into memory and verified there
// instead of being copied into fresh memory, which for a large change (every line of a big
// first commit) costs more in page faults than the reading itself. Packed objects and stores
// on other file systems are read as usual.
#include <memory>

#include "core/store/store.hpp"

namespace vek::store {

class ObjectView {
 public:
  ObjectView(const ObjectView&) = delete;
  ObjectView& operator=(const ObjectView&) = delete;

  ObjectKind kind() const { return kind_; }
  ByteView body() const { return body_; }
  // Hands the pages of a mapped body back to the page cache; those read again fault back in.
  // Nothing for a body read into memory.
  void let_go_of_pages() const;

  // Only through `view_object`.
  struct Token {};
  explicit ObjectView(Token) {}

 private:
  friend StoreResult<std::shared_ptr<const ObjectView>> view_object(Store& store, const Hash& id);
  friend std::shared_ptr<const ObjectView> view_of_read(ObjectKind kind, Bytes body);

  ObjectKind kind_ = ObjectKind::Blob;
  ByteView body_;
  Bytes owned_;
  fs::FileBytes mapped_;
};

// The object as `Store::read_object` gives it, with the same errors.
[[nodiscard]] StoreResult<std::shared_ptr<const ObjectView>> view_object(Store& store, const Hash& id);
// A body the caller has read already, as `Store::read_object` gives it (checked against its
// name), held as a view of its own.
[[nodiscard]] std::shared_ptr<const ObjectView> view_of_read(ObjectKind kind, Bytes body);

}  // namespace vek::store
