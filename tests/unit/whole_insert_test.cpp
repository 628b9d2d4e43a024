// A file one change inserted whole and never edited since is read as that change and its lines,
// and the view made from them is the view of its graph as built and rendered; any other record
// is left to the graph's build, and a read that fails is an error, never an empty file.
#include <gtest/gtest.h>

#include <string>

#include "core/graph/file_view.hpp"
#include "core/graph/render.hpp"
#include "core/state/graph_stream.hpp"
#include "tests/unit/history_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;
const NodeId kRoot{};

std::string numbered(const std::string& word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += word + " " + std::to_string(i) + "\n";
  return out;
}

class NoBlobs final : public BlobSource {
 public:
  Result<std::vector<Bytes>> read_blobs(std::span<const Hash>) override { return fail_msg("the disk is gone"); }
  StoreResult<std::shared_ptr<const store::ObjectView>> view_object(const Hash& id) override {
    return store_fail(StoreError::not_found(id));
  }
};

TEST(WholeInsert, IsReadFromItsTextBlobAndViewedAsItsGraphIs) {
  RepoFixture fx;
  State full = State::new_full(), s = State::new_history_only();
  const std::string text = numbered("reg", 3000);
  fx.apply_both(mk_change({},
                          {mk_file(node(1), kRoot, "long"), mk_file(node(2), kRoot, "short"),
                           mk_file(node(3), kRoot, "edited")},
                          {insert_at_start(node(1), text), insert_at_start(node(2), "a\nb\n"),
                           insert_at_start(node(3), text)}),
                full, s);
  fx.apply_both(mk_change({}, {}, {insert_at_start(node(3), "top\n")}, "second"), full, s);

  auto whole = state::whole_insert_of(s, node(1), fx.blobs(), 3000);
  ASSERT_TRUE(whole) << whole.error().to_string();
  ASSERT_TRUE(*whole);
  const Lines& lines = (*whole)->lines;
  ASSERT_EQ(lines.len(), 3000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(lines.text()->data()), lines.byte_len()), text);

  // Its view is the one made of the graph the full state built and its rendering.
  const FileGraph& g = *full.file_graph(node(1));
  const std::vector<Section> sections = graph::order(g, full);
  const Bytes bytes = lines::render(g, sections, [&](const Hash& h) { return full.change_label(h); });
  const Hash key = *s.graph_key(node(1));
  auto from_graph = FileView::make(node(1), key, g, sections, bytes);
  auto made = FileView::of_whole_insert(node(1), key, (*whole)->change, lines);
  ASSERT_TRUE(from_graph);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->encode(), from_graph->encode());

  // Anything else is the build's: fewer lines than asked, a text inside its change, a file
  // edited since, no record at all, a graph built already.
  struct Case {
    const char* name;
    NodeId node;
    std::size_t min_lines;
  };
  const Case others[] = {
      {"fewer lines than asked", node(1), 3001},
      {"a short text inside its change", node(2), 1},
      {"edited by a second change", node(3), 1},
      {"no record", node(9), 1},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    auto none = state::whole_insert_of(s, c.node, fx.blobs(), c.min_lines);
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_FALSE(*none);
  }

  // A text that cannot be read is an error; the record stays for the build to report it.
  NoBlobs gone;
  EXPECT_FALSE(state::whole_insert_of(s, node(1), gone, 1));
  EXPECT_TRUE(s.deferred->contains(node(1)));

  const NodeId one = node(1);
  ASSERT_TRUE(s.load_graphs_of(std::span(&one, 1), fx.blobs()));
  auto built = state::whole_insert_of(s, node(1), fx.blobs(), 1);
  ASSERT_TRUE(built);
  EXPECT_FALSE(*built);
}

}  // namespace
}  // namespace vek
