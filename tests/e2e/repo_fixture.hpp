#pragma once
// A fresh repository for end-to-end tests: `vek init` in a temporary working copy with its own
// VEK_HOME and plain output, and small helpers to write and read the working copy's files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/vek_runner.hpp"

namespace vek::e2e {

class E2eRepoTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string wc = dir.path() + "/wc";
  std::string home = dir.path() + "/home";

  void SetUp() override {
    std::filesystem::create_directories(wc);
    auto r = vek({"init"});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  RunResult vek(const std::vector<std::string>& args) { return vek_in(wc, args); }
  // A command that must succeed; what it printed tells why when it does not.
  void run_ok(const std::vector<std::string>& args) {
    auto r = vek(args);
    ASSERT_EQ(r.code, 0) << r.err << r.out;
  }
  RunResult vek_in(const std::string& cwd, const std::vector<std::string>& args, const std::string& input = "") {
    RunOptions opt;
    opt.cwd = cwd;
    opt.stdin_data = input;
    opt.env = {{"VEK_HOME", home}, {"NO_COLOR", "1"}, {"LANG", "C"}, {"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}};
    return run_vek(args, opt);
  }
  RunResult vek_with_input(const std::vector<std::string>& args, const std::string& input) {
    return vek_in(wc, args, input);
  }
  // With VEK_TIMINGS on: the phases on standard error show which paths a command took.
  RunResult timed(const std::vector<std::string>& args, const std::string& cwd = {}) {
    RunOptions opt;
    opt.cwd = cwd.empty() ? wc : cwd;
    opt.env = {{"VEK_HOME", home},        {"NO_COLOR", "1"},          {"LANG", "C"},
               {"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}, {"VEK_TIMINGS", "1"}};
    return run_vek(args, opt);
  }

  void put(const std::string& rel, const std::string& text) {
    std::filesystem::path p = std::filesystem::path(wc) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  bool exists(const std::string& rel) {
    return std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::path(wc) / rel));
  }
  std::string read(const std::string& rel) { return read_file(wc + "/" + rel); }
  // `vek commit -m message` in `cwd`: the short hash of the change it committed.
  std::string commit_in(const std::string& cwd, const std::string& message) {
    auto r = vek_in(cwd, {"commit", "-m", message});
    EXPECT_EQ(r.code, 0) << r.err;
    const auto at = r.out.find("Committed ");
    if (at == std::string::npos) {
      ADD_FAILURE() << r.out;
      return "";
    }
    return r.out.substr(at + 10, r.out.find(' ', at + 10) - at - 10);
  }
};

// Every regular file of the working copy at `root` outside .vek, by relative path: for comparing
// what two ways to the same result leave on disk.
inline std::map<std::string, std::string> working_files(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const std::string rel = std::filesystem::relative(it->path(), root).generic_string();
    if (rel == ".vek") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[rel] = read_file(it->path().string());
  }
  return out;
}

// Every workspace manifest of the working copy at `root`, one "manifest" line per entry, without
// the times that differ from one run to the next: for comparing two ways to the same result.
inline std::string manifests_without_times(const std::string& root) {
  std::ostringstream out;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(root) / ".vek" / "workspaces")) {
    if (!std::filesystem::exists(e.path() / "manifest")) continue;
    std::istringstream text(read_file((e.path() / "manifest").string()));
    for (std::string line; std::getline(text, line);) {
      if (line.starts_with("# written=")) continue;
      const auto first = line.find('\t');
      const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
      out << "manifest " << (second == std::string::npos ? line : line.substr(0, first) + line.substr(second)) << "\n";
    }
  }
  return out.str();
}

}  // namespace vek::e2e
