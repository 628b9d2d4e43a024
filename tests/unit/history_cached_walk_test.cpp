// History walks read the change records of the workspace's cached state file in place: what they
// list and resolve must not depend on that file, whether it is missing, written for the heads or
// below them, damaged, larger than the walk reads up front, or kept for a command and replaced.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>

#include "core/repo/load.hpp"
#include "core/repo/state_cache.hpp"
#include "tests/unit/history_repo_fixture.hpp"
#include "core/ops/history/history_entry.hpp"
#include "core/ops/history/history.hpp"

namespace vek::testing {
namespace {

class CachedWalk : public HistoryRepoTest {
 protected:
  std::vector<Hash> chain;
  Hash side{}, wc{};
  std::vector<Hash> heads;

  // A chain longer than the walk takes one by one before it reads the file, a side branch
  // merged back, and a branch only the working copy's base holds. With long messages the
  // file is larger than the walk reads up front.
  void lay_down(std::size_t message_size) {
    auto id = [](std::size_t i) {
      ChangeId c;
      c.bytes[0] = static_cast<std::uint8_t>(i);
      c.bytes[15] = 0x42;
      return c;
    };
    Hash prev;
    for (std::size_t i = 0; i < 80; ++i) {
      std::string msg = "c" + std::to_string(i) + "\n" + std::string(message_size, static_cast<char>('a' + i % 26));
      prev = put(i == 0 ? std::vector<Hash>{} : std::vector<Hash>{prev}, {}, {}, std::move(msg), ChangeKind::Normal, {},
                 id(i));
      chain.push_back(prev);
    }
    side = put({chain[10]}, {}, {}, "side", ChangeKind::Normal, {}, id(200));
    Hash merge = put({chain[79], side}, {}, {}, "merge", ChangeKind::Normal, {}, id(201));
    Hash extra = put({chain[50]}, {}, {}, "extra", ChangeKind::Normal, {}, id(202));
    heads = {merge};
    wc = set_heads(heads, std::vector<Hash>{merge, extra});
  }

  std::filesystem::path index() { return repo().state_index_path(); }

  // The listing, the walk in its order, and each spec resolved (hash or refusal).
  struct Seen {
    std::vector<HistoryEntry> history;
    std::vector<std::pair<Hash, Change>> walk;
    std::vector<std::string> resolved;
    bool operator==(const Seen&) const = default;
  };
  Seen observe() {
    Seen out;
    auto history = history::working_copy_history(repo());
    EXPECT_TRUE(history.has_value()) << history.error().to_string();
    if (history) out.history = std::move(*history);
    auto walk = history::walk_history(repo(), {wc});
    EXPECT_TRUE(walk.has_value()) << walk.error().to_string();
    if (walk) out.walk = std::move(*walk);
    std::vector<std::string> specs{"0", "4", "c8", "c9", "ca", "00", "4f", "#a"};
    for (std::size_t i = 3; i < chain.size(); i += 25) specs.push_back("#" + chain[i].to_hex().substr(0, 4));
    for (const std::string& spec : specs) {
      auto r = history::resolve_change(repo(), spec);
      out.resolved.push_back(r ? r->to_hex() : r.error().to_string());
    }
    return out;
  }

