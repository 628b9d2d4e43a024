// The cached state file trusted a stretch at a time against the leaf values kept beside it:
// what it vouches for is the file as written, a damaged stretch or a side file of another body
// is never trusted, and the queries that read it so give what the file checked whole gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string_view>
#include <string>
#include <vector>

#include "core/flat/index.hpp"
#include "core/flat/tree_section.hpp"
#include "core/repo/cache_parts.hpp"
#include "core/repo/load.hpp"
#include "core/repo/state_cache.hpp"
#include "tests/unit/history_repo_fixture.hpp"

namespace vek::testing {
namespace {

class CacheParts : public HistoryRepoTest {
 protected:
  std::vector<NodeId> nodes, dirs;
  Hash head;

  // Every other file lies in one of nine directories.
  static std::string path_of(std::uint32_t i) {
    const std::string name = "file-" + std::to_string(i) + ".txt";
    return i % 2 == 0 ? "d" + std::to_string(i % 9) + "/" + name : name;
  }

  void SetUp() override {
    HistoryRepoTest::SetUp();
    // Enough files that the file's body spans many leaves.
    std::vector<TreeOp> creates;
    std::vector<Edit> edits;
    for (std::uint8_t k = 0; k < 9; ++k) {
      NodeId d = node_n(k);
      d.bytes[1] = 0xdd;
      dirs.push_back(d);
      creates.push_back(TreeOp::create(d, NodeKind::Dir, Mode{}, NodeId{}, "d" + std::to_string(k)));
    }
    for (std::uint32_t i = 0; i < 900; ++i) {
      NodeId n = node_n(0);
      n.bytes[1] = 0x55;
      n.bytes[14] = static_cast<std::uint8_t>(i >> 8);
      n.bytes[15] = static_cast<std::uint8_t>(i);
      nodes.push_back(n);
      const std::string name = "file-" + std::to_string(i) + ".txt";
      creates.push_back(i % 2 == 0 ? create_file(n, name, dirs[i % 9]) : create_file(n, name));
      edits.push_back(Edit::insert(n, Vertex::start(), Vertex::end(), lines_of("text of " + std::to_string(i) + "\n")));
    }
    head = put({}, std::move(creates), std::move(edits), "many files");
    set_heads({head});
    ASSERT_TRUE(repo::load_state(repo(), {head}, {.cache = repo::CacheUse::Refresh}).has_value());
  }

  std::filesystem::path index() { return repo().state_index_path(); }
  std::filesystem::path pieces() { return repo::cache_pieces_path(repo()); }

