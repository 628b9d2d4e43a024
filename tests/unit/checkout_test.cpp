// Checkout of a state into the working copy, with states made of hand-built changes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "core/ops/checkout/check_out.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/state_cache.hpp"
#include "core/store/object_view.hpp"
#include "core/ops/snapshot/snapshot.hpp"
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
    OpId mode_op{};  // the op that set its mode last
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

  History& move(const std::string& from, const std::string& to) {
    const Tracked& t = files_.at(from);
    auto slash = to.rfind('/');
    pending_placement_[to] = static_cast<std::uint32_t>(current_.tree_ops.size());
    current_.tree_ops.push_back(
        TreeOp::move(t.node, t.placement, parent_of(to), slash == std::string::npos ? to : to.substr(slash + 1)));
    moved_.emplace_back(from, to);
    return *this;
  }

  History& set_exec(const std::string& path, bool exec) {
    Tracked& t = files_.at(path);
    mode_changed_[path] = static_cast<std::uint32_t>(current_.tree_ops.size());
    current_.tree_ops.push_back(TreeOp::set_mode(t.node, t.mode_op, Mode{exec, false}));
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
      t.mode_op = t.placement;
      t.lines_from = *h;
      files_[path] = t;
    }
    for (const auto& [from, to] : moved_) {
      Tracked t = files_.at(from);
      files_.erase(from);
      t.placement = OpId{*h, pending_placement_.at(to)};
      files_[to] = t;
    }
    for (const auto& [path, index] : mode_changed_) files_.at(path).mode_op = OpId{*h, index};
    for (auto& [path, count] : rewritten_) {
      files_.at(path).lines_from = *h;
      files_.at(path).line_count = count;
    }
    for (const auto& p : removed_) files_.erase(p);
    pending_.clear();
    pending_placement_.clear();
    rewritten_.clear();
    removed_.clear();
    moved_.clear();
    mode_changed_.clear();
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
  std::map<std::string, std::uint32_t> rewritten_, pending_placement_, mode_changed_;
  std::vector<std::string> removed_;
  std::vector<std::pair<std::string, std::string>> moved_;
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
    auto r = checkout::check_out(repo, heads, discard, "vek checkout test");
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? *r : CheckoutOutcome{};
  }
  std::string refusal(std::vector<Hash> heads, bool discard = false) {
    auto r = checkout::check_out(repo, heads, discard, "vek checkout test");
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

// Going back a long way, the changes left behind are counted from the cached state file's
// records where it holds them: the count is the one the stored changes give, through a merge
// of two lines of history, whether that file is there, damaged or gone, and whether the
// command keeps the file it checked (then its records serve from the first change).
TEST_F(CheckoutTest, ChangesLeftBehindCountedAlikeWithOrWithoutTheCachedState) {
  enum class Cache { Kept, Damaged, Removed };
  for (const Cache cache : {Cache::Kept, Cache::Damaged, Cache::Removed})
  for (const bool keep_checked : {false, true}) {
    SCOPED_TRACE(static_cast<int>(cache));
    SCOPED_TRACE(keep_checked);
    TempDir dir;
    auto opened = repo::init(dir / "wc");
    ASSERT_TRUE(opened.has_value());
    Repo& r = *opened;
    History h(r);
    const Hash root = h.begin({}).file("a.txt", "0\n").file("b.txt", "0\n").commit();
    Hash left = root, right = root;
    for (int i = 1; i <= 15; ++i) {
      left = h.begin({left}).rewrite("a.txt", "a" + std::to_string(i) + "\n").commit();
      right = h.begin({right}).rewrite("b.txt", "b" + std::to_string(i) + "\n").commit();
    }
    // The join lies deeper than the first few changes met, which are read from the store.
    Hash top = h.begin({left, right}).file("c.txt", "c\n").commit();
    for (int i = 1; i <= 20; ++i) top = h.begin({top}).rewrite("c.txt", "c" + std::to_string(i) + "\n").commit();
    auto to = [&](const Hash& head) {
      auto out = checkout::check_out(r, {head}, false, "vek checkout test");
      EXPECT_TRUE(out.has_value()) << out.error().to_string();
      return out ? *out : CheckoutOutcome{};
    };
    to(top);
    const stdfs::path file = r.state_index_path();
    ASSERT_TRUE(stdfs::exists(file));
    if (cache == Cache::Damaged) {
      std::string bytes = testing::read(file);
      bytes[bytes.size() - 5] = static_cast<char>(bytes[bytes.size() - 5] ^ 0x40);
      testing::write(file, bytes);
    } else if (cache == Cache::Removed) {
      stdfs::remove(file);
      stdfs::remove(repo::previous_state_path(r));
    }
    std::optional<repo::KeepCacheFile> keeper;
    if (keep_checked) keeper.emplace(r);
    const CheckoutOutcome back = to(root);
    EXPECT_EQ(back.left_behind, 51u);  // 15 on each line, the change joining them and 20 above
    EXPECT_EQ(testing::read(dir / "wc" / "a.txt"), "0\n");
    EXPECT_EQ(testing::read(dir / "wc" / "b.txt"), "0\n");
    EXPECT_FALSE(stdfs::exists(dir / "wc" / "c.txt"));
    EXPECT_EQ(to(top).left_behind, 0u);
    EXPECT_EQ(testing::read(dir / "wc" / "a.txt"), "a15\n");
  }
}

// The heads among some changes (a merge's union, a bookmark's new heads) come from the
// cached state file's records where it holds the changes, from the store above it: the same
// heads as a state loaded for them, whether the file is there, damaged or gone.
TEST_F(CheckoutTest, HeadsAmongChangesAlikeWithOrWithoutTheCachedState) {
  const Hash root = history.begin({}).file("a.txt", "0\n").file("b.txt", "0\n").commit();
  const Hash a1 = history.begin({root}).rewrite("a.txt", "1\n").commit();
  const Hash a2 = history.begin({a1}).rewrite("a.txt", "2\n").commit();
  const Hash b1 = history.begin({root}).rewrite("b.txt", "1\n").commit();
  const Hash m = history.begin({a2, b1}).file("m.txt", "m\n").commit();
  checkout({m});  // the cached state file holds root to m
  const Hash side = history.begin({a1}).file("s.txt", "s\n").commit();  // above it
  const struct {
    std::vector<Hash> changes, heads;
  } cases[] = {
      {{a2, a1, root}, {a2}}, {{a2, b1}, {a2, b1}}, {{m, a1, b1, side}, {m, side}},
      {{side, a2}, {a2, side}}, {{root}, {root}}, {{m, m}, {m}}, {{}, {}},
  };
  for (const char* how : {"kept", "damaged", "removed"}) {
    const stdfs::path file = repo.state_index_path();
    if (std::string_view(how) == "damaged") {
      std::string bytes = testing::read(file);
      bytes[bytes.size() - 3] = static_cast<char>(bytes[bytes.size() - 3] ^ 0x20);
      testing::write(file, bytes);
    } else if (std::string_view(how) == "removed") {
      stdfs::remove(file);
    }
    for (const auto& c : cases) {
      auto got = repo.reduce_to_heads(c.changes);
      ASSERT_TRUE(got.has_value()) << how << ": " << got.error().to_string();
      EXPECT_EQ(*got, hash::sorted_unique(c.heads)) << how;
    }
    Hash unknown{};
    unknown.bytes[0] = 0x5a;
    EXPECT_FALSE(repo.reduce_to_heads({m, unknown}).has_value()) << how;
  }
}

// A first change of more than a MiB of lines, needed by every chunk of the checkout, is read
// once for all of them: every file is written as its lines say.
TEST_F(CheckoutTest, LargeFirstChangeServesEveryChunk) {
  constexpr int kFiles = 1200;
  const std::string body = std::string(999, 'x') + "\n";
  history.begin({}).dir("f");
  for (int i = 0; i < kFiles; ++i) history.file("f/" + std::to_string(i) + ".txt", std::to_string(i) + body);
  const Hash first = history.commit();
  auto view = store::view_object(repo.store, first);
  ASSERT_TRUE(view.has_value());
  ASSERT_GE((*view)->body().size(), std::size_t{1} << 20);
  // Files of unknown size count kUnknownTextSize each: more of them than one chunk takes.
  ASSERT_GT(kFiles * checkout::kUnknownTextSize, checkout::kRenderChunkBytes);

  const CheckoutOutcome out = checkout({first});
  EXPECT_EQ(out.written, static_cast<std::uint64_t>(kFiles));
  const Files got = files();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(got.at("f/" + std::to_string(i) + ".txt"), std::to_string(i) + body) << i;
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

// ---- edits the file's time cannot show
//
// An edit in the same clock tick as the last record of a file keeps its size and time. The
// checkout reads such racy files only where it writes over or removes them; a file it keeps
// stays racy in its manifest, so the next look reads it. Either way the edit is never written
// over, removed or hidden.

// The time of the file, in nanoseconds.
u128 mtime_of(const stdfs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return static_cast<u128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<u128>(st.st_mtim.tv_nsec);
}

void set_mtime(const stdfs::path& p, u128 ns) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000u);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000u);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// New bytes of the same size, the file's time put back as it was.
void edit_keeping_time(const stdfs::path& p, const std::string& content) {
  const u128 before = mtime_of(p);
  ASSERT_EQ(testing::read(p).size(), content.size());
  testing::write(p, content);
  set_mtime(p, before);
}

