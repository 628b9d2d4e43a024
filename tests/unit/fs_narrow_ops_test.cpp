// The file-system layer's narrow operations (a regular file opened without following a link,
// a hard link, a mapping that tells what it opened), and the callers that go through them:
// each fails under an injected fault, and the caller then falls back or refuses, losing nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/ops/checkout/set_aside.hpp"
#include "core/ops/commit/commit.hpp"
#include "core/ops/workspace/workspaces.hpp"
#include "core/repo/load.hpp"
#include "core/repo/state_cache.hpp"
#include "core/flat/index_head.hpp"
#include "core/hash/pieces.hpp"
#include "tests/unit/repo_states_fixture.hpp"
#include "tests/unit/support/faulty_fs.hpp"

namespace vek::testing {
namespace {

namespace stdfs = std::filesystem;
using Op = fs::FaultyFs::Op;

std::uint64_t inode_of(const stdfs::path& p) {
  struct ::stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class FsNarrowOps : public StatesRepoFixture {};

TEST_F(FsNarrowOps, OpenReadRegularRefusesWhatIsNotARegularFile) {
  write(dir / "file", "bytes\n");
  stdfs::create_symlink(dir / "file", dir / "link");
  stdfs::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // must not wait for a writer
  struct Case {
    const char* name;
    int err;  // 0: opens
  };
  for (const Case& c : {Case{"file", 0}, Case{"link", ELOOP}, Case{"sub", ENODEV}, Case{"fifo", ENODEV},
                        Case{"missing", ENOENT}}) {
    SCOPED_TRACE(c.name);
    auto f = fs::posix().open_read_regular(dir / c.name);
    if (c.err != 0) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().code, c.err);
      continue;
    }
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
    EXPECT_EQ((*f)->size(), std::uint64_t{6});
  }
  EXPECT_EQ(read(dir / "file"), "bytes\n");
}

TEST_F(FsNarrowOps, LinkNamesTheSameFileAndNeverReplacesOne) {
  write(dir / "a", "one\n");
  write(dir / "b", "two\n");
  ASSERT_TRUE(fs::posix().link(dir / "a", dir / "c").has_value());
  EXPECT_EQ(inode_of(dir / "c"), inode_of(dir / "a"));
  auto taken = fs::posix().link(dir / "a", dir / "b");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().code, EEXIST);
  EXPECT_EQ(read(dir / "b"), "two\n");
}

TEST_F(FsNarrowOps, MapFileWithinTellsWhatItOpenedAndRefusesALargerFile) {
  write(dir / "f", "0123456789");
  fs::FileInfo info;
  auto mapped = fs::posix().map_file_within(dir / "f", 1, 10, info);
  ASSERT_TRUE(mapped.has_value()) << mapped.error().to_string();
  EXPECT_TRUE(mapped->is_mapped());
  EXPECT_EQ(mapped->view().size(), 10u);
  auto st = fs::posix().stat(dir / "f");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(info.inode, st->inode);
  EXPECT_EQ(info.device, st->device);
  EXPECT_EQ(info.size, 10u);
  EXPECT_EQ(info.mtime, st->mtime);
  EXPECT_EQ(info.ctime, st->ctime);
  auto big = fs::posix().map_file_within(dir / "f", 1, 9, info);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code, EFBIG);
}

// Read then mapped: the pieces handed over are the file's bytes in order, and the mapping
// holds the same bytes; a file below the mapping size is read whole.
TEST_F(FsNarrowOps, ReadThenMapHandsEveryByteInOrderAndMapsTheSame) {
  struct Case {
    std::size_t size;
    bool mapped;
  };
  for (const Case& c : {Case{0, false}, Case{5, false}, Case{64, true}, Case{(3u << 20) + 7, true}}) {
    SCOPED_TRACE(c.size);
    std::string text(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) text[i] = static_cast<char>(i * 7 + i / 4096);
    write(dir / "f", text);
    std::string handed;
    int calls = 0;
    fs::FileInfo info;
    auto got = fs::posix().read_then_map(dir / "f", 64, c.size + 1, info, [&](ByteView piece) {
      EXPECT_EQ(info.size, c.size);  // told before the first piece
      handed.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      ++calls;
    });
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->is_mapped(), c.mapped);
    EXPECT_EQ(handed, text);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->view().data()), got->view().size()), text);
    if (c.size > (1u << 20)) {
      EXPECT_GT(calls, 1);  // through a bounded buffer
    }
    auto st = fs::posix().stat(dir / "f");
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(info.inode, st->inode);
    EXPECT_EQ(info.mtime, st->mtime);
  }
  fs::FileInfo info;
  auto big = fs::posix().read_then_map(dir / "f", 64, 100, info, [](ByteView) { ADD_FAILURE() << "read"; });
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code, EFBIG);
  auto sub = fs::posix().read_then_map(dir.path(), 64, 100, info, [](ByteView) { ADD_FAILURE() << "read"; });
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().code, EISDIR);
}

