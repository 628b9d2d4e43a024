// Kept graphs let go of aside, on a thread of their own: the same files go as removing them in
// place with the same nodes, and no others.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/repo/kept_forget_aside.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/repo_blob_source.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek {
namespace {

using testing::TempDir;

NodeId node(std::uint8_t n) {
  NodeId id{};
  id.bytes[0] = n;
  return id;
}

// Three files with kept graphs (the second with two), in a repository of its own.
Repo repo_with_kept(const std::filesystem::path& wc) {
  EXPECT_TRUE(repo::init(wc));
  auto r = Repo::open(wc, fs::posix());
  EXPECT_TRUE(r) << r.error().to_string();
  RepoBlobSource source(*r, RepoBlobSource::Kept::OfferAndKeep);
  const std::string body(5000, 'g');
  for (std::uint8_t n : {1, 2, 3}) {
    source.keep_graph(node(n), {hash::blake3(to_bytes("key " + std::to_string(n))), 4}, to_bytes(body));
    if (n == 2) source.keep_graph(node(n), {hash::blake3(to_bytes("other key")), 5}, to_bytes(body));
  }
  return std::move(*r);
}

std::vector<std::uint8_t> with_kept(Repo& r) {
  RepoBlobSource source(r, RepoBlobSource::Kept::Offer);
  std::vector<std::uint8_t> out;
  for (std::uint8_t n : {1, 2, 3})
    if (!source.kept_graphs(node(n)).empty()) out.push_back(n);
  return out;
}

TEST(KeptGraphsForgetting, RemovesWhatRemovingInPlaceRemoves) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> forget;  // ascending
    std::vector<std::uint8_t> left;
  };
  const std::vector<Case> cases{
      {"none", {}, {1, 2, 3}},
      {"some, and one without kept graphs", {1, 3, 4}, {2}},
      {"a file with two kept graphs", {2}, {1, 3}},
      {"every one", {1, 2, 3}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Repo aside = repo_with_kept(dir / "aside");
    Repo in_place = repo_with_kept(dir / "in_place");
    ASSERT_EQ(with_kept(aside), (std::vector<std::uint8_t>{1, 2, 3}));
    std::vector<NodeId> nodes;
    for (std::uint8_t n : c.forget) nodes.push_back(node(n));
    {
      util::Beside forgetting;
      repo::forget_kept_graphs_aside(forgetting, aside, nodes);
      forgetting.finish();
    }
    repo::forget_kept_graphs_of(in_place, [&](const NodeId& id) {
      return std::find(nodes.begin(), nodes.end(), id) != nodes.end();
    });
    EXPECT_EQ(with_kept(aside), c.left);
    EXPECT_EQ(with_kept(in_place), c.left);
  }
}

// Ending without a wait still lets every removal finish.
TEST(KeptGraphsForgetting, EndingWaitsForTheRemovals) {
  TempDir dir;
  Repo r = repo_with_kept(dir / "wc");
  const std::vector<NodeId> nodes{node(1), node(2)};
  {
    util::Beside forgetting;
    repo::forget_kept_graphs_aside(forgetting, r, nodes);
  }
  EXPECT_EQ(with_kept(r), (std::vector<std::uint8_t>{3}));
}

}  // namespace
}  // namespace vek
