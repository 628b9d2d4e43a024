/*
 * Turns a change into one record per touched file: its path, its kind and, when asked for, hunks
 * numbered by the base's lines. records_of walks the tree ops before the edits, and both reach a
 * node's record through Records, so the first op to meet a node sets its kind and later ones add
 * to the same record; only a content replacement may override the kind. Line text and numbers come
 * from the node's graph or, where there is none, from its view. file_records takes the same walk
 * without hunks.
 */
#include "core/ops/snapshot/diff_records.hpp"

#include "core/graph/order.hpp"
#include "core/ops/snapshot/loaded_graph.hpp"
#include "core/util/utf8.hpp"

namespace vek::snapshot {

namespace {

std::string text_of(ByteView b) { return utf8::lossy(as_text(b)); }

// Numbers start at 1, which leaves 0 free to mean an unknown line. An atom met twice keeps its
// first number while the count moves on: the order a, b, a, c gives a=1, b=2, c=4. Without a graph
// the map is empty.
LineNumbers numbers_of(const FileGraph* g, const AncestryOracle& ancestry) {
  LineNumbers out;
  if (g == nullptr) return out;
  std::uint32_t n = 0;
  for (const AtomId& id : graph::flatten_order(graph::order(*g, ancestry))) out.try_emplace(id, ++n);
  return out;
}

// The records of one call, in first-met order, with each node's line numbers computed once.
class Records {
 public:
  // Keeps references only, so the arguments must outlive this object.
  Records(const GraphOf& graph_of, const AncestryOracle& ancestry, const EntriesByNode& entries,
          const CreatedNodeMap& created, const BaseViews& views)
      : graph_of_(graph_of), ancestry_(ancestry), entries_(entries), created_(created), views_(views) {}

  // The view standing in for a node's graph: only where no graph is built.
  const FileView* view(const NodeId& node) const {
    if (graph_of_(node) != nullptr) return nullptr;
    auto it = views_.find(node);
    return it == views_.end() ? nullptr : it->second.get();
  }

  // The node's record, made with `kind` when the node has none yet.
  FileDiff& get(const NodeId& node, const char* kind, bool* made = nullptr) {
    // The position is taken before the push, so it is the new record's own. The reference returned
    // lasts only until another call adds a record, since the vector may then move its contents;
    // numbers() and view() do not disturb it.
    auto [it, fresh] = index_.try_emplace(node, out_.size());
    if (fresh) out_.push_back(file_record(node, kind, entries_, created_));
    if (made) *made = fresh;
    return out_[it->second];
  }

  const LineNumbers& numbers(const NodeId& node) {
    // A node with neither graph nor view gets an empty map, and that is remembered too.
    auto it = numbers_.find(node);
    if (it == numbers_.end()) {
      LineNumbers n;
      if (const FileView* v = view(node)) {
        // The view's lines are the graph's in the state's order, and it has no conflict.
        for (std::size_t k = 0; k < v->line_count(); ++k) n.try_emplace(v->atom(k), static_cast<std::uint32_t>(k + 1));
      } else {
        n = numbers_of(graph_of_(node), ancestry_);
      }
      it = numbers_.emplace(node, std::move(n)).first;
    }
    // The reference stays good while other nodes are added, because an unordered_map does not move
    // its elements when it grows.
    return it->second;
  }

  // To be called last: index_ still holds positions in the list that has been moved out.
  std::vector<FileDiff> take() { return std::move(out_); }

