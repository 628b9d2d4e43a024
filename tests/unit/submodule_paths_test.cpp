// What `vek submodule` accepts as a subrepo URL and path, and where a relative URL leads.
#include <gtest/gtest.h>

#include "core/ops/submodule/path_check.hpp"
#include "core/ops/submodule/submodule.hpp"
#include "core/ops/subrepo/subrepo.hpp"

namespace vek {
namespace {

TEST(SubrepoUrl, RelativePathsAreTakenFromTheRoot) {
  struct Case {
    std::string url, resolved;
  };
  const Case cases[] = {
      {"../lib", "/work/lib"},
      {"lib/./x/", "/work/top/lib/x/"},
      {"/srv/lib", "/srv/lib"},
      {"https://h/o/r", "https://h/o/r"},
      {"file:///srv/lib", "file:///srv/lib"},
      {"git@host:o/r.git", "git@host:o/r.git"},  // an ssh address, not a path
      {"sub/a:b", "/work/top/sub/a:b"},          // a colon after a slash is part of a path
  };
  for (const Case& c : cases) EXPECT_EQ(subrepo::resolve_url("/work/top", c.url), c.resolved) << c.url;
}

TEST(SubrepoUrl, OptionsAndControlCharactersAreRefused) {
  using namespace std::string_view_literals;
  for (std::string_view bad : {""sv, "-u"sv, "--upload-pack=x"sv, "a\nb"sv, "a\0b"sv, "a\x7f"sv})
    EXPECT_FALSE(subrepo::check_url(bad).has_value()) << bad;
  for (std::string_view good : {"../g", "a-b", "https://h/-x", "ext::sh"})
    EXPECT_TRUE(subrepo::check_url(good).has_value()) << good;
}

TEST(SubrepoPath, OnlyPlainRelativePathsPass) {
  for (std::string_view bad : {"", "/", "/abs", ".", "..", "a/..", "../a", "a/./b", "a\nb", "a\tb"}) {
    auto r = submodule::check_subrepo_path(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().to_string(), std::string(submodule::trim_slashes(bad)) + " is not a valid subrepo path");
  }
  for (std::string_view good : {"a", "a/", "libs/net//", "a..b/.c", "a//b"})
    EXPECT_TRUE(submodule::check_subrepo_path(good).has_value()) << good;
}

}  // namespace
}  // namespace vek