  void overwrite(const std::filesystem::path& path, const Bytes& bytes) {
    std::filesystem::remove(path);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

TEST_F(CacheParts, TheWrittenFileIsVouchedForLeafByLeafAndReadsAsTheWholeCheckReadsIt) {
  ASSERT_TRUE(std::filesystem::exists(pieces()));
  auto parts = repo::cache_file_in_parts(repo());
  ASSERT_TRUE(parts);
  EXPECT_FALSE(parts->checked_whole());
  auto whole = repo::checked_cache_file(repo());
  ASSERT_TRUE(whole);
  ASSERT_GE(whole->body.size(), 4 * hash::kLeafBytes);
  EXPECT_EQ(std::vector<std::uint8_t>(parts->body.begin(), parts->body.end()),
            std::vector<std::uint8_t>(whole->body.begin(), whole->body.end()));
  EXPECT_EQ(parts->heads, whole->heads);
  // Its change records, a path's entry and a file's record, read with every stretch vouched for.
  ASSERT_TRUE(parts->change_table() && whole->change_table());
  const std::size_t at = parts->change_table()->end();
  EXPECT_EQ(at, whole->change_table()->end());
  // A file checked whole lends its records, read once, to every reader that takes it so.
  EXPECT_EQ(repo::CacheFileInParts::whole(whole)->change_table(), whole->change_table());
  for (std::uint32_t i : {0u, 1u, 450u, 899u}) {
    const std::string path = path_of(i);
    auto entry = flat::find_stored_view_entry(parts->body, at, path, parts->voucher());
    ASSERT_TRUE(entry) << path;
    EXPECT_EQ(entry->node, nodes[i]);
    auto record = flat::find_index_record(parts->body, at, nodes[i], parts->voucher());
    auto full = flat::find_index_record(whole->body, at, nodes[i]);
    ASSERT_TRUE(record && full);
    EXPECT_TRUE(std::equal(record->begin(), record->end(), full->begin(), full->end()));
  }
  EXPECT_FALSE(flat::find_stored_view_entry(parts->body, at, "no-such-file", parts->voucher()));
  // Some nodes' entries and the directories above them, found in one walk.
  const std::vector<NodeId> some{nodes[2], nodes[3], nodes[898], dirs[4]};
  auto found = flat::find_stored_view_nodes(parts->body, at, some, {}, parts->voucher());
  auto full_found = flat::find_stored_view_nodes(whole->body, at, some);
  ASSERT_TRUE(found && full_found);
  EXPECT_EQ(found->entries, full_found->entries);
  EXPECT_EQ(found->dirs, full_found->dirs);
  EXPECT_EQ(found->entries.size(), some.size());
  EXPECT_EQ(found->dirs.size(), 2u);
  EXPECT_TRUE(parts->vouch(parts->body));
  // Outside the body nothing is vouched for.
  const Bytes elsewhere(10);
  EXPECT_FALSE(parts->vouch(elsewhere));
}

TEST_F(CacheParts, ADamagedStretchOrASideFileOfAnotherBodyIsNeverTrusted) {
  auto original = repo().file_system().read_file(index());
  auto side = repo().file_system().read_file(pieces());
  ASSERT_TRUE(original && side);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool opens_in_parts, trusted;  // opened against the side file; its whole body vouched for
  };
  const std::vector<Case> cases{
      {"a byte of the body turned",
       [&] {
         Bytes bytes = *original;
         bytes[bytes.size() / 2] ^= 0x20;
         overwrite(index(), bytes);
       },
       true, false},
      {"a leaf's value turned",
       [&] {
         Bytes bytes = *side;
         bytes[bytes.size() - 40] ^= 1;
         overwrite(pieces(), bytes);
       },
       false, true},
      {"the side file cut short", [&] { overwrite(pieces(), Bytes(side->begin(), side->end() - 32)); }, false, true},
      {"no side file", [&] { std::filesystem::remove(pieces()); }, false, true},
      {"the side file of another body",
       [&] {
         Bytes bytes = *side;
         bytes[30] ^= 1;  // within the check it names
         overwrite(pieces(), bytes);
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    overwrite(index(), *original);
    overwrite(pieces(), *side);
    c.arrange();
    auto parts = repo::cache_file_in_parts(repo(), /*or_whole=*/false);
    EXPECT_EQ(parts != nullptr, c.opens_in_parts);
    if (parts) {
      EXPECT_EQ(parts->vouch(parts->body), c.trusted);
    }
    // Or checked whole: a damaged body is not trusted at all.
    auto either = repo::cache_file_in_parts(repo());
    EXPECT_EQ(either != nullptr && either->vouch(either->body), c.trusted);
    // The state still loads, the file passed over when it is not trusted.
    auto state = repo::load_state(repo(), {head}, {.cache = repo::CacheUse::Read});
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->contains_change(head));
  }
  // A damaged byte inside an entry the walk finds: what is found is refused, not trusted.
  overwrite(pieces(), *side);
  auto at_file = [&](std::string_view needle) {
    const std::string_view text(reinterpret_cast<const char*>(original->data()), original->size());
    return text.find(needle);
  };
  // In the stored view an entry's path is followed by its node id (in the tables, a name ends
  // its placement).
  std::string needle = "file-898.txt";
  needle.append(reinterpret_cast<const char*>(nodes[898].bytes.data()), 16);
  const std::size_t name_at = at_file(needle);
  ASSERT_NE(name_at, std::string_view::npos);
  {
    Bytes bytes = *original;
    bytes[name_at + needle.size() + 1] ^= 1;  // its mode bits, 0 or 1 either way
    overwrite(index(), bytes);
    auto parts = repo::cache_file_in_parts(repo(), /*or_whole=*/false);
    ASSERT_TRUE(parts && parts->change_table());
    EXPECT_FALSE(flat::find_stored_view_nodes(parts->body, parts->change_table()->end(), std::vector<NodeId>{nodes[898]},
                                              {}, parts->voucher()));
  }

  // A file checked whole writes its side file again for the next reader.
  overwrite(index(), *original);
  std::filesystem::remove(pieces());
  ASSERT_TRUE(repo::checked_cache_file(repo()));
  auto rewritten = repo().file_system().read_file(pieces());
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(*rewritten, *side);
}

}  // namespace
}  // namespace vek::testing
