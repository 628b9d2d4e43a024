// A large flattened tree stored in a state index decodes to the same view, the same directories
// and the same error whether its entries are found by the list of starts the block ends with
// or walked one after another from its head (as a block written without that list is), on a
// table of blocks that are whole, out of order or damaged in one place.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/flat/cursor.hpp"
#include "core/flat/tree_section.hpp"
#include "core/tree/tree_graph.hpp"

namespace vek {
namespace {

NodeId node_of(std::uint32_t i) {
  NodeId n;
  for (int b = 0; b < 4; ++b) n.bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
  n.bytes[15] = 0x5a;
  return n;
}

OpId op_of(std::uint32_t i) {
  Hash h;
  for (int b = 0; b < 4; ++b) h.bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
  return OpId{h, i % 7};
}

// Directories of 50 files each; every third file has a mode of its own (its op stored), so
// entries with and without one follow each other, and paths are of many lengths.
TreeView large_view(std::uint32_t dirs) {
  TreeView view;
  std::uint32_t next = 1;
  for (std::uint32_t d = 0; d < dirs; ++d) {
    const std::string dir = "src/dir" + std::to_string(d) + std::string(d % 13, 'x');
    view.entries->emplace(dir, TreeEntry{node_of(next), NodeKind::Dir, Mode{}, std::nullopt, op_of(next)});
    ++next;
    for (std::uint32_t f = 0; f < 50; ++f, ++next) {
      TreeEntry e{node_of(next), NodeKind::File, Mode{f % 3 == 0, f % 5 == 0}, std::nullopt, op_of(next)};
      if (f % 3 == 0) e.mode_op = op_of(next + 1000000);
      view.entries->emplace(dir + "/file" + std::to_string(f) + (f % 4 == 0 ? ".c" : ".header.h"), e);
    }
  }
  return view;
}

Bytes block_of(const TreeView& view) {
  Bytes out;
  flat::write_view_block(view, out);
  return Bytes(out.begin() + 4, out.end());  // past the block's length
}

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  flat::Cursor c(ByteView(b).subspan(at, 4));
  return *flat::read_u32(c);
}

// The entry count that follows the block's first byte.
std::uint32_t entries_in(const Bytes& block) { return u32_at(block, 1); }

// The same block without the list of starts and its mark, as written before those were kept.
Bytes without_starts(const Bytes& block) {
  return Bytes(block.begin(), block.end() - 4 * static_cast<std::ptrdiff_t>(entries_in(block)) - 4);
}

// Where entry `i` begins, from the list.
std::size_t start_of(const Bytes& block, std::uint32_t i) {
  const std::size_t list = block.size() - 4 * std::size_t{entries_in(block)} - 4;
  return u32_at(block, list + 4 * std::size_t{i});
}

struct Decoded {
  std::optional<TreeView> view;
  std::string error;
};

// Decoded as a state index's tree section read without an owner: the view, or the error.
Decoded decode(const Bytes& block) {
  Bytes section;
  flat::write_block(section, Bytes{});
  flat::write_block(section, Bytes{});
  flat::write_block(section, block);
  auto tree = flat::read_tree_section(section);
  if (!tree) return {std::nullopt, tree.error().to_string()};
  return {tree->view(), ""};
}

void expect_same(const Decoded& got, const Decoded& want) {
  EXPECT_EQ(got.error, want.error);
  ASSERT_EQ(got.view.has_value(), want.view.has_value());
  if (!got.view) return;
  EXPECT_EQ(got.view->problems, want.view->problems);
  EXPECT_EQ(*got.view->entries, *want.view->entries);
  EXPECT_EQ(got.view->directories, want.view->directories);
}

struct Damage {
  std::string name;
  // Changes the entries (the same way in both forms); `list` only in the form with starts.
  std::function<void(Bytes&)> entries;
  std::function<void(Bytes&)> list;
};

std::size_t path_length(const Bytes& b, std::uint32_t i) { return u32_at(b, start_of(b, i)); }
// Where a field of entry `i` lies, so many bytes past its path.
std::size_t field_of(const Bytes& b, std::uint32_t i, std::size_t past_path) {
  return start_of(b, i) + 4 + path_length(b, i) + past_path;
}
constexpr std::size_t kKind = 16, kModeBits = 17;
// Where entry `i` of the list begins, in the list.
std::size_t listed_at(const Bytes& b, std::uint32_t i) { return b.size() - 4 - 4 * std::size_t{entries_in(b)} + 4 * i; }

std::vector<Damage> damages() {
  constexpr std::uint32_t mid = 3000;
  const auto as_dir = [](Bytes& b, std::uint32_t i) { b[field_of(b, i, kKind)] = static_cast<std::uint8_t>(NodeKind::Dir); };
  return {
      {"whole", {}, {}},
      {"an unknown kind", [](Bytes& b) { b[field_of(b, mid, kKind)] = 9; }, {}},
      {"unknown mode bits", [](Bytes& b) { b[field_of(b, 7, kModeBits)] = 4; }, {}},
      {"a path that is not UTF-8", [](Bytes& b) { b[start_of(b, mid) + 5] = 0xff; }, {}},
      {"a directory out of order",
       [=](Bytes& b) {
         b[start_of(b, mid) + 4] = 'a';  // "src/..." becomes "arc/...": before every other path
         as_dir(b, mid);
       },
       {}},
      {"a path held twice, each time a directory",
       [=](Bytes& b) {
         std::uint32_t i = mid;
         while (path_length(b, i) != path_length(b, i - 1)) ++i;
         const auto from = static_cast<std::ptrdiff_t>(start_of(b, i - 1));
         std::copy_n(b.begin() + from, 4 + path_length(b, i), b.begin() + static_cast<std::ptrdiff_t>(start_of(b, i)));
         as_dir(b, i - 1);
         as_dir(b, i);
       },
       {}},
      {"a start off by one", {}, [](Bytes& b) { ++b[listed_at(b, mid)]; }},
      {"two starts swapped",
       {},
       [](Bytes& b) {
         const auto at = b.begin() + static_cast<std::ptrdiff_t>(listed_at(b, mid));
         std::swap_ranges(at, at + 4, at + 4);
       }},
      {"a first start past the head", {}, [](Bytes& b) { b[listed_at(b, 0)] = 6; }},
      {"the last start at the list", {}, [](Bytes& b) {
         const std::uint32_t list = static_cast<std::uint32_t>(listed_at(b, 0));
         for (std::size_t k = 0; k < 4; ++k) b[listed_at(b, entries_in(b) - 1) + k] = static_cast<std::uint8_t>(list >> (8 * k));
       }},
  };
}

TEST(ViewBlock, FoundByItsStartsAsWalkedOneAfterAnother) {
  const Bytes whole = block_of(large_view(100));
  ASSERT_GT(entries_in(whole), 4096u);
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    Bytes listed = whole;
    if (d.entries) d.entries(listed);
    Bytes walked = without_starts(listed);
    if (d.list) d.list(listed);
    const Decoded want = decode(walked);
    expect_same(decode(listed), want);
    // And the view kept in place, decoded on first use.
    auto kept = flat::decode_view_block(listed);
    ASSERT_EQ(kept.has_value(), want.view.has_value());
    if (kept) {
      EXPECT_EQ(*kept->entries, *want.view->entries);
    }
  }
}

// The undamaged block decodes to the view it was written from.
TEST(ViewBlock, ALargeBlockDecodesToTheViewWritten) {
  const TreeView view = large_view(100);
  const Decoded got = decode(block_of(view));
  ASSERT_TRUE(got.view) << got.error;
  EXPECT_EQ(*got.view->entries, *view.entries);
  EXPECT_EQ(got.view->directories.size(), 101u);  // the root and each directory
  for (const auto& [path, e] : *view.entries)
    if (e.kind == NodeKind::Dir) {
      EXPECT_EQ(got.view->directories.at(e.node), path);
    }
}

}  // namespace
}  // namespace vek