// The manifest with one entry's time and its written time replaced, the file's time with it.
void move_entry_time(Repo& repo, const stdfs::path& file, const std::string& rel, u128 entry_time, u128 written) {
  const auto path = repo.manifest_path();
  const std::string text = testing::read(path);
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("# written=")) line = "# written=" + manifest::format_u128(written);
    if (line.ends_with("\t" + rel)) {
      const std::size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
      line = line.substr(0, t1 + 1) + manifest::format_u128(entry_time) + line.substr(t2);
    }
    out += line + "\n";
  }
  testing::write(path.string() + ".new", out);
  stdfs::rename(path.string() + ".new", path);
  set_mtime(file, entry_time);
}

TEST_F(CheckoutTest, EditsHiddenFromTheClockAreNeverLost) {
  struct Case {
    const char* name;
    const char* path;
    const char* content;  // the same size as the file's
    // The entry as the checkout finds it: as written (racy), recorded ahead of the clock, or
    // three seconds ago by a manifest written one second later (racy, though the clock has
    // left its window: a manifest written now would vouch for it by its time).
    enum { AsWritten, Ahead, Aged } window;
    const char* refused;  // the change named in the refusal; none: the checkout goes ahead
  };
  const Case cases[] = {
      {"written over", "w.txt", "9\n", Case::AsWritten, "modified w.txt"},
      {"removed", "r.txt", "s\n", Case::AsWritten, "modified r.txt"},
      {"written over, ahead", "w.txt", "9\n", Case::Ahead, "modified w.txt"},
      {"kept", "k.txt", "j\n", Case::Ahead, nullptr},
      {"kept, out of the window", "k.txt", "j\n", Case::Aged, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::EnvVar user{"VEK_HOME", (dir / "user").c_str()};
    auto opened = repo::init(dir / ("wc" + std::to_string(n++)));
    ASSERT_TRUE(opened.has_value());
    Repo& r = *opened;
    History h(r);
    Hash a = h.begin({}).file("w.txt", "1\n").file("k.txt", "k\n").file("r.txt", "r\n").commit();
    Hash b = h.begin({a}).rewrite("w.txt", "2\n").remove("r.txt").commit();
    ASSERT_TRUE(checkout::check_out(r, {a}, false, "vek checkout test").has_value());
    const stdfs::path file = r.root / c.path;
    const u128 now = manifest::now_ns();
    if (c.window == Case::Ahead) move_entry_time(r, file, c.path, now + 10'000'000'000u, now);
    if (c.window == Case::Aged) move_entry_time(r, file, c.path, now - 3'000'000'000u, now - 2'000'000'000u);
    edit_keeping_time(file, c.content);

    auto out = checkout::check_out(r, {b}, false, "vek checkout test");
    EXPECT_EQ(testing::read(file), c.content);
    if (c.refused) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().to_string(), checkout::changes_refusal(std::vector<std::string>{c.refused}));
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(testing::read(r.root / "w.txt"), "2\n");
    // The edit is still seen: by the quick status, and by the snapshot as a change on b.
    auto clean = snapshot::manifest_status(r);
    ASSERT_TRUE(clean.has_value());
    EXPECT_FALSE(*clean);
    auto snap = snapshot::snapshot(r, "vek status", true);
    ASSERT_TRUE(snap.has_value()) << snap.error().to_string();
    ASSERT_EQ(snap->path_changes.size(), 1u);
    EXPECT_EQ(snap->path_changes[0].path, c.path);
  }
}

// ---- files kept by their manifest entries against every file rendered and compared
//
// A checkout keeps a file the manifest vouches for without reading it and carries its entry
// over into the new manifest. Without graph keys and content hashes in the manifest, the
// same checkout renders every file instead; both must leave the same files, manifest entries
// (times aside for rewritten files) and operation.

// A manifest entry as plain values.
struct EntryCopy {
  std::uint64_t size = 0;
  u128 mtime_ns = 0;
  std::string digest;
  std::optional<Hash> content_hash;
  std::optional<std::string> graph_key;
  bool executable = false;
};
using EntryCopies = std::map<std::string, EntryCopy>;

EntryCopies manifest_copy(Repo& r) {
  EntryCopies out;
  auto m = r.read_manifest();
  EXPECT_TRUE(m && *m);
  if (!m || !*m) return out;
  for (const auto& [path, e] : (*m)->entries())
    out[std::string(path)] = EntryCopy{e.size, e.mtime_ns, std::string(e.digest), e.content_hash,
                                       e.graph_key ? std::optional<std::string>(*e.graph_key) : std::nullopt,
                                       e.executable};
  return out;
}

// What one checkout left behind.
struct CheckoutResult {
  std::string error;  // empty on success
  std::uint64_t written = 0, removed = 0, left_behind = 0;
  bool conflicted = false;
  std::vector<std::string> notices;
  std::map<std::string, std::string> files;
  std::set<std::string> executables;
  EntryCopies before, after;  // the manifest before and after
  std::string command;
  std::vector<Hash> deps;  // of the new working-copy change
  bool clean_after = false;  // the quick status trusts the new manifest
};

struct KeptCase {
  const char* name;
  // Builds the history; answers the heads checked out first and those checked out then.
  std::function<std::pair<std::vector<Hash>, std::vector<Hash>>(History&)> build;
  // Puts untracked files in the way before the second checkout.
  std::function<void(const stdfs::path& wc)> prepare = [](const stdfs::path&) {};
};

class KeptAgainstRendered : public ::testing::Test {
 protected:
  TempDir tmp;
  testing::EnvVar home{"VEK_HOME", (tmp / "user").c_str()};
  stdfs::path root;
  std::optional<Repo> repo_slot;

  void fresh_repo(const std::string& name) {
    root = tmp / name;
    auto r = repo::init(root);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    repo_slot.emplace(std::move(*r));
  }
  Repo& repo() { return *repo_slot; }
  stdfs::path wc(const std::string& rel) const { return root / rel; }

  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".vek") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_directory() && !it->is_symlink()) continue;
      std::string rel = it->path().lexically_relative(root).string();
      out[rel] = it->is_symlink() ? "-> " + stdfs::read_symlink(it->path()).string() : testing::read(it->path());
    }
    return out;
  }
  bool executable(const std::string& rel) const {
    struct stat st;
    return ::lstat(wc(rel).c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
  }

  // Replaces the manifest with one whose entries carry no graph key and no content hash.
  void strip_manifest() {
    const auto path = repo().manifest_path();
    std::string text = testing::read(path);
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      at = end + 1;
      std::vector<std::string> fields;
      for (std::size_t f = 0;;) {
        std::size_t tab = line.find('\t', f);
        fields.push_back(line.substr(f, tab == std::string::npos ? std::string::npos : tab - f));
        if (tab == std::string::npos) break;
        f = tab + 1;
      }
      if (fields.size() == 7) fields[3] = fields[4] = "-";
      for (std::size_t f = 0; f < fields.size(); ++f) out += (f ? "\t" : "") + fields[f];
      out += '\n';
    }
    testing::write(path.string() + ".new", out);
    stdfs::rename(path.string() + ".new", path);
  }

  CheckoutResult run(const KeptCase& c, const std::vector<Hash>& target) {
    CheckoutResult r;
    c.prepare(root);
    auto clean = snapshot::manifest_status(repo());
    EXPECT_TRUE(clean && *clean) << c.name << ": the working copy should be clean";
    r.before = manifest_copy(repo());
    auto out = checkout::check_out(repo(), target, false, "vek checkout test");
    if (!out) {
      r.error = out.error().to_string();
      return r;
    }
    r.written = out->written;
    r.removed = out->removed;
    r.left_behind = out->left_behind;
    r.conflicted = out->conflicted;
    r.notices = out->notices;
    r.files = files();
    for (const auto& [path, content] : r.files)
      if (executable(path)) r.executables.insert(path);
    r.after = manifest_copy(repo());
    auto clean_after = snapshot::manifest_status(repo());
    EXPECT_TRUE(clean_after.has_value());
    r.clean_after = clean_after && *clean_after;
    auto op = repo().current_op();
    auto change = repo().working_copy_change();
    EXPECT_TRUE(op && change);
    if (op) r.command = op->second.command;
    if (change) r.deps = change->second.deps;
    return r;
  }
};

