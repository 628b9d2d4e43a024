// The built `vek` listing a page of the working copy's history (`log -n`): each page must be the
// head of the whole listing, with the count of the rest, whichever way the history is read
// (the cached state file's records as they lie, a walk from the heads, or stored changes).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

// The entries of a whole listing, each with its lines, in the order shown.
std::vector<std::string> entries_of(const std::string& listing) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < listing.size()) {
    const std::size_t cut = listing.find("|\n", pos);
    // A separator line is "|" alone, after an entry's last line.
    const std::size_t end = cut == std::string::npos ? listing.size() : cut;
    out.push_back(listing.substr(pos, end - pos));
    pos = cut == std::string::npos ? listing.size() : cut + 2;
  }
  return out;
}

std::string page_of(const std::vector<std::string>& entries, std::size_t count) {
  std::string out;
  const std::size_t shown = std::min(count, entries.size());
  for (std::size_t i = 0; i < shown; ++i) out += (i > 0 ? "|\n" : "") + entries[i];
  if (shown < entries.size()) out += "... " + std::to_string(entries.size() - shown) + " more; pass -n to see them\n";
  return out;
}

// The whole listing's JSON document with only its first `count` changes.
std::string json_page_of(const std::string& whole, std::size_t count) {
  const std::string record = "{\"hash\":\"";
  const std::size_t first = whole.find(record);
  const std::size_t end = whole.rfind("]}");
  if (first == std::string::npos || end == std::string::npos) return whole;
  std::size_t cut = first;
  for (std::size_t i = 0; i < count && cut != std::string::npos; ++i) cut = whole.find("," + record, cut + 1);
  if (count == 0)
    cut = first;
  else if (cut == std::string::npos)
    cut = end;
  return whole.substr(0, first) + whole.substr(first, cut - first) + whole.substr(end);
}

class LogPage : public E2eRepoTest {
 protected:
  // Every page size that cuts the listing somewhere telling (none, the first, the middle, the
  // last, past the end) gives that head of the whole listing, as text and as JSON.
  void expect_pages_match_the_whole() {
    auto whole = vek({"log"});
    ASSERT_EQ(whole.code, 0) << whole.err;
    const auto entries = entries_of(whole.out);
    ASSERT_GE(entries.size(), 4u) << whole.out;
    const std::size_t n = entries.size();
    auto whole_json = vek({"log", "--json"});
    ASSERT_EQ(whole_json.code, 0) << whole_json.err;
    ASSERT_NE(whole_json.out.find("\"total\":" + std::to_string(n) + ","), std::string::npos) << whole_json.out;
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, n / 2, n - 1, n, n + 2}) {
      SCOPED_TRACE("-n " + std::to_string(count));
      auto page = vek({"log", "-n", std::to_string(count)});
      ASSERT_EQ(page.code, 0) << page.err;
      EXPECT_EQ(page.out, page_of(entries, count));
      auto json = vek({"log", "--json", "-n", std::to_string(count)});
      ASSERT_EQ(json.code, 0) << json.err;
      EXPECT_EQ(json.out, json_page_of(whole_json.out, count));
    }
  }
  void break_cached_state_files() {
    for (const auto& e : stdfs::directory_iterator(wc + "/.vek/index")) {
      if (!e.is_regular_file() || !e.path().filename().string().starts_with("state-")) continue;
      std::string bytes = read_file(e.path().string());
      bytes.back() = static_cast<char>(bytes.back() ^ 1);
      std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << bytes;
    }
  }
};

TEST_F(LogPage, EveryPageIsTheHeadOfTheWholeListing) {
  enum class Then { Nothing, BreakCachedState, CheckOutTheFirst };
  struct Case {
    std::string name;
    Then then;
  };
  for (const Case& c : std::vector<Case>{{"records written for the heads", Then::Nothing},
                                         {"cached state unreadable", Then::BreakCachedState},
                                         {"working copy on an older state", Then::CheckOutTheFirst}}) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(wc);
    stdfs::remove_all(home);
    stdfs::create_directories(wc);
    SetUp();
    // Several heads (changes on two bookmarks merged), and an uncommitted edit above them.
    put("a.txt", "a\n");
    const std::string first = commit_in(wc, "one");
    run_ok({"bookmark", "create", "other"});
    put("b.txt", "b\n");
    commit_in(wc, "two");
    run_ok({"bookmark", "switch", "other"});
    put("c.txt", "c\n");
    commit_in(wc, "three");
    run_ok({"bookmark", "switch", "main"});
    run_ok({"merge", "other"});
    put("d.txt", "d\n");
    commit_in(wc, "four");
    put("e.txt", "e\n");
    // The edit is recorded first, so that no listing below writes the cached state again.
    run_ok({"status"});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    if (c.then == Then::BreakCachedState) break_cached_state_files();
    if (c.then == Then::CheckOutTheFirst) {
      run_ok({"commit", "-m", "five"});
      run_ok({"checkout", first});
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    expect_pages_match_the_whole();
  }
}

}  // namespace
}  // namespace vek::e2e
