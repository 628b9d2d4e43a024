#pragma once
// What reading a file's base takes of its graph, kept apart from the graph: the rendered text,
// the alive lines in file order (its sections), and for each alive line the changes of the
// alive lines that follow it in the graph. A status, diff or cat of a long-edited file needs
// only these, while the whole graph holds every line ever written.
//
// A view is made only of a graph that renders without a conflict, one whole line per alive
// line; it is named by its node and graph key and refuses to answer for any other.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/graph/file_graph.hpp"
#include "core/graph/order.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/util/bytes.hpp"

namespace vek {

class FileView {
 public:
  // The view of `g` rendered as `sections` into `bytes` (what materializing the file gave);
  // none when the rendering holds a conflict or its lines are not the alive lines one for one.
  static std::optional<FileView> make(const NodeId& node, const Hash& key, const FileGraph& g,
                                      std::span<const Section> sections, ByteView bytes);

  const NodeId& node() const { return node_; }
  const Hash& key() const { return key_; }
  const Bytes& bytes() const { return bytes_; }
  const std::vector<Section>& sections() const { return sections_; }
  std::size_t line_count() const { return atoms_.size(); }
  // The alive lines in file order.
  const std::vector<AtomId>& atoms() const { return atoms_; }

  // The position of an alive line; none for any other.
  std::optional<std::size_t> position(const AtomId& id) const;
  // The text of the line at a position, its newline included.
  ByteView line_text(std::size_t position) const;
  // The changes of the alive lines the graph has after the line at a position, ascending.
  std::span<const Hash> followers(std::size_t position) const;

  // Our own form: "vekview1", node, key, the change table, the sections, the followers, the
  // text. `decode` refuses anything else, and a view named otherwise than asked.
  Bytes encode() const;
  static std::optional<FileView> decode(ByteView bytes, const NodeId& node, const Hash& key);

 private:
  NodeId node_{};
  Hash key_{};
  Bytes bytes_;
  std::vector<Section> sections_;
  std::vector<AtomId> atoms_;
  std::vector<std::uint32_t> line_starts_;   // one per line and one past the end
  std::vector<std::uint32_t> follow_starts_;  // into follow_, one per line and one past the end
  std::vector<Hash> follow_;
  // For `position`: an open-addressed table of line numbers plus one (0: empty), twice the
  // lines or more, a power of two. Sorting the lines' ids instead cost more than the rest of
  // reading a view of a long file.
  std::vector<std::uint32_t> slots_;

  bool index();  // line starts and the lookup; false when the text does not fit the lines
};

}  // namespace vek