  void write_cache(std::vector<Hash> for_heads) {
    std::filesystem::remove(index());
    auto s = repo::load_state(repo(), for_heads, {.cache = repo::CacheUse::Refresh});
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    ASSERT_TRUE(std::filesystem::exists(index()));
  }
  void rewrite_in_place(const std::function<void(Bytes&)>& damage) {
    auto body = repo().file_system().read_file(index());
    ASSERT_TRUE(body.has_value());
    damage(*body);
    std::ofstream out(index(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(body->data()), static_cast<std::streamsize>(body->size()));
  }

  // With `all_cases`, every place the file can stand; else only where it serves the walk.
  void expect_alike_wherever_the_cache_stands(bool all_cases) {
    std::filesystem::remove(index());
    const Seen without = observe();
    ASSERT_EQ(without.history.size(), chain.size() + 4);
    EXPECT_EQ(without.resolved[2], side.to_hex());
    EXPECT_EQ(without.resolved[6], chain[79].to_hex());

    const std::vector<Hash> base = repo().working_copy_change()->second.deps;
    struct Case {
      const char* what;
      std::function<void()> arrange;
    };
    const std::vector<Case> cases{
        {"written for the base", [&] { write_cache(base); }},
        {"written for the bookmark", [&] { write_cache(heads); }},
        {"written below", [&] { write_cache({chain[30]}); }},
        {"damaged", [&] {
           write_cache(base);
           rewrite_in_place([](Bytes& b) { b[b.size() / 2] ^= 0x10; });
         }},
        {"cut short", [&] {
           write_cache(base);
           rewrite_in_place([](Bytes& b) { b.resize(b.size() / 2); });
         }},
        {"empty", [&] {
           write_cache(base);
           rewrite_in_place([](Bytes& b) { b.clear(); });
         }},
    };
    for (const Case& c : cases) {
      if (!all_cases && &c != &cases.front()) break;
      c.arrange();
      EXPECT_EQ(observe(), without) << c.what;
      // Kept for a command: read once, then replaced by another (a rename), and then damaged.
      repo::KeepCacheFile keep(repo());
      EXPECT_EQ(observe(), without) << c.what << ", kept";
      write_cache({chain[20]});
      EXPECT_EQ(observe(), without) << c.what << ", kept and replaced";
      rewrite_in_place([](Bytes& b) { b.resize(b.size() - 1); });
      EXPECT_EQ(observe(), without) << c.what << ", kept and cut";
    }
    for (const Case& c : cases) {
      if (!all_cases && &c != &cases.front()) break;
      for (const auto& [replaced, by_read] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(std::string(c.what) + (replaced ? ", read ahead, then replaced" : ", read ahead") +
                     (by_read ? ", taken by the first read" : ""));
        c.arrange();
        const auto now = repo::checked_cache_file_at(repo(), index());
        repo::KeepCacheFile keep(repo());
        repo::CacheFileAhead ahead(repo(), 0);
        EXPECT_EQ(repo().state_file_ahead, &ahead);
        ahead.wait();
        if (replaced) write_cache({chain[20]});
        if (!by_read) {
          ahead.adopt();
          // Kept only when the file read ahead checks and is still the file in place.
          EXPECT_EQ(repo().state_file_memo != nullptr, now != nullptr && !replaced);
        }
        const auto kept = repo::checked_cache_file(repo());
        EXPECT_EQ(repo().state_file_ahead, nullptr);  // nothing left to wait for
        const auto fresh = repo::checked_cache_file_at(repo(), index());
        ASSERT_EQ(kept != nullptr, fresh != nullptr);
        if (kept) {
          EXPECT_EQ(kept->heads, fresh->heads);
          EXPECT_TRUE(std::equal(kept->body.begin(), kept->body.end(), fresh->body.begin(), fresh->body.end()));
        }
        EXPECT_EQ(observe(), without);
      }
    }
    {
      repo::KeepCacheFile keep(repo());
      repo::CacheFileAhead dropped(repo(), 0);
    }
    EXPECT_EQ(repo().state_file_ahead, nullptr);  // one never taken leaves no trace
  }
};

TEST_F(CachedWalk, SmallFileReadUpFront) {
  lay_down(8);
  expect_alike_wherever_the_cache_stands(true);
}

TEST_F(CachedWalk, LargeFileReadMidway) {
  lay_down(16 << 10);
  write_cache(repo().working_copy_change()->second.deps);
  ASSERT_GT(std::filesystem::file_size(index()), std::uintmax_t{1} << 20);
  expect_alike_wherever_the_cache_stands(false);
}

}  // namespace
}  // namespace vek::testing