// A file changed while it is read (grown, cut short, rewritten in place) is refused: what was
// read is not what the mapping would hold.
TEST_F(FsNarrowOps, ReadThenMapRefusesAFileChangedWhileRead) {
  const std::size_t size = (2u << 20) + 3;
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> change;
  };
  const Case cases[] = {
      {"grown", [](const stdfs::path& f) { std::ofstream(f, std::ios::binary | std::ios::app) << "more"; }},
      {"cut short", [](const stdfs::path& f) { stdfs::resize_file(f, 1000); }},
      {"rewritten in place", [size](const stdfs::path& f) {
         FILE* out = std::fopen(f.c_str(), "r+b");
         ASSERT_NE(out, nullptr);
         std::fseek(out, static_cast<long>(size - 10), SEEK_SET);
         std::fputs("0123456789", out);
         std::fclose(out);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path f = dir / "f";
    write(f, std::string(size, 'x'));
    // Times far in the past: any write now shows in them, however coarse the clock.
    const struct ::timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), old, 0), 0);
    bool changed = false;
    fs::FileInfo info;
    auto got = fs::posix().read_then_map(f, 64, size, info, [&](ByteView) {
      if (!std::exchange(changed, true)) c.change(f);
    });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, ESTALE);

    // Read in pieces at any offsets, then mapped: the same refusal.
    write(f, std::string(size, 'x'));
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), old, 0), 0);
    auto opened = fs::posix().open_to_map(f, size);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ((*opened)->info().size, size);
    std::uint8_t piece[64];
    ASSERT_TRUE((*opened)->read_exact_at(size - sizeof piece, piece).has_value());
    c.change(f);
    auto mapped = (*opened)->map();
    ASSERT_FALSE(mapped.has_value());
    EXPECT_EQ(mapped.error().code, ESTALE);
  }
}

// The cached state file checked as it is read, then mapped, against the whole file checked in
// memory: the same verdict and the same heads and body for every damage.
// A field written over once the rest is appended (the cached state file's check): only bytes
// already written can be, and a refused write leaves the file as it was.
TEST_F(FsNarrowOps, WriteAtWritesOverWhatWasAppendedOnly) {
  struct Case {
    const char* name;
    std::uint64_t at;
    std::string bytes;
    bool ok;
    std::string after;
  };
  const Case cases[] = {
      {"the middle", 6, "WORLD", true, "hello WORLD"},
      {"the start", 0, "J", true, "Jello world"},
      {"nothing, at the end", 11, "", true, "hello world"},
      {"running past the end", 8, "RLD!", false, "hello world"},
      {"beyond the end", 12, "x", false, "hello world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path path = dir / "written";
    auto f = fs::posix().create(path, 0644);
    ASSERT_TRUE(f.has_value()) << f.error().to_string();
    ASSERT_TRUE((*f)->append(as_bytes(std::string_view("hello world"))).has_value());
    auto w = (*f)->write_at(c.at, as_bytes(std::string_view(c.bytes)));
    EXPECT_EQ(w.has_value(), c.ok);
    if (!w) {
      EXPECT_EQ(w.error().code, EINVAL);
    }
    // Appending goes on after the last appended byte, wherever the write over was.
    ASSERT_TRUE((*f)->append(as_bytes(std::string_view("\n"))).has_value());
    ASSERT_TRUE((*f)->close().has_value());
    EXPECT_EQ(read(path), c.after + "\n");
  }
}

TEST_F(FsNarrowOps, CachedStateFileCheckedAsReadAgreesWithTheWholeCheck) {
  Repo made = init_repo();
  write(made.root / "a.txt", "one\n");
  auto first = commit::commit(made, "first", {}, CommitSelection::whole());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(repo::load_state(made, {first->id}, {.cache = repo::CacheUse::Refresh}).has_value());
  const std::string good = read(made.state_index_path());

  // Files of the same form whose bodies span many pieces of the read: one checked where it is
  // mapped, one too large for that, checked as it is read.
  auto form = [](std::size_t size) {
    std::string file(4 + 32 * 2, '\0');
    file[0] = 2;
    for (std::size_t i = 4; i < file.size(); ++i) file[i] = static_cast<char>(i);
    std::string body(size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 999);
    const Hash sum = hash::blake3(as_bytes(body));
    file.append(reinterpret_cast<const char*>(sum.bytes.data()), 32);
    return file + body;
  };
  const std::string large = form((3u << 20) + 11), larger = form((5u << 20) + 17);
  // A body that ends on a piece of the parallel read, with nothing after its last piece.
  const std::string whole_pieces = form(20 * hash::kPieceBytes);

  auto flip = [](std::string s, std::size_t at) {
    s[at] ^= 0x10;
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"as written", good},
      {"large", large},
      {"body byte", flip(good, good.size() / 2 + 40)},
      {"last byte", flip(good, good.size() - 1)},
      {"check byte", flip(good, 4 + 32 + 3)},
      {"large, far in its body", flip(large, large.size() - (1u << 20) - 5)},
      {"larger", larger},
      {"larger, far in its body", flip(larger, larger.size() - (1u << 20) - 5)},
      {"larger, its last byte", flip(larger, larger.size() - 1)},
      {"larger, one byte short", larger.substr(0, larger.size() - 1)},
      {"larger, one byte more", larger + "x"},
      {"larger, check byte", flip(larger, 4 + 64 + 3)},
      {"whole pieces", whole_pieces},
      {"whole pieces, first body byte", flip(whole_pieces, 4 + 64 + 32)},
      {"whole pieces, last byte", flip(whole_pieces, whole_pieces.size() - 1)},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"one byte more", good + "x"},
      {"count beyond the file", flip(good, 3)},
      {"head only", good.substr(0, 4 + 32 + 32)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path path = dir / "cache-file";
    write(path, c.bytes);
    auto whole = flat::decode_index_head(as_bytes(c.bytes));
    const bool holds = whole && hash::blake3(whole->body) == whole->check;
    auto checked = repo::checked_cache_file_at(made, path);
    ASSERT_EQ(checked != nullptr, holds);
    if (!holds) continue;
    EXPECT_EQ(checked->heads, whole->heads);
    EXPECT_TRUE(std::ranges::equal(checked->body, whole->body));
  }
  EXPECT_TRUE(flat::decode_index_head(as_bytes(good)).has_value());
}