TEST_F(KeptAgainstRendered, SameFilesEntriesAndOperation) {
  const std::vector<KeptCase> cases = {
      {"edits",
       [](History& h) {
         Hash a = h.begin({}).file("a.txt", "1\n").file("same.txt", "s\n").dir("d").file("d/b.txt", "b\n").commit();
         Hash b = h.begin({a}).rewrite("a.txt", "2\n").rewrite("d/b.txt", "b2\n").commit();
         return std::pair{std::vector<Hash>{b}, std::vector<Hash>{a}};
       }},
      {"adds and deletes",
       [](History& h) {
         Hash a = h.begin({}).file("keep", "k\n").dir("gone").file("gone/x", "x\n").commit();
         Hash b = h.begin({a}).remove("gone/x").file("new.txt", "n\n").commit();
         return std::pair{std::vector<Hash>{a}, std::vector<Hash>{b}};
       }},
      {"renames",
       [](History& h) {
         Hash a = h.begin({}).file("old.txt", "o\n").dir("d").file("d/in.txt", "i\n").file("z", "z\n").commit();
         Hash b = h.begin({a}).move("old.txt", "d/new.txt").move("d/in.txt", "out.txt").commit();
         return std::pair{std::vector<Hash>{a}, std::vector<Hash>{b}};
       }},
      {"file to directory and back",
       [](History& h) {
         Hash a = h.begin({}).file("x", "a file\n").file("keep", "k\n").commit();
         Hash b = h.begin({a}).remove("x").dir("x").file("x/inner", "in\n").commit();
         return std::pair{std::vector<Hash>{b}, std::vector<Hash>{a}};
       }},
      {"directory to file",
       [](History& h) {
         Hash a = h.begin({}).file("x", "a file\n").file("keep", "k\n").commit();
         Hash b = h.begin({a}).remove("x").dir("x").file("x/inner", "in\n").commit();
         return std::pair{std::vector<Hash>{a}, std::vector<Hash>{b}};
       }},
      {"executable bit",
       [](History& h) {
         Hash a = h.begin({}).file("run", "#!/bin/sh\n").file("tool", "t\n", true).file("plain", "p\n").commit();
         Hash b = h.begin({a}).set_exec("run", true).set_exec("tool", false).commit();
         return std::pair{std::vector<Hash>{a}, std::vector<Hash>{b}};
       }},
      {"links and opaque files",
       [](History& h) {
         Hash a = h.begin({}).file("t", "t\n").link("ln", "t").link("ln2", "t").opaque("bin", "v1").opaque("same", "s")
                      .commit();
         NodeId bin = h.at("bin").node;
         Hash b = h.begin({a}).file("t2", "u\n").link("ln3", "t2").commit();
         Hash c = h.begin({b}).opaque("bin", "v2", bin).commit();
         return std::pair{std::vector<Hash>{a}, std::vector<Hash>{c}};
       }},
      {"conflicted target",
       [](History& h) {
         Hash a = h.begin({}).file("c.txt", "base\n").file("o.txt", "o\n").opaque("bin", "v1").commit();
         NodeId bin = h.at("bin").node;
         Hash b1 = h.begin({a}).rewrite("c.txt", "left\n").opaque("bin", "v2", bin).commit();
         Hash b2 = h.begin({a}).rewrite("c.txt", "right\n").opaque("bin", "v3", bin).commit();
         return std::pair{std::vector<Hash>{a}, std::vector<Hash>{b1, b2}};
       }},
      {"back from a conflicted state",
       [](History& h) {
         Hash a = h.begin({}).file("c.txt", "base\n").file("o.txt", "o\n").commit();
         Hash b1 = h.begin({a}).rewrite("c.txt", "left\n").commit();
         Hash b2 = h.begin({a}).rewrite("c.txt", "right\n").commit();
         return std::pair{std::vector<Hash>{b1, b2}, std::vector<Hash>{a}};
       }},
      {"untracked file where the target adds one",
       [](History& h) {
         Hash a = h.begin({}).file(".vekignore", "new.txt\nsame.txt\n").file("keep", "k\n").commit();
         Hash b = h.begin({a}).file("new.txt", "tracked\n").file("same.txt", "same\n").commit();
         return std::pair{std::vector<Hash>{a}, std::vector<Hash>{b}};
       },
       [](const stdfs::path& wc) {
         testing::write(wc / "new.txt", "untracked\n");
         testing::write(wc / "same.txt", "same\n");
       }},
      {"untracked file in a directory where the target has a file",
       [](History& h) {
         Hash a = h.begin({}).file(".vekignore", "mine\n").file("x", "a file\n").commit();
         Hash b = h.begin({a}).remove("x").dir("x").file("x/inner", "in\n").commit();
         return std::pair{std::vector<Hash>{b}, std::vector<Hash>{a}};
       },
       [](const stdfs::path& wc) { testing::write(wc / "x" / "mine", "untracked\n"); }},
  };
  int n = 0;
  for (const KeptCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_repo("wc" + std::to_string(n++));
    History h(repo());
    auto [source, target] = c.build(h);
    // Kept: the manifest the first checkout wrote vouches for the unchanged files.
    ASSERT_TRUE(checkout::check_out(repo(), source, false, "vek checkout test").has_value());
    CheckoutResult kept = run(c, target);
    // Rendered: back at the source with the same untracked files, from a manifest that
    // vouches for nothing by graph key or content hash.
    for (const auto& p : {"new.txt", "same.txt", "x/mine"})
      if (std::error_code ec; !kept.after.contains(p)) stdfs::remove(wc(p), ec);
    ASSERT_TRUE(checkout::check_out(repo(), source, true, "vek checkout test").has_value());
    strip_manifest();
    CheckoutResult rendered = run(c, target);

    EXPECT_EQ(kept.error, rendered.error);
    EXPECT_EQ(kept.written, rendered.written);
    EXPECT_EQ(kept.removed, rendered.removed);
    EXPECT_EQ(kept.left_behind, rendered.left_behind);
    EXPECT_EQ(kept.conflicted, rendered.conflicted);
    EXPECT_EQ(kept.notices, rendered.notices);
    EXPECT_EQ(kept.files, rendered.files);
    EXPECT_EQ(kept.executables, rendered.executables);
    EXPECT_EQ(kept.command, rendered.command);
    EXPECT_EQ(kept.deps, rendered.deps);
    EXPECT_EQ(kept.clean_after, rendered.clean_after);
    if (!kept.error.empty()) continue;
    ASSERT_EQ(kept.after.size(), rendered.after.size());
    for (const auto& [path, k] : kept.after) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(rendered.after.contains(path));
      const EntryCopy& r = rendered.after.at(path);
      EXPECT_EQ(k.size, r.size);
      EXPECT_EQ(k.digest, r.digest);
      EXPECT_EQ(k.content_hash, r.content_hash);
      EXPECT_EQ(k.graph_key, r.graph_key);
      EXPECT_EQ(k.executable, r.executable);
      // A file left as it was keeps its recorded time in both.
      auto unchanged = [&](const EntryCopies& before, const EntryCopy& now) {
        auto it = before.find(path);
        return it != before.end() && it->second.digest == now.digest && it->second.executable == now.executable &&
               it->second.mtime_ns == now.mtime_ns;
      };
      auto kept_before = kept.before.find(path);
      if (kept_before != kept.before.end() && kept_before->second.digest == k.digest &&
          kept_before->second.executable == k.executable) {
        EXPECT_TRUE(unchanged(kept.before, k));
        EXPECT_TRUE(unchanged(rendered.before, r));
      }
    }
  }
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

