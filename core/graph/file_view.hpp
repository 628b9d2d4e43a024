#pragma once
// What reading a file's base takes of its graph, kept apart from the graph: the rendered text,
// the alive lines in file order (its sections), and for each alive line the changes of the
// alive lines that follow it in the graph. A status, diff or cat of a long-edited file needs
// only these, while the whole graph holds every line ever written.
//
// A view is made only of a graph that renders without a conflict, one whole line per alive
// line; it is named by its node and graph key and refuses to answer for any other.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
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
  // The changes of the alive lines after one line, ascending: places in the view's table of
  // changes, read as hashes.
  class Followers {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Hash;
      using difference_type = std::ptrdiff_t;
      using pointer = const Hash*;
      using reference = const Hash&;
      iterator() = default;
      iterator(const Hash* table, const std::uint32_t* at) : table_(table), at_(at) {}
      reference operator*() const { return table_[*at_]; }
      iterator& operator++() {
        ++at_;
        return *this;
      }
      iterator operator++(int) {
        iterator was = *this;
        ++at_;
        return was;
      }
      bool operator==(const iterator& o) const { return at_ == o.at_; }

     private:
      const Hash* table_ = nullptr;
      const std::uint32_t* at_ = nullptr;
    };
    Followers(const Hash* table, std::span<const std::uint32_t> at) : table_(table), at_(at) {}
    iterator begin() const { return {table_, at_.data()}; }
    iterator end() const { return {table_, at_.data() + at_.size()}; }
    std::size_t size() const { return at_.size(); }
    bool empty() const { return at_.empty(); }

   private:
    const Hash* table_;
    std::span<const std::uint32_t> at_;
  };

  // The view of `g` rendered as `sections` into `bytes` (what materializing the file gave);
  // none when the rendering holds a conflict or its lines are not the alive lines one for one.
  static std::optional<FileView> make(const NodeId& node, const Hash& key, const FileGraph& g,
                                      std::span<const Section> sections, ByteView bytes);
  // The same view reading `bytes` where they lie, for a caller that writes it out and lets it
  // go while they live: a long file's text is not copied.
  static std::optional<FileView> make_borrowing(const NodeId& node, const Hash& key, const FileGraph& g,
                                                std::span<const Section> sections, ByteView bytes);

  // The view of the graph one change makes by inserting `lines` between the start and the end
  // and nothing else: the same view `make` gives of that graph and its rendering, made without
  // either. It holds the lines' buffer as its text. None for lines that are not whole lines.
  static std::optional<FileView> of_whole_insert(const NodeId& node, const Hash& key, const Hash& change,
                                                 const Lines& lines);

  // A view made borrowing its text takes a copy of it, to outlive the bytes it was made from.
  void hold_text();

  const NodeId& node() const { return node_; }
  const Hash& key() const { return key_; }
  ByteView bytes() const { return text_; }
  // What the file was rendered from, made on each call.
  std::vector<Section> sections() const;
  std::size_t line_count() const { return lines_.size(); }
  // The alive line at a position, and all of them in file order (made on each call).
  AtomId atom(std::size_t position) const { return AtomId{table_[lines_[position].change], lines_[position].index}; }
  std::vector<AtomId> atoms() const;

  // The position of an alive line; none for any other.
  std::optional<std::size_t> position(const AtomId& id) const;
  // The text of the line at a position, its newline included.
  ByteView line_text(std::size_t position) const;
  // The changes of the alive lines the graph has after the line at a position, ascending.
  Followers followers(std::size_t position) const;

  // Our own form: "vekview1", node, key, the change table, the sections, the followers, the
  // text. `decode` refuses anything else, and a view named otherwise than asked. `decode`
  // copies the text; given the owner of `bytes`, it keeps the owner and reads the text in place.
  Bytes encode() const;
  // `encode` but for its last part, the text (`bytes()`): the two written one after the other
  // are its bytes.
  Bytes encode_head() const;
  static std::optional<FileView> decode(ByteView bytes, const NodeId& node, const Hash& key);
  static std::optional<FileView> decode(ByteView bytes, const NodeId& node, const Hash& key,
                                        std::shared_ptr<const void> owner);

 private:
  // A line: its change's place in `table_` and its index in that change. Eight bytes where an
  // `AtomId` takes 36: reading the view of a long file touched three times the fresh memory.
  struct Line {
    std::uint32_t change;
    std::uint32_t index;
  };
  NodeId node_{};
  Hash key_{};
  std::shared_ptr<const void> owner_;  // holds the bytes `text_` points into
  ByteView text_;
  std::vector<Hash> table_;                   // sorted
  std::vector<Line> lines_;                   // the alive lines in file order
  std::vector<std::uint32_t> section_ends_;   // the end of each section in `lines_`
  std::vector<std::uint32_t> line_starts_;    // one per line and one past the end
  std::vector<std::uint32_t> follow_starts_;  // into follow_, one per line and one past the end
  std::vector<std::uint32_t> follow_;         // places in `table_`
  // For `position`: an open-addressed table of line numbers plus one (0: empty), twice the
  // lines or more, a power of two. Sorting the lines' ids instead cost more than the rest of
  // reading a view of a long file.
  std::vector<std::uint32_t> slots_;

  bool index();  // line starts and the lookup; false when the text does not fit the lines
  std::optional<std::uint32_t> place(const Hash& change) const;
  bool table_is_named() const;  // the table is exactly the sorted changes the view names
};

}  // namespace vek
