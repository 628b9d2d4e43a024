// Checks that check and repair that repairs, end to end: a damaged pack index leaves its pack
// aside and is made again, missing and damaged objects come back from a remote served by `vek
// serve`, what only the operation log still needs is found and never pruned around, and what a
// killed write left behind is told and removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/fs/shared_lock.hpp"
#include "core/hash/hash.hpp"
#include "core/store/store.hpp"
#include "tests/e2e/repo_fixture.hpp"
#include "tests/e2e/serve_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

constexpr char kBinaryBytes[] = "bin\0ary\x01\x02 payload of the repair tests";
const std::string kBinary(kBinaryBytes, sizeof kBinaryBytes - 1);

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string only_file(const std::string& dir, const std::string& extension) {
  std::string found;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().extension() == extension && e.path().filename().string().starts_with("pack-")) {
      EXPECT_TRUE(found.empty()) << "two " << extension << " files in " << dir;
      found = e.path().string();
    }
  EXPECT_FALSE(found.empty()) << "no " << extension << " file in " << dir;
  return found;
}

std::string loose_path(const std::string& wc, const Hash& h) {
  const std::string hex = h.to_hex();
  return wc + "/.vek/objects/loose/" + hex.substr(0, 2) + "/" + hex.substr(2);
}

// The lines of a command's output.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  return lines;
}

// The hash of the working-copy change, as `vek show @ --json` names it.
Hash working_copy_hash(RunResult shown) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(shown.out, m, std::regex("\"hash\":\"([0-9a-f]{64})\""))) << shown.out;
  return m.empty() ? Hash{} : *Hash::from_hex(m[1].str());
}

class RepairE2e : public E2eRepoTest {
 protected:
  std::string objects() const { return wc + "/.vek/objects"; }
  // Two commits, one with a binary file stored whole, all in one pack.
  void packed_history() {
    put("a.txt", "one\n");
    put("bin.dat", kBinary);
    run_ok({"commit", "-m", "first"});
    put("a.txt", "one\ntwo\n");
    run_ok({"commit", "-m", "second"});
    run_ok({"gc"});
  }
};

TEST_F(RepairE2e, DamagedPackIndexIsReportedAndMadeAgainFromItsPack) {
  struct Case {
    std::string name;
    std::function<void(const std::string& idx)> damage;
    std::string problem;
    std::vector<std::string> repair;  // the command that mends it
  };
  const auto flip = [](std::size_t at) {
    return [at](const std::string& idx) {
      std::string bytes = read_file(idx);
      ASSERT_GT(bytes.size(), at);
      bytes[at] ^= 0x40;
      write_bytes(idx, bytes);
    };
  };
  // The first entry's offset field lies at 12 + 32; its high bytes put it beyond the pack.
  const std::vector<Case> cases = {
      {"flipped offset", flip(12 + 32 + 7), "index entry points outside the pack", {"fsck", "--repair"}},
      {"flipped magic", flip(2), "bad index header", {"gc"}},
      {"truncated", [](const std::string& idx) { stdfs::resize_file(idx, 100); }, "index length mismatch",
       {"fsck", "--repair"}},
  };
  packed_history();
  const std::string sound = wc + "-sound";
  stdfs::copy(wc, sound, stdfs::copy_options::recursive);
  const std::string log_before = vek({"log"}).out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(wc);
    stdfs::copy(sound, wc, stdfs::copy_options::recursive);
    const std::string idx = only_file(objects(), ".idx");
    c.damage(idx);
    const std::string finding =
        "pack index " + stdfs::path(idx).filename().string() + " is damaged (" + c.problem + "); the objects of its pack are left aside";

    RunResult fsck = vek({"fsck"});
    EXPECT_EQ(fsck.code, 1) << fsck.err;
    EXPECT_EQ(fsck.err, "");
    std::vector<std::string> lines = lines_of(fsck.out);
    ASSERT_GE(lines.size(), 3u) << fsck.out;
    EXPECT_EQ(lines.at(1), "x " + finding);
    EXPECT_TRUE(lines.back().starts_with("  \u2192 `vek fsck --repair` (or `vek gc`) makes the damaged pack index again "
                                         "from its pack"))
        << fsck.out;

    RunResult doctor = vek({"doctor", "--offline"});
    EXPECT_EQ(doctor.code, 1);
    EXPECT_NE(doctor.out.find("  x " + finding + "\n    \u2192 `vek gc` (or `vek fsck --repair`) makes it again from "
                                                  "its pack\n"),
              std::string::npos)
        << doctor.out;

    // Ordinary commands open the repository and say why the pack's objects are not there.
    RunResult log = vek({"log"});
    EXPECT_NE(log.err.find("warning: " + idx + " is damaged (" + c.problem + ")"), std::string::npos) << log.err;

    RunResult repaired = vek(c.repair);
    ASSERT_EQ(repaired.code, 0) << repaired.out << repaired.err;
    const std::string told = c.repair.front() == "gc" ? "Rebuilt 1 damaged pack index from its pack.\n"
                                                      : "* Rebuilt " + stdfs::path(idx).filename().string() +
                                                            " from its pack: ";
    EXPECT_NE(repaired.out.find(told), std::string::npos) << repaired.out;
    RunResult again = vek({"fsck"});
    EXPECT_EQ(again.code, 0) << again.out;
    EXPECT_TRUE(again.out.ends_with("* No problems found.\n")) << again.out;
    EXPECT_EQ(vek({"log"}).out, log_before);
  }
}

