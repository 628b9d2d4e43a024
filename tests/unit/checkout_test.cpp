// Checkout of a state into the working copy, with states made of hand-built changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "core/checkout/check_out.hpp"
#include "core/repo/repo.hpp"
#include "core/util/random.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

const NodeId kTop{};

// Builds one change: files and directories created, files rewritten or removed. It keeps
// what later changes need: each path's node, placement and current lines.
class History {
 public:
  struct Tracked {
    NodeId node{};
    OpId placement{};
    Hash lines_from{};  // the change whose lines the file holds now
    std::uint32_t line_count = 0;
    bool dir = false;
  };

  explicit History(Repo& r) : repo_(r) {}

  History& begin(std::vector<Hash> deps) {
    current_ = Change{};
    std::sort(deps.begin(), deps.end());
    current_.deps = std::move(deps);
    current_.change_id.bytes = ids::random();
    current_.hlc = Hlc{++clock_, 0};
    current_.message = "m";
    pending_.clear();
    pending_placement_.clear();
    return *this;
  }

  History& dir(const std::string& path) {
    NodeId n = new_node();
    add_create(path, n, NodeKind::Dir, Mode{});
    pending_[path] = Tracked{n, {}, {}, 0, true};
    return *this;
  }

  History& file(const std::string& path, std::string_view content, bool exec = false) {
    NodeId n = new_node();
    add_create(path, n, NodeKind::File, Mode{exec, false});
    auto lines = Lines::from_bytes(as_bytes(content));
    current_.edits.push_back(Edit::insert(n, Vertex::start(), Vertex::end(), lines));
    pending_[path] = Tracked{n, {}, {}, static_cast<std::uint32_t>(lines.len()), false};
    return *this;
  }

  History& link(const std::string& path, std::string_view target) {
    NodeId n = new_node();
    add_create(path, n, NodeKind::Symlink, Mode{});
    auto h = repo_.store_blob(as_bytes(target));
    EXPECT_TRUE(h.has_value());
    current_.edits.push_back(Edit::replace(n, std::nullopt, *h));
    pending_[path] = Tracked{n, {}, {}, 0, false};
    return *this;
  }

  // An opaque file; `node` joins an existing node (a concurrent version) when given.
  History& opaque(const std::string& path, std::string_view content, std::optional<NodeId> node = std::nullopt) {
    auto h = repo_.store_blob(as_bytes(content));
    EXPECT_TRUE(h.has_value());
    NodeId n = node ? *node : new_node();
    if (!node) add_create(path, n, NodeKind::File, Mode{false, true});
    current_.edits.push_back(Edit::replace(n, std::nullopt, *h));
    if (!node) pending_[path] = Tracked{n, {}, {}, 0, false};
    return *this;
  }

  History& rewrite(const std::string& path, std::string_view content) {
    Tracked& t = files_.at(path);
    if (t.line_count)
      current_.edits.push_back(Edit::remove(t.node, {AtomRange{t.lines_from, 0, t.line_count}}));
    auto lines = Lines::from_bytes(as_bytes(content));
    current_.edits.push_back(Edit::insert(t.node, Vertex::start(), Vertex::end(), lines));
    rewritten_[path] = static_cast<std::uint32_t>(lines.len());
    return *this;
  }

  History& remove(const std::string& path) {
    const Tracked& t = files_.at(path);
    current_.tree_ops.push_back(TreeOp::remove(t.node, t.placement));
    removed_.push_back(path);
    return *this;
  }

  Hash commit() {
    auto h = repo_.store.put_change(current_);
    EXPECT_TRUE(h.has_value());
    for (auto& [path, t] : pending_) {
      t.placement = OpId{*h, pending_placement_.at(path)};
      t.lines_from = *h;
      files_[path] = t;
    }
    for (auto& [path, count] : rewritten_) {
      files_.at(path).lines_from = *h;
      files_.at(path).line_count = count;
    }
    for (const auto& p : removed_) files_.erase(p);
    pending_.clear();
    pending_placement_.clear();
    rewritten_.clear();
    removed_.clear();
    return *h;
  }

