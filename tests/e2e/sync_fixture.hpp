#pragma once
// Two repositories for the sync commands: the fixture's own working copy as the upstream, and
// clones of it made with `vek clone` beside it, all in one temporary directory.
#include <string>
#include <vector>

#include "core/fs/fs.hpp"
#include "core/repo/repo.hpp"
#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {

class SyncFixture : public E2eRepoTest {
 protected:
  std::string up = wc;
  std::string down = dir.path() + "/down";

  // Writes a file in `cwd` and commits it.
  void commit_in(const std::string& cwd, const std::string& file, const std::string& text, const std::string& msg) {
    std::ofstream(cwd + "/" + file, std::ios::binary | std::ios::trunc) << text;
    auto r = vek_in(cwd, {"commit", "-m", msg});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  void clone_down() {
    auto r = vek_in(dir.path(), {"clone", up, down});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // The current bookmark's heads of the repository at `path`, as 64-digit hex.
  std::vector<std::string> heads_hex(const std::string& path) {
    std::vector<std::string> out;
    auto repo = Repo::open(path, fs::posix());
    if (!repo) return out;
    auto heads = repo->current_bookmark_state();
    if (!heads) return out;
    for (const Hash& h : *heads) out.push_back(h.to_hex());
    return out;
  }
  static std::string json_list(const std::vector<std::string>& hex) {
    std::string out = "[";
    for (std::size_t i = 0; i < hex.size(); ++i) out += (i ? ",\"" : "\"") + hex[i] + "\"";
    return out + "]";
  }
};

}  // namespace vek::e2e
