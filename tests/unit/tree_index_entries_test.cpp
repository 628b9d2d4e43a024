// A few nodes' entries read from a state index's tree tables in place, against the tables cut
// back and flattened whole: on a tree large enough that the reader hands back what it has read,
// from plain memory and from a file mapping whose pages are dropped as it goes; and on every
// damaged copy of a small tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "core/flat/cursor.hpp"
#include "core/flat/index.hpp"
#include "core/flat/tree_section.hpp"
#include "core/fs/fs.hpp"
#include "core/fs/resident.hpp"
#include "core/ops/history/change_text.hpp"
#include "core/tree/index_entries.hpp"
#include "tests/unit/tree_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;

NodeId numbered(std::uint32_t i) {
  NodeId n;
  for (int b = 0; b < 4; ++b) n.bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
  n.bytes[15] = 0x77;
  return n;
}

// A tree made by change 1 (kept), then changed by change 2 (cut away): directories, files in
// them, some with names that are not ASCII; change 2 moves, deletes and adds files.
struct Made {
  TreeGraph graph;
  std::vector<NodeId> named;  // nodes asked for: files kept, moved, deleted, added, a directory
};

Made make_tree(std::uint32_t dirs, std::uint32_t files) {
  Made m;
  const Hash kept = change(1), above = change(2);
  std::uint32_t index = 0;
  for (std::uint32_t d = 0; d < dirs; ++d)
    m.graph.apply_op(kept, index++, mk_dir(numbered(d + 1), NodeId{}, "dir-" + std::to_string(d)));
  std::vector<OpId> placed;
  for (std::uint32_t f = 0; f < files; ++f) {
    const std::string name = (f % 7 == 0 ? "\xc3\xa9t\xc3\xa9-" : "file-") + std::to_string(f) + ".c";
    placed.push_back(OpId{kept, index});
    m.graph.apply_op(kept, index++, mk_file(numbered(100000 + f), numbered(f % dirs + 1), name));
  }
  m.graph.apply_op(above, 0, TreeOp::move(numbered(100000 + 3), placed[3], NodeId{}, "moved.c"));
  m.graph.apply_op(above, 1, TreeOp::remove(numbered(100000 + 5), placed[5]));
  m.graph.apply_op(above, 2, mk_file(numbered(900000), numbered(1), "new.c"));
  for (std::uint32_t f : {0u, 3u, 5u, 7u, files / 2, files - 1}) m.named.push_back(numbered(100000 + f));
  m.named.push_back(numbered(900000));
  m.named.push_back(numbered(2));
  m.named.push_back(NodeId{});
  return m;
}

// The tree section's tables block as a state index stores it, and the bytes around it.
Bytes index_bytes(const TreeGraph& g) {
  Bytes section;
  flat::write_tree_section(g, section);
  Bytes out;
  flat::write_block(out, section);
  return out;
}

ByteView tables_of(ByteView index) {
  auto t = flat::read_index_tree_tables(index, 0);
  EXPECT_TRUE(t.has_value());
  return t ? *t : ByteView{};
}

bool within(const Hash& h) { return h == change(1); }

// The full way: the tables decoded, cut back to change 1 and flattened; the named nodes'
// entries with their modes left out, as the reader in place leaves them.
std::optional<TreeEntries> full_way(ByteView tables, std::span<const NodeId> named) {
  auto decoded = tree::read_index_tables(tables);
  if (!decoded) return std::nullopt;
  auto cut = history::tables_within(*decoded, AncestorSet{change(1)});
  if (!cut) return std::nullopt;
  const TreeGraph g = TreeGraph::from_tables(std::move(*cut));
  TreeEntries out;
  for (const auto& [path, e] : *g.view().entries) {
    if (std::find(named.begin(), named.end(), e.node) == named.end()) continue;
    TreeEntry kept{e.node, e.kind, Mode{}, std::nullopt, e.placement};
    out.insert_or_assign(path, kept);
  }
  return out;
}

TEST(TreeIndexEntries, ALargeTreeReadInPlaceIsTheCutBackTreeWhateverItLetsGo) {
  const Made m = make_tree(60, 16000);
  const Bytes index = index_bytes(m.graph);
  const ByteView tables = tables_of(index);
  ASSERT_GT(tables.size(), std::size_t{3} << 20);  // several hand-overs' worth
  auto expected = full_way(tables, m.named);
  ASSERT_TRUE(expected.has_value());
  // Each named node change 1 made, where change 1 left it; not the file change 2 added.
  EXPECT_EQ(expected->size(), m.named.size() - 2);
  EXPECT_FALSE(expected->contains("moved.c"));
  EXPECT_FALSE(expected->contains("dir-0/new.c"));

  auto kept = tree::index_entries_within(tables, within, m.named);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, *expected);

  // Handed back: stretches of the tables only, together covering all but the last bytes read.
  std::vector<ByteView> handed;
  auto told = tree::index_entries_within(tables, within, m.named, [&](ByteView part) { handed.push_back(part); });
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(*told, *expected);
  ASSERT_GE(handed.size(), 3u);
  std::size_t total = 0;
  for (ByteView part : handed) {
    EXPECT_GE(part.data(), tables.data());
    EXPECT_LE(part.data() + part.size(), tables.data() + tables.size());
    total += part.size();
  }
  EXPECT_GE(total, tables.size());  // the placements are read twice

  // From a file mapping whose pages are dropped as they are handed back: the names the answer
  // views are read again from the file.
  const auto dir = std::filesystem::temp_directory_path() / ("vek-index-entries-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "index";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(index.data()), static_cast<std::streamsize>(index.size()));
  }
  auto mapped = fs::posix().map_file(path, 1);
  ASSERT_TRUE(mapped.has_value());
  ASSERT_TRUE(mapped->is_mapped());
  const ByteView in_file = tables_of(mapped->view());
  const fs::FileBytes& bytes = *mapped;
  auto dropped = tree::index_entries_within(in_file, within, m.named,
                                            [&](ByteView part) { fs::let_go_of_pages(bytes, part); });
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(*dropped, *expected);
  std::filesystem::remove_all(dir);
}

// Every truncation and every byte set to 0xff in a small tree's tables: the reader in place
// gives nothing, or what the full way gives for those very bytes; nothing where they do not
// decode.
TEST(TreeIndexEntries, DamagedTablesAreRefusedOrReadAsTheFullWayReadsThem) {
  const Made m = make_tree(2, 9);
  const Bytes index = index_bytes(m.graph);
  const ByteView tables = tables_of(index);
  ASSERT_FALSE(tables.empty());
  const Bytes good(tables.begin(), tables.end());

  int answered = 0;
  auto check = [&](const Bytes& damaged, const std::string& what) {
    auto in_place = tree::index_entries_within(damaged, within, m.named);
    if (!tree::read_index_tables(damaged)) {
      EXPECT_FALSE(in_place.has_value()) << what;
      return;
    }
    if (!in_place) return;
    auto expected = full_way(damaged, m.named);
    ASSERT_TRUE(expected.has_value()) << what;
    EXPECT_EQ(*in_place, *expected) << what;
    ++answered;
  };
  for (std::size_t size = 0; size < good.size(); ++size)
    check(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)), "cut at " + std::to_string(size));
  for (std::size_t at = 0; at < good.size(); ++at) {
    Bytes damaged = good;
    damaged[at] = 0xff;
    check(damaged, "0xff at " + std::to_string(at));
  }
  // Bytes that only the cut-away change's ops or ids hold leave the answer standing.
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace vek