  const Tracked& at(const std::string& path) const { return files_.at(path); }

 private:
  NodeId new_node() {
    NodeId n;
    n.bytes = ids::random();
    return n;
  }
  NodeId parent_of(const std::string& path) const {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return kTop;
    std::string parent = path.substr(0, slash);
    if (auto it = pending_.find(parent); it != pending_.end()) return it->second.node;
    return files_.at(parent).node;
  }
  void add_create(const std::string& path, NodeId n, NodeKind kind, Mode mode) {
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The placement is (this change, the op's index); the hash is known at commit.
    pending_placement_[path] = static_cast<std::uint32_t>(current_.tree_ops.size());
    current_.tree_ops.push_back(TreeOp::create(n, kind, mode, parent_of(path), name));
  }

  Repo& repo_;
  Change current_;
  std::uint64_t clock_ = 1'700'000'000'000;
  std::map<std::string, Tracked> files_, pending_;
  std::map<std::string, std::uint32_t> rewritten_, pending_placement_;
  std::vector<std::string> removed_;
};

class CheckoutTest : public ::testing::Test {
 protected:
  TempDir tmp;
  testing::EnvVar home{"VEK_HOME", (tmp / "user").c_str()};
  Repo repo = open_fresh();
  History history{repo};

  Repo open_fresh() {
    auto r = repo::init(tmp / "wc");
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
  }
  stdfs::path wc(const std::string& rel = "") const { return rel.empty() ? tmp / "wc" : tmp / "wc" / rel; }

  CheckoutOutcome checkout(std::vector<Hash> heads, bool discard = false) {
    auto r = repo.check_out(heads, discard, "vek checkout test");
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? *r : CheckoutOutcome{};
  }
  std::string refusal(std::vector<Hash> heads, bool discard = false) {
    auto r = repo.check_out(heads, discard, "vek checkout test");
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error().to_string();
  }
  // Every non-directory entry below the working copy (outside .vek), with its content.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(wc()); it != stdfs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".vek") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory() && !it->is_symlink()) continue;
      std::string rel = it->path().lexically_relative(wc()).string();
      out[rel] = it->is_symlink() ? "-> " + stdfs::read_symlink(it->path()).string() : testing::read(it->path());
    }
    return out;
  }
  bool executable(const std::string& rel) const {
    struct stat st;
    return ::lstat(wc(rel).c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
  }
};

using Files = std::map<std::string, std::string>;

TEST_F(CheckoutTest, OlderStateAndBack) {
  Hash a = history.begin({}).file("a.txt", "one\n").dir("d").file("d/b.txt", "b\n").file("tool", "#!/bin/sh\n", true)
               .link("ln", "a.txt").commit();
  Hash b = history.begin({a}).rewrite("a.txt", "two\nlines\n").remove("d/b.txt").file("c.txt", "c\n").commit();

  auto first = checkout({b});
  EXPECT_EQ(files(), (Files{{"a.txt", "two\nlines\n"}, {"c.txt", "c\n"}, {"ln", "-> a.txt"}, {"tool", "#!/bin/sh\n"}}));
  EXPECT_EQ(first.written, 4u);
  EXPECT_FALSE(first.conflicted);
  EXPECT_TRUE(executable("tool"));
  EXPECT_FALSE(executable("a.txt"));

  auto older = checkout({a});
  EXPECT_EQ(files(), (Files{{"a.txt", "one\n"}, {"d/b.txt", "b\n"}, {"ln", "-> a.txt"}, {"tool", "#!/bin/sh\n"}}));
  EXPECT_EQ(older.written, 2u);   // a.txt and d/b.txt; the rest is unchanged
  EXPECT_EQ(older.removed, 1u);   // c.txt
  EXPECT_EQ(older.left_behind, 1u);

  auto back = checkout({b});
  EXPECT_EQ(files(), (Files{{"a.txt", "two\nlines\n"}, {"c.txt", "c\n"}, {"ln", "-> a.txt"}, {"tool", "#!/bin/sh\n"}}));
  EXPECT_EQ(back.written, 2u);
  EXPECT_EQ(back.removed, 1u);
  EXPECT_EQ(back.left_behind, 0u);

  // The same state again writes nothing, yet records an operation with a new change.
  auto before = repo.current_op();
  auto again = checkout({b});
  EXPECT_EQ(again.written, 0u);
  EXPECT_EQ(again.removed, 0u);
  auto after = repo.current_op();
  ASSERT_TRUE(before && after);
  EXPECT_NE(before->first, after->first);
  EXPECT_EQ(after->second.command, "vek checkout test");
  auto wc_change = repo.working_copy_change();
  ASSERT_TRUE(wc_change.has_value());
  EXPECT_EQ(wc_change->second.deps, std::vector<Hash>{b});
  EXPECT_TRUE(wc_change->second.tree_ops.empty());
}