// What only the operation log still needs (a snapshot undo can go back to) is checked as the
// current view is; while it is missing, gc prunes nothing, and says why.
TEST_F(RepairE2e, ObjectOnlyTheOperationLogNeedsIsFoundAndKeptFromPruning) {
  put("a.txt", "one\n");
  run_ok({"commit", "-m", "first"});
  put("draft.txt", "a draft never committed\n");
  run_ok({"status"});
  const Hash snapshot = working_copy_hash(vek({"show", "@", "--json"}));
  stdfs::remove(wc + "/draft.txt");
  run_ok({"status"});
  ASSERT_NE(working_copy_hash(vek({"show", "@", "--json"})), snapshot);
  ASSERT_TRUE(stdfs::remove(loose_path(wc, snapshot)));
  // Something unreachable and old: what a prune would take.
  Hash unreachable;
  {
    auto store = Store::open(objects(), fs::posix());
    ASSERT_TRUE(store);
    auto put_chunk = store->put(ObjectKind::Chunk, ByteView(reinterpret_cast<const std::uint8_t*>("junk"), 4));
    ASSERT_TRUE(put_chunk);
    unreachable = *put_chunk;
  }

  RunResult fsck = vek({"fsck"});
  EXPECT_EQ(fsck.code, 1);
  EXPECT_TRUE(std::regex_search(fsck.out, std::regex("\nx #" + snapshot.to_hex_prefix(12) +
                                                     " change missing, needed by workspace [0-9a-f]{32} as of "
                                                     "operation [0-9a-f]{12}\n")))
      << fsck.out;

  RunResult gc = vek({"gc", "--now"});
  EXPECT_EQ(gc.code, 0) << gc.err;
  EXPECT_NE(gc.out.find("nothing pruned while objects are missing"), std::string::npos) << gc.out;
  EXPECT_NE(gc.err.find("warning: 1 object that the repository still names is missing (#" +
                        snapshot.to_hex_prefix(12) + "); `vek fsck` tells what needs them"),
            std::string::npos)
      << gc.err;
  auto store = Store::open(objects(), fs::posix());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->contains(unreachable));
}

TEST_F(RepairE2e, LeftoverTemporaryPackIsToldAndRemovedByTheNextGc) {
  put("a.txt", "one\n");
  run_ok({"commit", "-m", "first"});
  const std::string tmp = objects() + "/tmp-0123456789abcdef.pack";
  write_bytes(tmp, std::string(4096, 'x'));
  {
    // Another command writing now may still be filling it: not left over yet.
    auto writer = fs::FlockGuard::acquire(objects() + "/writers.lock", fs::FlockGuard::Mode::Shared,
                                          std::chrono::milliseconds(0));
    ASSERT_TRUE(writer && *writer);
    RunResult busy = vek({"fsck"});
    EXPECT_EQ(busy.code, 0);
    EXPECT_TRUE(busy.out.ends_with("* No problems found.\n")) << busy.out;
  }
  RunResult fsck = vek({"fsck"});
  EXPECT_EQ(fsck.code, 0);
  EXPECT_NE(fsck.out.find("\n! temporary file tmp-0123456789abcdef.pack (4096 bytes) left by an interrupted write\n"
                          "* Sound, with 1 warning.\n"
                          "  \u2192 `vek gc` removes the leftover temporary file\n"),
            std::string::npos)
      << fsck.out;
  RunResult doctor = vek({"doctor", "--offline"});
  EXPECT_NE(doctor.out.find("  ! 1 temporary file (4096 bytes) left by interrupted writes\n    \u2192 `vek gc` removes it\n"),
            std::string::npos)
      << doctor.out;

  RunResult gc = vek({"gc"});
  EXPECT_EQ(gc.code, 0) << gc.err;
  EXPECT_NE(gc.out.find("Removed 1 temporary file left by failed writes.\n"), std::string::npos) << gc.out;
  EXPECT_FALSE(stdfs::exists(tmp));
  EXPECT_TRUE(vek({"fsck"}).out.ends_with("* No problems found.\n"));
}

