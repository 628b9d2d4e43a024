// A view kept for a rendered file is written from the rendered text in place, after its head
// and checksum: read back, it is exactly the view, and a file damaged anywhere is passed over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fs/files.hpp"
#include "core/graph/file_view.hpp"
#include "core/repo/file_views.hpp"
#include "core/repo/kept_files.hpp"
#include "tests/unit/graph_fixture.hpp"
#include "tests/unit/repo_states_fixture.hpp"

namespace vek::testing {
namespace {

class KeptViews : public StatesRepoFixture {};

TEST_F(KeptViews, ReadBackAsWrittenAndRefusedWhenDamaged) {
  Repo r = init_repo();
  std::vector<Bytes> lines;
  for (int i = 0; i < 3000; ++i) lines.push_back(to_bytes("#define FIELD_" + std::to_string(i) + " 0x1\n"));
  FileGraph g;
  g.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), Lines::from_slices(lines));
  g.insert_lines(H(2), 0, V(1, 2999), Vertex::end(), L({"#define LAST 1\n"}));
  Oracle oracle;
  oracle.depends(2, 1);
  const std::vector<Section> sections = graph::order(g, oracle);
  const Bytes bytes = lines::render(g, sections, label_of);

  ASSERT_TRUE(repo::keep_rendered_view(r, node_of(4), H(9), g, sections, bytes));
  auto expected = FileView::make(node_of(4), H(9), g, sections, bytes);
  ASSERT_TRUE(expected);
  auto read = repo::read_file_view(r, node_of(4), H(9));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->encode(), expected->encode());
  EXPECT_EQ(read->sections(), sections);
  EXPECT_TRUE(std::ranges::equal(read->bytes(), bytes));
  EXPECT_FALSE(repo::read_file_view(r, node_of(4), H(8)));  // another graph of the file

  // The file is its checksum, then the body: the same file whether the body came whole or in
  // pieces, and a flipped byte in either piece fails the checksum.
  const auto dir = r.repo_dir / "index" / "views" / node_of(4).to_hex();
  auto read_bytes = [](const std::filesystem::path& path) {
    auto text = repo::read_file(path);
    EXPECT_TRUE(text) << path;
    return text ? to_bytes(*text) : Bytes{};
  };
  const Bytes on_disk = read_bytes(dir / H(9).to_hex());
  const Bytes body = expected->encode();
  ASSERT_TRUE(repo::write_checked_file(r.file_system(), dir, "whole", body, 8));
  EXPECT_EQ(read_bytes(dir / "whole"), on_disk);
  const auto checked = repo::checked_body(on_disk);
  ASSERT_TRUE(checked);
  EXPECT_TRUE(std::ranges::equal(*checked, body));
  for (std::size_t at : {std::size_t{40}, on_disk.size() - 3}) {
    Bytes damaged = on_disk;
    damaged[at] ^= 0x20;
    EXPECT_FALSE(repo::checked_body(damaged)) << at;
  }
}

}  // namespace
}  // namespace vek::testing