// Texts go to the render in chunks bounded by count and by expected bytes; a file larger than
// the budget gets a chunk to itself, and every job lands in exactly one chunk, in order.
TEST(CheckoutChunks, BoundedByCountAndBytes) {
  using Chunks = std::vector<std::pair<std::size_t, std::size_t>>;
  const std::uint64_t budget = checkout::kRenderChunkBytes, small = 1000;
  struct Case {
    const char* what;
    std::vector<std::uint64_t> sizes;
    std::size_t from;
    Chunks want;
  };
  std::vector<std::uint64_t> many(checkout::kRenderChunk * 2 + 5, small);
  std::vector<Case> cases = {
      {"none", {}, 0, {}},
      {"all before `from`", {small, small}, 2, {}},
      {"small files, one chunk", {small, small, small}, 0, {{0, 3}}},
      {"starts at `from`", {budget, small, small}, 1, {{1, 3}}},
      {"count bound", many, 0,
       {{0, checkout::kRenderChunk}, {checkout::kRenderChunk, 2 * checkout::kRenderChunk},
        {2 * checkout::kRenderChunk, many.size()}}},
      {"exactly the budget", {budget / 2, budget / 2, 1}, 0, {{0, 2}, {2, 3}}},
      {"one over the budget", {budget / 2, budget / 2 + 1}, 0, {{0, 1}, {1, 2}}},
      {"a huge file alone", {small, budget * 3, small}, 0, {{0, 1}, {1, 2}, {2, 3}}},
      {"huge first", {budget * 3, small, small}, 0, {{0, 1}, {1, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Chunks got = checkout::render_chunks(c.sizes, c.from);
    EXPECT_EQ(got, c.want);
    std::size_t next = c.from;
    for (const auto& [begin, end] : got) {
      EXPECT_EQ(begin, next);
      EXPECT_LT(begin, end);
      EXPECT_LE(end - begin, checkout::kRenderChunk);
      std::uint64_t bytes = 0;
      for (std::size_t i = begin + 1; i < end; ++i) bytes += c.sizes[i];
      EXPECT_LE(bytes, budget);
      next = end;
    }
  }
}

}  // namespace
}  // namespace vek