 private:
  const GraphOf& graph_of_;
  const AncestryOracle& ancestry_;
  const EntriesByNode& entries_;
  const CreatedNodeMap& created_;
  const BaseViews& views_;
  std::vector<FileDiff> out_;
  // Positions rather than pointers, as out_ may reallocate while records are added.
  std::unordered_map<NodeId, std::size_t> index_;
  std::unordered_map<NodeId, LineNumbers> numbers_;
};

std::uint32_t number_of(const LineNumbers& index, const AtomId& id) {
  auto it = index.find(id);
  return it == index.end() ? 0 : it->second;
}

}  // namespace

// The state also serves as the ancestry oracle that settles the order. The map is empty when
// loaded_graph finds no graph.
LineNumbers line_numbers(const State& state, const NodeId& node) {
  return numbers_of(loaded_graph(state, node), state);
}

FileDiff file_record(const NodeId& node, std::string kind, const EntriesByNode& entries,
                     const CreatedNodeMap& created) {
  FileDiff r;
  r.path = path_or_form(node, entries, created);
  r.kind = std::move(kind);
  return r;
}

std::vector<FileDiff> render_diff(const Change& change, const State& state, const TreeEntries& view) {
  return render_diff(change, state, view, BaseViews{});
}

std::vector<FileDiff> render_diff(const Change& change, const State& state, const TreeEntries& view,
                                  const BaseViews& views) {
  return render_diff(change, [&state](const NodeId& node) { return loaded_graph(state, node); }, state, view, views);
}

std::vector<FileDiff> render_diff(const Change& change, const GraphOf& graph_of, const AncestryOracle& ancestry,
                                  const TreeEntries& view) {
  return render_diff(change, graph_of, ancestry, view, BaseViews{});
}

namespace {

// With `hunks` false, only each file's record: no line is numbered or copied.
std::vector<FileDiff> records_of(const Change& change, const GraphOf& graph_of, const AncestryOracle& ancestry,
                                 const TreeEntries& view, const BaseViews& views, bool hunks) {
  // `view` has to be the tree before the change, since a move takes its `from` path out of it. The
  // map of created nodes covers those that this change itself introduces.
  const EntriesByNode by_node = tree::entries_by_node(view);
  const CreatedNodeMap created = created_node_map(change.tree_ops);
  Records records(graph_of, ancestry, by_node, created, views);

  for (const TreeOp& op : change.tree_ops) {
    switch (op.tag) {
      case TreeOp::Tag::Create:
        // Creating a directory makes no record.
        if (op.kind != NodeKind::Dir) records.get(op.node, "added");
        break;
      case TreeOp::Tag::Delete: records.get(op.node, "removed"); break;
      case TreeOp::Tag::Move: {
        bool made = false;
        FileDiff& r = records.get(op.node, "renamed", &made);
        // A node already recorded by an earlier op keeps its kind and path: one created and then
        // moved stays "added".
        if (!made) break;
        r.from = r.path;
        // A parent "src" and the name "a.c" give "src/a.c"; a zero parent, or one whose path is
        // not found, leaves just "a.c".
        auto parent = op.parent.is_zero() ? std::nullopt : node_path(op.parent, by_node, created);
        r.path = parent && !parent->empty() ? *parent + "/" + op.name : op.name;
        break;
      }
      case TreeOp::Tag::SetMode: records.get(op.node, "mode"); break;
    }
  }

  for (const Edit& e : change.edits) {
    FileDiff& r = records.get(e.node, created.contains(e.node) ? "added" : "modified");
    // A replacement still has to be seen without hunks, because it can change the record's kind;
    // inserts and deletes cannot.
    if (!hunks && e.tag != Edit::Tag::Replace) continue;
    switch (e.tag) {
      case Edit::Tag::Insert: {
        DiffHunk h;
        if (e.after.is_atom()) {
          if (e.after.atom.change.is_zero()) h.base_line = r.hunks.empty() ? 0 : r.hunks.back().base_line;
          else h.base_line = number_of(records.numbers(e.node), e.after.atom);
        }
        for (std::size_t i = 0; i < e.lines.len(); ++i) h.added.push_back(text_of(e.lines.line(i)));
        r.hunks.push_back(std::move(h));
        break;
      }
      case Edit::Tag::Delete: {
        const LineNumbers& index = records.numbers(e.node);
        const FileGraph* g = graph_of(e.node);
        // Null whenever the graph exists, so the text has a single source.
        const FileView* v = records.view(e.node);
        DiffHunk h;
        for (const AtomRange& range : e.atoms) {
          for (std::uint32_t k = range.from, end = rendered_end(range); k < end; ++k) {
            AtomId id{range.change, k};
            std::optional<ByteView> text;
            if (g != nullptr) text = g->line_text(id);
            else if (auto at = v != nullptr ? v->position(id) : std::nullopt) text = v->line_text(*at);
            // A line that cannot be found is still listed, numbered 0 and with empty text, so the
            // count of removed lines holds.
            h.removed.push_back({number_of(index, id), text ? text_of(*text) : std::string()});
          }
        }
        if (!h.removed.empty() && h.removed.front().line > 0) h.base_line = h.removed.front().line - 1;
        r.hunks.push_back(std::move(h));
        break;
      }
      case Edit::Tag::Replace:
        // A file new in this change stays "added"; a renamed one becomes "replaced" but keeps the
        // `from` path set by its move.
        if (r.kind != "added") r.kind = "replaced";
        break;
    }
  }
  return records.take();
}

// Asked of nothing: no line is numbered without hunks.
class NoAncestry final : public AncestryOracle {
 public:
  bool descends_from(const Hash& a, const Hash& b) const override { return a == b; }
};

}  // namespace

std::vector<FileDiff> render_diff(const Change& change, const GraphOf& graph_of, const AncestryOracle& ancestry,
                                  const TreeEntries& view, const BaseViews& views) {
  return records_of(change, graph_of, ancestry, view, views, true);
}

// Needs no state: the graph source answers null for each node and the views are empty, which is
// enough because paths and kinds come from the tree entries and the change alone.
std::vector<FileDiff> file_records(const Change& change, const TreeEntries& view) {
  const NoAncestry none;
  return records_of(change, [](const NodeId&) -> const FileGraph* { return nullptr; }, none, view, BaseViews{}, false);
}

}  // namespace vek::snapshot
