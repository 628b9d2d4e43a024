/*
 * Formats a change as text in three passes: its tree ops, then the nodes its edits touch, then the
 * edited lines themselves. The overloads differ in where a deleted line's text comes from and in
 * which created nodes can give a path its name, and all of them end in render. An insert carries
 * its own lines, but a delete names only atoms, so their text is looked up through a LineTextOf
 * callback.
 */
#include "core/ops/snapshot/render_change.hpp"

#include <unordered_set>

#include "core/ops/snapshot/loaded_graph.hpp"
#include "core/ops/snapshot/node_path.hpp"
#include "core/util/escape.hpp"
#include "core/util/utf8.hpp"

namespace vek::snapshot {

namespace {

// Shown as UTF-8 with bad bytes replaced; every line ends in a newline.
void put_line(std::string& out, char sign, ByteView line) {
  out += sign;
  out += utf8::lossy(as_text(line));
  // The empty test must come first, as back() needs a byte to read. With '+', both "a" and "a\n"
  // give "+a\n", so a missing final newline does not show.
  if (line.empty() || line.back() != '\n') out += '\n';
}

std::string content_prefix(const std::optional<Hash>& h) { return h ? h->to_hex_prefix(12) : "none"; }

const char* flag(bool b) { return b ? "true" : "false"; }

// The callback keeps a reference to `state`, which must outlive it. A node whose graph is not
// loaded gives no text.
LineTextOf graph_line_text(const State& state) {
  return [&state](const NodeId& node, const AtomId& atom) -> std::optional<ByteView> {
    const FileGraph* g = loaded_graph(state, node);
    return g == nullptr ? std::nullopt : g->line_text(atom);
  };
}

// `names`: the created nodes that paths are found through, the change's own and maybe more.
std::string render(const Change& change, const LineTextOf& line_text, const TreeEntries& view,
                   const CreatedNodeMap& names) {
  const EntriesByNode by_node = tree::entries_by_node(view);
  // Only this change's own creates, while `names` may hold more: the difference decides the sign
  // in the list of edited files.
  const CreatedNodeMap created = created_node_map(change.tree_ops);
  // Names are shown escaped: a line feed or an escape sequence in one cannot forge a line.
  auto path = [&](const NodeId& n) { return util::escape_path(path_or_form(n, by_node, names)); };

  std::string out;
  for (const TreeOp& op : change.tree_ops) {
    switch (op.tag) {
      case TreeOp::Tag::Create:
        out += "A " + path(op.node) + " (" + std::string(debug_name(op.kind));
        if (op.mode.exec) out += ", exec";
        if (op.mode.opaque) out += ", opaque";
        out += ")\n";
        break;
      case TreeOp::Tag::Delete: out += "D " + path(op.node) + "\n"; break;
      case TreeOp::Tag::Move: {
        const std::string name = util::escape_path(op.name);
        // A zero parent is the root, so the name stands alone: "a.c" there, "src/a.c" under src.
        std::string to = op.parent.is_zero() ? name : path(op.parent) + "/" + name;
        out += "R " + path(op.node) + " -> " + to + "\n";
        break;
      }
      case TreeOp::Tag::SetMode:
        out += "M " + path(op.node) + " mode: exec=" + flag(op.mode.exec) + " opaque=" + flag(op.mode.opaque) + "\n";
        break;
    }
  }

  std::unordered_set<NodeId> listed;
  // A node created here already has its "A" line above, and the set keeps a node with several
  // edits to one line.
  for (const Edit& e : change.edits)
    if (!created.contains(e.node) && listed.insert(e.node).second)
      out += (names.contains(e.node) ? "A " : "M ") + path(e.node) + "\n";

  const NodeId* prev = nullptr;
  for (const Edit& e : change.edits) {
    // Only neighbouring edits share a header: edits of nodes X, X, Y, X print three.
    if (prev == nullptr || *prev != e.node) out += "--- " + path(e.node) + "\n";
    prev = &e.node;
    switch (e.tag) {
      case Edit::Tag::Insert:
        for (std::size_t i = 0; i < e.lines.len(); ++i) put_line(out, '+', e.lines.line(i));
        break;
      case Edit::Tag::Delete: {
        for (const AtomRange& r : e.atoms) {
          // The end is exclusive: from 3 to 6 prints atoms 3, 4 and 5.
          for (std::uint32_t k = r.from, end = rendered_end(r); k < end; ++k) {
            std::optional<ByteView> text = line_text(e.node, AtomId{r.change, k});
            if (text) put_line(out, '-', *text);
            else out += "-<unknown>\n";
          }
        }
        break;
      }
      case Edit::Tag::Replace:
        out += "  opaque content " + content_prefix(e.old_content) + " -> " + content_prefix(e.new_content) + "\n";
        break;
    }
  }
  return out;
}

}  // namespace

std::string file_changes(const Change& change, const State& state, const TreeEntries& view) {
  return file_changes(change, graph_line_text(state), view);
}

std::string file_changes(const Change& change, const State& state, const TreeEntries& view, const BaseViews& views) {
  if (views.empty()) return file_changes(change, state, view);
  const LineTextOf line_text = [&state, &views](const NodeId& node, const AtomId& atom) -> std::optional<ByteView> {
    // A loaded graph's answer is final, even when it has no text; the view is asked only without
    // one.
    if (const FileGraph* g = loaded_graph(state, node)) return g->line_text(atom);
    auto it = views.find(node);
    if (it == views.end()) return std::nullopt;
    auto at = it->second->position(atom);
    if (!at) return std::nullopt;
    return it->second->line_text(*at);
  };
  return file_changes(change, line_text, view);
}

std::string file_changes(const Change& change, const LineTextOf& line_text, const TreeEntries& view) {
  return render(change, line_text, view, created_node_map(change.tree_ops));
}

// Only `names` is widened by `whole`; render still takes the created nodes from the part's own
// ops, so an edited node found in `whole` alone gets its "A" from the edit list.
std::string file_changes(const Change& part, const State& state, const TreeEntries& view, const CreatedNodeMap& whole) {
  CreatedNodeMap names = created_node_map(part.tree_ops);
  names.insert(whole.begin(), whole.end());  // the part's own creates come first
  return render(part, graph_line_text(state), view, names);
}

}  // namespace vek::snapshot
