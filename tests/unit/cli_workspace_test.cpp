// Naming a workspace to forget: by id prefix or by its canonical directory.
#include <gtest/gtest.h>

#include "cli/workspace.hpp"

namespace vek::cli {
namespace {

WorkspaceInfo listed(std::uint8_t first, std::uint8_t second, std::string path) {
  WorkspaceInfo w;
  w.id.bytes[0] = first;
  w.id.bytes[1] = second;
  w.path = std::move(path);
  return w;
}

TEST(CliWorkspaceMatch, ByIdPrefixOrCanonicalPath) {
  const std::vector<WorkspaceInfo> all = {listed(0xab, 0x10, "/w/one"), listed(0xab, 0x20, "/w/two"),
                                          listed(0xcd, 0x00, "/w/three")};
  struct Case {
    std::string text;
    std::optional<std::filesystem::path> canonical;
    std::vector<std::size_t> want;  // indices into `all`
  } cases[] = {
      {"ab", std::nullopt, {0, 1}},            // shared prefix: both
      {"ab1", std::nullopt, {0}},              // one more digit picks one
      {"AB1", std::nullopt, {}},               // ids are lower case
      {"", std::nullopt, {0, 1, 2}},           // the empty prefix matches all
      {"cd00", std::nullopt, {2}},
      {"x", std::filesystem::path("/w/two"), {1}},
      {"x", std::filesystem::path("/w"), {}},
      {"cd", std::filesystem::path("/w/one"), {0, 2}},
      {"ab10000000000000000000000000000000", std::nullopt, {}},  // longer than an id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<WorkspaceInfo> want;
    for (std::size_t i : c.want) want.push_back(all[i]);
    EXPECT_EQ(matching_workspaces(all, c.text, c.canonical), want);
  }
}

}  // namespace
}  // namespace vek::cli