TEST_F(CheckoutTest, EmptiedDirectoriesGoButNeverTheRoot) {
  Hash a = history.begin({}).dir("x").dir("x/y").file("x/y/z.txt", "z\n").file("top", "t\n").commit();
  checkout({a});
  auto none = checkout({});
  EXPECT_EQ(none.removed, 2u);
  EXPECT_TRUE(files().empty());
  EXPECT_FALSE(stdfs::exists(wc("x")));
  EXPECT_TRUE(stdfs::is_directory(wc()));
}

TEST_F(CheckoutTest, FileBecomesDirectoryAndBack) {
  Hash a = history.begin({}).file("x", "a file\n").file("keep", "k\n").commit();
  Hash c = history.begin({a}).remove("x").dir("x").file("x/inner", "in\n").commit();
  checkout({a});
  EXPECT_EQ(files(), (Files{{"keep", "k\n"}, {"x", "a file\n"}}));
  checkout({c});
  EXPECT_EQ(files(), (Files{{"keep", "k\n"}, {"x/inner", "in\n"}}));
  checkout({a});
  EXPECT_EQ(files(), (Files{{"keep", "k\n"}, {"x", "a file\n"}}));
  checkout({c});
  EXPECT_EQ(files(), (Files{{"keep", "k\n"}, {"x/inner", "in\n"}}));
}

TEST_F(CheckoutTest, DirectoryWithUntrackedFilesWhereAFileGoes) {
  Hash a = history.begin({}).file(".vekignore", "*.o\n").file("x", "a file\n").commit();
  Hash c = history.begin({a}).remove("x").dir("x").file("x/inner", "in\n").commit();
  checkout({c});
  testing::write(wc("x/build.o"), "ignored output");

  EXPECT_EQ(refusal({a}),
            "x: the directory holds untracked files (x/build.o) where the checkout writes a file; move them away or "
            "use --discard");
  EXPECT_EQ(testing::read(wc("x/build.o")), "ignored output");
  EXPECT_EQ(testing::read(wc("x/inner")), "in\n");

  // A nested repository is never removed, not even when discarding.
  testing::write(wc("x/sub/.git/HEAD"), "ref: refs/heads/main\n");
  for (bool discard : {false, true}) {
    EXPECT_EQ(refusal({a}, discard),
              "x: a nested repository stands where the checkout writes a file; move it away first");
    EXPECT_TRUE(stdfs::exists(wc("x/sub/.git/HEAD")));
  }
  stdfs::remove_all(wc("x/sub"));
  checkout({a}, /*discard=*/true);
  EXPECT_EQ(testing::read(wc("x")), "a file\n");
}