// A text set aside under a fault at each step: refused, the working file as it was, and nothing
// (no half-written copy) left where set-aside texts are kept.
TEST_F(FsNarrowOps, SetAsideFailingAtEachStepKeepsTheFileAndLeavesNothing) {
  const stdfs::path kept = dir / "kept";
  struct Case {
    Op op;
    const char* path_part;
    bool copying;
  };
  for (const Case& c : {Case{Op::Read, "work.txt", true}, Case{Op::Create, ".part", true},
                        Case{Op::Write, ".part", true}, Case{Op::Rename, "kept", true},
                        Case{Op::CreateDirs, "kept", true}, Case{Op::CreateDirs, "kept", false}}) {
    SCOPED_TRACE(std::string(c.path_part) + (c.copying ? " copying" : " moving"));
    stdfs::remove_all(kept);
    write(dir / "work.txt", "text\n");
    fs::FaultyFs faulty;
    faulty.inject({c.op, c.path_part});
    checkout::SetAside aside(faulty, kept);
    const bool done = c.copying ? aside.copy_in((dir / "work.txt").native(), "ab", "cd")
                                : aside.move_in((dir / "work.txt").native(), "ab", "cd");
    EXPECT_FALSE(done);
    EXPECT_GT(faulty.failures(), 0);
    EXPECT_EQ(read(dir / "work.txt"), "text\n");
    EXPECT_EQ(names_in(kept), std::vector<std::string>{});
    EXPECT_FALSE(aside.find("ab").has_value());
  }
  // Without a fault, both keep the text under its name.
  for (bool copying : {true, false}) {
    stdfs::remove_all(kept);
    write(dir / "work.txt", "text\n");
    fs::FaultyFs faulty;
    checkout::SetAside aside(faulty, kept);
    ASSERT_TRUE(copying ? aside.copy_in((dir / "work.txt").native(), "ab", "cd")
                        : aside.move_in((dir / "work.txt").native(), "ab", "cd"));
    EXPECT_EQ(stdfs::exists(dir / "work.txt"), copying);
    EXPECT_EQ(names_in(kept), std::vector<std::string>{"ab-cd"});
    auto found = aside.find("ab");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(read(found->full), "text\n");
  }
}