// A clone over HTTP loses a change and has a packed object damaged: fsck names the command that
// repairs, which fetches both back from the remote, and fsck then finds nothing.
class RepairFromRemote : public ServeTest {};

TEST_F(RepairFromRemote, FsckThenTheAdvisedRepairThenFsckClean) {
  const std::string up = root + "/site";
  write_bytes(up + "/bin.dat", kBinary);
  ASSERT_EQ(vek_in(up, {"commit", "-m", "binary"}).code, 0);
  auto server = serve();
  ASSERT_TRUE(server && server->running()) << (server ? server->err() : "");
  const std::string down = dir.path() + "/down";
  auto cloned = vek_in(dir.path(), {"clone", base() + "/site", down});
  ASSERT_EQ(cloned.code, 0) << cloned.err;
  ASSERT_EQ(vek_in(down, {"gc"}).code, 0);
  // A change the clone then pulls is the one it loses.
  std::ofstream(up + "/hello.txt") << "hello\nagain\n";
  ASSERT_EQ(vek_in(up, {"commit", "-m", "again"}).code, 0);
  ASSERT_EQ(vek_in(down, {"pull"}).code, 0);
  RunResult log = vek_in(down, {"log", "--json"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log.out, m, std::regex("\"hash\":\"([0-9a-f]{64})\"[^}]*\"message\":\"again\"")))
      << log.out;
  const Hash lost = *Hash::from_hex(m[1].str());
  ASSERT_TRUE(stdfs::remove(loose_path(down, lost)));
  {
    const std::string pack = only_file(down + "/.vek/objects", ".pack");
    std::string bytes = read_file(pack);
    const std::size_t at = bytes.find(kBinary);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 5] ^= 0x5a;
    write_bytes(pack, bytes);
  }

  RunResult fsck = vek_in(down, {"fsck"});
  EXPECT_EQ(fsck.code, 1);
  const std::vector<std::string> lines = lines_of(fsck.out);
  ASSERT_FALSE(lines.empty());
  const std::string advice = "  \u2192 `vek fsck --repair` fetches the 2 missing or damaged objects from origin";
  EXPECT_EQ(lines.back(), advice) << fsck.out;
  EXPECT_NE(fsck.out.find("x #" + lost.to_hex_prefix(12) + " change missing, needed by "), std::string::npos)
      << fsck.out;
  EXPECT_NE(fsck.out.find(" unreadable object: "), std::string::npos) << fsck.out;
  // Pulling finds nothing new: it is not what repairs.
  RunResult pull = vek_in(down, {"pull"});
  EXPECT_EQ(vek_in(down, {"fsck"}).code, 1) << pull.out;

  RunResult repair = vek_in(down, {"fsck", "--repair"});
  EXPECT_EQ(repair.code, 0) << repair.out << repair.err;
  EXPECT_TRUE(repair.out.starts_with("* Fetched 2 missing or damaged objects from origin\n")) << repair.out;
  RunResult clean = vek_in(down, {"fsck"});
  EXPECT_EQ(clean.code, 0) << clean.out;
  EXPECT_TRUE(clean.out.ends_with("* No problems found.\n")) << clean.out;
  EXPECT_EQ(read_file(down + "/hello.txt"), "hello\nagain\n");
  EXPECT_EQ(read_file(down + "/bin.dat"), kBinary);
}

}  // namespace
}  // namespace vek::e2e