TEST_F(CheckoutTest, UncommittedWorkIsRefusedUnlessDiscarded) {
  Hash a = history.begin({}).file("a", "1\n").commit();
  Hash b = history.begin({a}).rewrite("a", "2\n").commit();
  checkout({a});
  testing::write(wc("a"), "edited\n");
  testing::write(wc("new"), "n\n");
  EXPECT_EQ(refusal({b}),
            "the working copy has changes (modified a, added new); commit them, take them along with --carry, or drop "
            "them with --discard");
  EXPECT_EQ(testing::read(wc("a")), "edited\n");
  checkout({b}, /*discard=*/true);
  EXPECT_EQ(files(), (Files{{"a", "2\n"}}));
}

TEST_F(CheckoutTest, NestedRepositoryOfARemovedDirectoryStays) {
  Hash a = history.begin({}).dir("sub").file("sub/f", "f\n").commit();
  checkout({a});
  testing::write(wc("sub/.vek/format"), "vek repository format 2\n");
  auto none = checkout({});
  EXPECT_EQ(none.removed, 1u);  // sub/f
  EXPECT_TRUE(stdfs::exists(wc("sub/.vek/format")));
}

TEST_F(CheckoutTest, ConflictingVersionsGoBesideWithoutOverwritingTheUsers) {
  Hash a = history.begin({}).file(".vekignore", "*.vek-conflict-*\n").opaque("bin", "v1").commit();
  NodeId n = history.at("bin").node;
  Hash v2 = history.begin({a}).opaque("bin", "v2", n).commit();
  Hash v3 = history.begin({a}).opaque("bin", "v3", n).commit();
  checkout({a});
  testing::write(wc("bin.vek-conflict-2"), "mine");
  auto r = checkout({v2, v3});
  EXPECT_TRUE(r.conflicted);
  auto f = files();
  EXPECT_EQ(f.at("bin.vek-conflict-2"), "mine");
  // The first version stays at the path; the two others take the next free numbers.
  std::set<std::string> versions{f.at("bin"), f.at("bin.vek-conflict-3"), f.at("bin.vek-conflict-4")};
  EXPECT_EQ(versions, (std::set<std::string>{"v1", "v2", "v3"}));
  EXPECT_EQ(f.size(), 5u) << "bin, .vekignore and three conflict names";
  // Checking out the same state again reuses the files it wrote.
  auto again = checkout({v2, v3});
  EXPECT_EQ(files(), f);
}

TEST_F(CheckoutTest, CrlfAttributeAppliesInTheSameCheckout) {
  Hash a = history.begin({}).file(".vekattributes", "*.txt eol=crlf\n").file("a.txt", "x\ny\r\nz\n")
               .file("b.md", "x\n").commit();
  checkout({a});
  EXPECT_EQ(testing::read(wc("a.txt")), "x\r\ny\r\nz\r\n");
  EXPECT_EQ(testing::read(wc("b.md")), "x\n");
}

TEST(CheckoutText, RefusalNamesEightChangesAtMost) {
  std::vector<std::string> eight, nine;
  for (int i = 1; i <= 9; ++i) {
    if (i <= 8) eight.push_back("modified f" + std::to_string(i));
    nine.push_back("modified f" + std::to_string(i));
  }
  std::string listed = "modified f1, modified f2, modified f3, modified f4, modified f5, modified f6, modified f7, "
                       "modified f8";
  EXPECT_EQ(checkout::changes_refusal(eight), "the working copy has changes (" + listed +
                                                  "); commit them, take them along with --carry, or drop them with "
                                                  "--discard");
  EXPECT_EQ(checkout::changes_refusal(nine), "the working copy has changes (" + listed +
                                                 ", \u2026); commit them, take them along with --carry, or drop them "
                                                 "with --discard");
}

TEST(CheckoutText, CrlfAndConflictNames) {
  EXPECT_EQ(checkout::to_crlf("a\nb\r\n\nc"), "a\r\nb\r\n\r\nc");
  EXPECT_EQ(checkout::to_crlf("\n"), "\r\n");
  EXPECT_EQ(checkout::to_crlf(""), "");
  EXPECT_EQ(checkout::conflict_name("d/bin", 2), "d/bin.vek-conflict-2");
}

}  // namespace
}  // namespace vek