// A working-copy link is never copied through: only a regular file is set aside.
TEST_F(FsNarrowOps, SetAsideCopiesNoLink) {
  write(dir / "target", "secret\n");
  stdfs::create_symlink(dir / "target", dir / "work.txt");
  checkout::SetAside aside(fs::posix(), dir / "kept");
  EXPECT_FALSE(aside.copy_in((dir / "work.txt").native(), "ab", "cd"));
  EXPECT_EQ(names_in(dir / "kept"), std::vector<std::string>{});
}

// A new workspace shares the cached state file by a link; when the link fails, it gets a copy of
// the same bytes, and the add still succeeds.
TEST_F(FsNarrowOps, WorkspaceAddCopiesTheCachedStateWhenTheLinkFails) {
  Repo made = init_repo();
  write(made.root / "a.txt", "one\n");
  ASSERT_TRUE(commit::commit(made, "first", {}, CommitSelection::whole()).has_value());
  ASSERT_TRUE(stdfs::exists(made.state_index_path()));
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "link fails" : "link made");
    fs::FaultyFs faulty;
    if (fail) faulty.inject({Op::Link, ""});
    auto r = Repo::open(made.root, faulty);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const stdfs::path target = dir / (fail ? "ws-copied" : "ws-linked");
    auto added = workspace::add_workspace(*r, target, std::nullopt);
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
    EXPECT_EQ(read(target / "a.txt"), "one\n");
    EXPECT_EQ(faulty.failures(), fail ? 1 : 0);
    const stdfs::path own = made.state_index_path(), theirs = added->state_index_path();
    ASSERT_TRUE(stdfs::exists(theirs));
    EXPECT_EQ(inode_of(theirs) == inode_of(own), !fail);
    EXPECT_EQ(read(theirs), read(own));
  }
}

// A cached state file that cannot be read is passed over: the state is loaded from history, the
// same as through the file, and the file stays as it was.
TEST_F(FsNarrowOps, UnreadableCachedStateIsPassedOverAndKept) {
  Repo made = init_repo();
  write(made.root / "a.txt", "one\n");
  auto first = commit::commit(made, "first", {}, CommitSelection::whole());
  ASSERT_TRUE(first.has_value());
  const std::vector<Hash> heads{first->id};
  ASSERT_TRUE(repo::load_state(made, heads, {.cache = repo::CacheUse::Refresh}).has_value());
  const stdfs::path index = made.state_index_path();
  const std::string before = read(index);

  fs::FaultyFs faulty;
  auto r = Repo::open(made.root, faulty);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_NE(repo::checked_cache_file(*r), nullptr);
  EXPECT_EQ(repo::cached_heads(faulty, index), std::optional<std::vector<Hash>>(heads));

  faulty.inject({Op::Read, index.filename().string()});
  r->state_file_memo.reset();
  EXPECT_EQ(repo::checked_cache_file(*r), nullptr);
  EXPECT_EQ(repo::cached_heads(faulty, index), std::nullopt);
  const int failed = faulty.failures();
  EXPECT_GT(failed, 0);
  auto loaded = repo::load_state(*r, heads, {.cache = repo::CacheUse::Read});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_TRUE(loaded->contains_change(first->id));
  EXPECT_GT(faulty.failures(), failed);
  EXPECT_EQ(read(index), before);
}

// The repository's id is linked into place; a link that fails is the id's error, and leaves
// neither an id nor its temporary file, so the next try draws one.
TEST_F(FsNarrowOps, IdLinkFailingIsReportedAndLeavesNothing) {
  Repo made = init_repo();
  const stdfs::path id = made.repo_dir / "id";
  stdfs::remove(id);
  {
    fs::FaultyFs faulty;
    faulty.inject({Op::Link, "id"});
    auto r = Repo::open(made.root, faulty);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    auto drawn = r->id();
    ASSERT_FALSE(drawn.has_value());
    EXPECT_EQ(drawn.error().to_string(), "io: write " + id.string() + ": Input/output error (os error 5)");
    EXPECT_EQ(faulty.failures(), 1);
  }
  EXPECT_FALSE(stdfs::exists(id));
  for (const auto& name : names_in(made.repo_dir)) EXPECT_FALSE(name.starts_with(".id.tmp-")) << name;
  auto r = Repo::open(made.root, fs::posix());
  ASSERT_TRUE(r.has_value());
  auto drawn = r->id();
  ASSERT_TRUE(drawn.has_value()) << drawn.error().to_string();
  EXPECT_EQ(read(id), drawn->to_hex());
}

}  // namespace
}  // namespace vek::testing
