/*
 * Gives each test a store in a temporary directory, over a file system that can be told to fail.
 * SetUp opens it through reopen, which tests call again to see what a fresh open finds, or after
 * pointing objects at another directory. The free functions read, write and count files directly,
 * without going through the store.
 */
#pragma once
// Helpers shared by the store tests (the temporary directory is repo_test_util.hpp's).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/unit/support/faulty_fs.hpp"
#include "core/store/store.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek::testing {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& p, std::string_view s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an empty list instead of an exception, so
  // count_files returns 0 for it.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Looks at direct entries only, not into subdirectories; an empty prefix or suffix matches every
// name.
inline std::size_t count_files(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix) {
  std::size_t n = 0;
  for (const auto& name : names_in(dir))
    if (name.starts_with(prefix) && name.ends_with(suffix)) ++n;
  return n;
}

inline Bytes body_of(std::string_view s) { return to_bytes(s); }
inline Bytes numbered(std::size_t i) { return to_bytes("object number " + std::to_string(i)); }

// A store over a FaultyFs that skips fsync, so tests writing thousands of files stay fast.
struct StoreFixture : ::testing::Test {
  // The order of these fields matters: objects is built from tmp, and store, declared last, is
  // destroyed before the ffs it was opened on.
  TempDir tmp;
  fs::FaultyFs ffs;
  std::filesystem::path objects = tmp.path() / "objects";
  std::optional<Store> store;

  void SetUp() override {
    ffs.set_skip_sync(true);
    reopen();
  }
  void reopen() {
    store.reset();
    auto s = Store::open(objects, ffs);
    // A failure returns from reopen only, leaving store empty.
    ASSERT_TRUE(s) << s.error().to_string();
    store.emplace(std::move(*s));
  }
  Hash put(std::string_view body, ObjectKind kind = ObjectKind::Chunk) {
    auto r = store->put(kind, to_bytes(body));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : Hash{};
  }
  std::size_t loose_count() {
    auto l = store->loose_objects();
    EXPECT_TRUE(l);
    return l ? l->size() : 0;
  }
  std::size_t pack_files() { return count_files(objects, "pack-", ".pack"); }
};

}  // namespace vek::testing
