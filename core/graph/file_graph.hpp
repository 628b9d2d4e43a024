#pragma once
// A file's graph of lines: every line any change inserted (an atom), edges saying which line
// follows which, and for each atom the changes that deleted it. Nothing is ever removed.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/cbor/value.hpp"
#include "core/graph/seeded_hash.hpp"
#include "core/lines/lines.hpp"
#include "core/objects/schema.hpp"
#include "core/objects/types.hpp"

namespace vek {

struct Atom {
  std::optional<LineRef> text;  // absent when only a delete named the atom
  std::vector<Hash> deleters;   // ascending, no duplicates

  bool alive() const { return text.has_value() && deleters.empty(); }
  void add_deleter(const Hash& h);
};

// Successors of one vertex in vertex order; a single successor is held inline. Two or more
// are held in an array of their own whose pointer shares the inline successor's room: the
// edge table holds one set per vertex, and a vector beside the inline one made every entry a
// quarter larger for the few vertices that branch.
class SuccessorSet {
 public:
  SuccessorSet() noexcept : one_{} {}
  SuccessorSet(const SuccessorSet& o);
  SuccessorSet(SuccessorSet&& o) noexcept;
  SuccessorSet& operator=(const SuccessorSet& o);
  SuccessorSet& operator=(SuccessorSet&& o) noexcept;
  ~SuccessorSet() { release(); }

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::span<const Vertex> items() const {
    if (n_ == 0) return {};
    if (n_ == 1) return {&one_, 1};
    return {many_, n_};
  }
  const Vertex* begin() const { return items().data(); }
  const Vertex* end() const { return items().data() + items().size(); }
  bool contains(const Vertex& v) const;
  bool insert(const Vertex& v);  // false when already there

 private:
  void release() noexcept;

  std::uint32_t n_ = 0;    // how many; from 2 on they are in `many_`
  std::uint32_t room_ = 0;  // what `many_` can hold
  union {
    Vertex one_;
    Vertex* many_;
  };
};

// The order remembered from the last ordering, or patched by the last edit.
struct KeptOrder {
  std::vector<AtomId> order;     // alive atoms in file order
  std::vector<AtomId> to_check;  // removed by edits since last verified; test for delete conflicts
  std::atomic<bool> verified{false};

  KeptOrder(std::vector<AtomId> o, std::vector<AtomId> c, bool v)
      : order(std::move(o)), to_check(std::move(c)), verified(v) {}
};
using KeptHandle = std::shared_ptr<KeptOrder>;

// One insert as it was applied: anchors, first atom index and line count.
struct AppliedInsert {
  Vertex after, before;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

class FileGraph {
 public:
  using AtomMap = GraphMap<AtomId, Atom>;
  using EdgeMap = GraphMap<Vertex, SuccessorSet>;

  FileGraph();  // no atoms and the one edge Start -> End
  static FileGraph bare();  // no atoms and no edges at all
  FileGraph(const FileGraph& o);
  FileGraph(FileGraph&& o) noexcept;
  FileGraph& operator=(const FileGraph& o);
  FileGraph& operator=(FileGraph&& o) noexcept;

  const AtomMap& atoms() const { return atoms_; }
  const EdgeMap& edges() const { return edges_; }
  const Atom* atom(const AtomId& id) const;
  const SuccessorSet* successors(const Vertex& v) const;
  std::optional<ByteView> line_text(const AtomId& id) const;

  void add_edge(const Vertex& from, const Vertex& to);

  // The kept order; both take the graph's lock only to copy or swap the handle.
  KeptHandle kept() const;
  void set_kept_order(KeptHandle k) const;

  // Canonical form {0: atoms sorted by id, 1: edges sorted by (from, to) in vertex order}.
  cbor::Value encode() const;
  void encode_to(Bytes& out) const;  // the same bytes as cbor::encode(encode())
  [[nodiscard]] static objects::ObjResult<FileGraph> decode(const cbor::Value& v);
  // The same graph straight from the bytes encode_to writes, with no value tree between: for
  // graphs read back from this system's own caches, where the tree cost more than the graph.
  // Anything but exactly that form is refused.
  [[nodiscard]] static objects::ObjResult<FileGraph> decode_encoded(ByteView bytes);
  // A stored graph blob: read directly when it is in the canonical form (as every blob this
  // system writes is), else through the value tree, which also names what is wrong.
  [[nodiscard]] static objects::ObjResult<FileGraph> decode_blob(ByteView bytes);

  // Editing (exclusive access). References to the change itself must already be resolved.
  Vertex insert_lines(const Hash& change, std::uint32_t first, const Vertex& after, const Vertex& before,
                      const Lines& lines);
  void delete_range(const Hash& change, const AtomRange& range);
  // The edits of one change to this file, in order; all-zero references name `change`.
  // Patches the kept order when the graph had one.
  void apply_edits(const Hash& change, std::span<const Edit> edits);
  void apply_edits(const Hash& change, std::span<const Edit* const> edits);
  void update_kept_order(const KeptHandle& old, const Hash& change, std::span<const AppliedInsert> inserts,
                         std::span<const AtomId> deleted);

  // Queries of the history commands.
  std::vector<Hash> deleters_of(std::span<const AtomId> ids) const;  // ascending
  std::vector<AtomId> atoms_between(const AtomId& first, const AtomId& last) const;

 private:
  struct Bare {};
  explicit FileGraph(Bare) {}
  void drop_kept();
  // Calls f(id, atom) for each atom of [from, to) of `target` that exists or, within the
  // `unseen` allowance (counted down), may still arrive; creates the latter text-less.
  template <class F>
  void for_each_deleted(const Hash& target, std::uint32_t from, std::uint32_t to, std::uint64_t& unseen, F f);
  template <class Get>
  void apply_edits_impl(const Hash& change, std::size_t n, Get get);

  AtomMap atoms_;
  EdgeMap edges_;
  mutable std::mutex kept_mu_;
  mutable KeptHandle kept_;
};

namespace graph {
// 0 start, 1 end, [32-byte change, index] an atom.
cbor::Value encode_vertex(const Vertex& v);
void encode_vertex_to(const Vertex& v, Bytes& out);
[[nodiscard]] objects::ObjResult<Vertex> decode_vertex(const cbor::Value& v);
}  // namespace graph

}  // namespace vek
