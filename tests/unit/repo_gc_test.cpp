/*
 * Runs Repo::gc and its marking step, reachable_objects, on repositories built on disk and checks
 * which objects survive. A test stores objects with the RepoGc helpers, records a view that names
 * the ones to keep, and then inspects the report or the store. Storing an object does not make it
 * reachable: that takes a recorded view or a link from a reachable object. Where gc(true) is
 * expected to remove something, it is backdated first, since the run keeps what may be newer than
 * its start. The later tests compare the mark with a plain walk, or with the error that reading
 * the bad change directly gives.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "core/attest/attestation.hpp"
#include "core/attest/policy.hpp"
#include "core/attest/receipt.hpp"
#include "core/flat/index.hpp"
#include "core/fs/shared_lock.hpp"
#include "core/identity/secret.hpp"
#include "core/objects/blob.hpp"
#include "core/objects/checkpoint.hpp"
#include "core/repo/gc.hpp"
#include "core/repo/load.hpp"
#include "core/state/state.hpp"
#include "tests/unit/repo_states_fixture.hpp"
#include "tests/unit/state_fixture.hpp"

namespace vek::testing {
namespace {

// Parent given to the files that the tests create.
const NodeId kGcRoot{};

// Passes everything to the POSIX file system and calls a hook once the collection's start
// marker is removed, that is, right after the run has taken its start time.
class AfterStartFs final : public fs::FileSystem {
 public:
  // Set by the test after the repository is open; while it is empty, removals just pass through.
  std::function<void()> hook;
  fs::FileSystem& in = fs::posix();

  fs::IoResult<std::unique_ptr<fs::WritableFile>> create(const fs::Path& p, mode_t m, bool ex) override {
    return in.create(p, m, ex);
  }
  fs::IoResult<std::unique_ptr<fs::ReadableFile>> open_read(const fs::Path& p) override { return in.open_read(p); }
  fs::IoResult<std::unique_ptr<fs::ReadableFile>> open_read_regular(const fs::Path& p) override {
    return in.open_read_regular(p);
  }
  fs::IoResult<Bytes> read_file(const fs::Path& p) override { return in.read_file(p); }
  fs::IoResult<void> link(const fs::Path& a, const fs::Path& b) override { return in.link(a, b); }
  fs::IoResult<void> rename(const fs::Path& a, const fs::Path& b) override { return in.rename(a, b); }
  fs::IoResult<void> sync_dir(const fs::Path& d) override { return in.sync_dir(d); }
  fs::IoResult<void> create_dirs(const fs::Path& d, mode_t m) override { return in.create_dirs(d, m); }
  fs::IoResult<std::vector<fs::DirEntry>> list_dir(const fs::Path& d) override { return in.list_dir(d); }
  fs::IoResult<void> remove_file(const fs::Path& p) override {
    // The removal comes first, so the hook finds the marker already gone. Swapping the hook for an
    // empty one before the call makes it run once: a later or nested removal of a start marker has
    // nothing left to call.
    auto r = in.remove_file(p);
    if (p.filename().string().starts_with(".gc-start-") && hook) std::exchange(hook, nullptr)();
    return r;
  }
  fs::IoResult<void> remove_dir(const fs::Path& d) override { return in.remove_dir(d); }
  fs::IoResult<fs::FileInfo> stat(const fs::Path& p) override { return in.stat(p); }
  fs::IoResult<void> touch(const fs::Path& p) override { return in.touch(p); }
  fs::IoResult<fs::FileBytes> map_file(const fs::Path& p, std::uint64_t n) override { return in.map_file(p, n); }
  fs::IoResult<fs::FileBytes> map_file_within(const fs::Path& p, std::uint64_t n, std::uint64_t max,
                                              fs::FileInfo& info) override {
    return in.map_file_within(p, n, max, info);
  }
  fs::IoResult<fs::FileBytes> read_then_map(const fs::Path& p, std::uint64_t n, std::uint64_t max, fs::FileInfo& info,
                                            const std::function<void(ByteView)>& read) override {
    return in.read_then_map(p, n, max, info, read);
  }
  fs::IoResult<std::unique_ptr<fs::MappableFile>> open_to_map(const fs::Path& p, std::uint64_t max) override {
    return in.open_to_map(p, max);
  }
  fs::IoResult<bool> create_lock(const fs::Path& p, std::string_view t) override { return in.create_lock(p, t); }
  fs::IoResult<fs::LockLook> look_at_lock(const fs::Path& p) override { return in.look_at_lock(p); }
  void remove_if_same(const fs::Path& p, std::uint64_t dev, std::uint64_t ino) override {
    in.remove_if_same(p, dev, ino);
  }
  void remove_quietly(const fs::Path& p) override { in.remove_quietly(p); }
  int open_dir_handle(const fs::Path& d) override { return in.open_dir_handle(d); }
  int open_parent_beneath(int root, std::string_view rel, std::string& name) override {
    return in.open_parent_beneath(root, rel, name);
  }
  bool stat_at(int dir, const char* name, struct ::stat& st) override { return in.stat_at(dir, name, st); }
  int open_read_at(int dir, const char* name) override { return in.open_read_at(dir, name); }
  std::optional<std::string> read_link_at(int dir, const char* name, int& err) override {
    return in.read_link_at(dir, name, err);
  }
  fs::IoResult<fs::FileInfo> stat_nofollow(const fs::Path& p) override { return in.stat_nofollow(p); }
  bool exists_at(int dir, const char* name) override { return in.exists_at(dir, name); }
  fs::IoResult<void> set_mode(const fs::Path& p, mode_t m) override { return in.set_mode(p, m); }
  int locate_beneath(int root, const char* rel) override { return in.locate_beneath(root, rel); }
  int open_dir_listing(const fs::Path& d) override { return in.open_dir_listing(d); }
  int open_dir_beneath(int root, const char* rel) override { return in.open_dir_beneath(root, rel); }
  long list_batch(int dir, std::span<char> buf) override { return in.list_batch(dir, buf); }
  bool stat_handle(int fd, struct ::stat& st) override { return in.stat_handle(fd, st); }
  long read_handle(int fd, std::span<std::uint8_t> out) override { return in.read_handle(fd, out); }
  int create_at(int dir, const char* name, mode_t m) override { return in.create_at(dir, name, m); }
  int open_write_at(int dir, const char* name, bool t) override { return in.open_write_at(dir, name, t); }
  bool write_handle(int fd, ByteView data) override { return in.write_handle(fd, data); }
  std::int64_t handle_position(int fd) override { return in.handle_position(fd); }
  bool rewind_handle(int fd) override { return in.rewind_handle(fd); }
  bool truncate_handle(int fd, std::uint64_t n) override { return in.truncate_handle(fd, n); }
  bool set_mode_handle(int fd, mode_t m) override { return in.set_mode_handle(fd, m); }
  bool close_handle(int fd) override { return in.close_handle(fd); }
  bool make_dir_at(int dir, const char* name, mode_t m) override { return in.make_dir_at(dir, name, m); }
  bool remove_at(int dir, const char* name, bool d) override { return in.remove_at(dir, name, d); }
  bool rename_at(int fd, const char* a, int td, const char* b) override { return in.rename_at(fd, a, td, b); }
  bool symlink_at(const char* t, int dir, const char* name) override { return in.symlink_at(t, dir, name); }
  bool set_mode_at(int dir, const char* name, mode_t m) override { return in.set_mode_at(dir, name, m); }
  long read_handle_at(int fd, std::span<std::uint8_t> out, std::uint64_t at) override {
    return in.read_handle_at(fd, out, at);
  }
};

// Used on loose files and on packs alike; backdating a pack ages the objects in it together.
void set_age(const std::filesystem::path& p, std::chrono::hours age) {
  std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age);
}

class RepoGc : public StatesRepoFixture {
 protected:
  // Builds on new_working_copy_change for the fields taken from the config, then makes it a normal
  // change and overwrites the author, also when the caller passes none. The change is only stored:
  // until a state, a view or another reachable change names it, the mark does not find it.
  static Hash put_full_change(Repo& r, std::vector<Hash> deps, std::vector<TreeOp> ops, std::vector<Edit> edits,
                              const std::string& msg, KeyId author = {}) {
    Change c = repo::new_working_copy_change(r.config, std::move(deps), msg);
    c.kind = ChangeKind::Normal;
    c.tree_ops = std::move(ops);
    c.edits = std::move(edits);
    c.author = author;
    auto h = r.store.put_change(c);
    EXPECT_TRUE(h.has_value());
    return *h;
  }
  // Stores the body as it stands under the given kind. Tests rely on this to store plain text as
  // identities and bytes that do not decode as changes.
  static Hash put(Repo& r, ObjectKind kind, const std::string& body) {
    auto h = r.store.put(kind, as_bytes(body));
    EXPECT_TRUE(h.has_value());
    return *h;
  }
  static Hash put_attestation(Repo& r, AttestationBody body) {
    Attestation a{std::move(body), RepoId{}, Hlc{1, 0}};
    auto h = r.store.put(ObjectKind::Attest, a.to_cbor());
    EXPECT_TRUE(h.has_value());
    // Tests write the returned hash into pointer files and index lists, so the id the attestation
    // computes for itself has to be the one the store files it under.
    EXPECT_EQ(*h, a.id());
    return *h;
  }
  static void sign(Repo& r, const Hash& object, const KeyId& signer) {
    // The signature bytes are zeros of the required length. What the tests need is the link from
    // the object to the signer's key, by which the mark finds the signer's identity.
    Signature s;
    s.key = signer;
    s.ml.assign(Signature::kMlBytes, 0);
    ASSERT_TRUE(r.store.add_signature(object, s));
  }
  static void record(Repo& r, const std::function<void(View&)>& edit) {
    // Edits a copy of the head operation's view and records it on top of that head. Names the edit
    // does not touch carry over, so a test that wants one gone from the current view has to erase
    // it, and the older operation still holds it.
    auto [head_hash, op] = head(r);
    View v = op.view;
    edit(v);
    auto rec = r.record_op(head_hash, "test", v);
    ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
  }
  static std::vector<Hash> ids(Repo& r) {
    auto all = r.store.all_ids();
    EXPECT_TRUE(all.has_value());
    return *all;
  }
  static bool has(Repo& r, const Hash& h) { return r.store.read_object(h).has_value(); }
  // File times are stamped in coarse ticks: an object stored in the tick in which a run starts
  // counts as possibly newer than the run and is kept. Objects meant to be old are made so.
  // Every object held, loose or packed, made an hour old: a run begun now judges them all by
  // reachability alone, whether or not the clock has ticked since they were written (an
  // earlier run may have packed them a moment ago).
  static void age_objects(Repo& r) {
    // Call this after the last object is stored and right before gc: anything put later has a
    // fresh time again.
    auto loose = r.store.loose_objects();
    ASSERT_TRUE(loose.has_value());
    for (const auto& [id, path] : *loose) set_age(path, std::chrono::hours(1));
    for (const auto& pack : r.store.packs()) set_age(pack->pack_path, std::chrono::hours(1));
  }
};

TEST_F(RepoGc, NowRemovesEveryUnreachableObjectAndReportsCounts) {
  Repo r = init_repo();
  Hash c1 = put_full_change(r, {}, {mk_file(node(1), kGcRoot, "f")}, {insert_at_start(node(1), "one\n")}, "c1");
  Hash c2 = put_full_change(r, {c1}, {}, {insert_at_start(node(1), "two\n")}, "c2");
  Hash s = put_state(r, {c2});
  record(r, [&](View& v) { v.bookmarks["main"] = s; });
  Hash junk = put(r, ObjectKind::Chunk, "junk");
  // Depends on the reachable c2, but links run from a change to its dependencies and not back, so
  // c2 does not keep it.
  Hash lost = put_full_change(r, {c2}, {}, {}, "never recorded");

  auto reachable = r.reachable_objects();
  ASSERT_TRUE(reachable.has_value()) << reachable.error().to_string();
  EXPECT_FALSE(reachable->contains(junk));
  EXPECT_FALSE(reachable->contains(lost));
  for (const Hash& h : {c1, c2, s}) EXPECT_TRUE(reachable->contains(h));
  // Counts the two unreachable objects as well, which is why the survivors are given as before - 2
  // further down.
  const std::size_t before = ids(r).size();

  age_objects(r);
  auto report = r.gc(true);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  // The two are junk and lost.
  EXPECT_EQ(report->pruned, 2u);
  EXPECT_GT(report->pruned_bytes, 0u);
  EXPECT_EQ(report->deferred, 0u);
  EXPECT_EQ(report->reachable, reachable->size());
  // The survivors, loose until now, move into a single pack, which leaves no loose objects behind.
  EXPECT_EQ(report->packed, before - 2);
  EXPECT_EQ(report->packs_merged, 0u);  // everything was loose
  EXPECT_GT(report->bytes_before, 0u);
  EXPECT_EQ(r.store.pack_count(), 1u);
  EXPECT_TRUE(r.store.loose_objects()->empty());
  EXPECT_FALSE(has(r, junk));
  EXPECT_FALSE(has(r, lost));
  for (const Hash& h : {c1, c2, s}) EXPECT_TRUE(has(r, h));

  // A second run has nothing to prune and rewrites the one pack.
  auto again = r.gc(true);
  // No ageing is needed before this run: what is left is reachable, so file times do not decide
  // anything.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->pruned, 0u);
  EXPECT_EQ(again->packed, before - 2);
  EXPECT_EQ(again->packs_merged, 1u);
  EXPECT_EQ(ids(r).size(), before - 2);
}

TEST_F(RepoGc, GracePeriodDefersYoungObjectsAndPrunesOldOnes) {
  Repo r = init_repo();
  Hash young = put(r, ObjectKind::Chunk, "young");
  Hash old = put(r, ObjectKind::Chunk, "old");
  // Fifteen days is past the grace period and the fresh object is well within it, so one run shows
  // both outcomes: the old object is pruned, the young one counted as deferred.
  set_age(r.store.loose_path(old), std::chrono::hours(24 * 15));  // grace is 14 days
  // With false the run honours the grace period; the other tests pass true, which judges objects
  // by whether they are older than the start of the run.
  auto report = r.gc(false);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_EQ(report->pruned, 1u);
  EXPECT_EQ(report->deferred, 1u);
  EXPECT_TRUE(has(r, young));
  EXPECT_FALSE(has(r, old));
}

TEST_F(RepoGc, ObjectStoredAfterTheRunBeganSurvivesNow) {
  // Creates the repository on disk; the handle is dropped because the run has to go through
  // AfterStartFs, which is given when the repository is opened again below.
  init_repo();
  AfterStartFs fs;
  auto opened = Repo::open(dir / "wc", fs);
  ASSERT_TRUE(opened.has_value());
  Repo& r = *opened;
  Hash stale = put(r, ObjectKind::Chunk, "unreachable before the run");
  // Makes this object clearly older than the run, so that it is pruned while the one stored during
  // the run is not.
  set_age(r.store.loose_path(stale), std::chrono::hours(1));
  std::optional<Hash> late;
  bool lock_held = false;
  std::thread writer;
  // Called on the thread that runs gc, from within its removal of the start marker, so the run
  // stands still until the hook returns.
  fs.hook = [&] {
    // Another process, meanwhile: it stores an object it has not recorded yet, which waits
    // for the prune to let go of the store.
    writer = std::thread([&] {
      // This needs a thread of its own because put waits for the store's lock. Called straight
      // from the hook, it would wait for a run that is itself waiting for the hook to return.
      Repo other = open_repo();
      late = put(other, ObjectKind::Chunk, "stored by a concurrent command");
    });
    // A shared lock is refused only while someone holds the file exclusively, and the zero timeout
    // makes the attempt return at once instead of waiting for the run.
    auto probe = fs::FlockGuard::acquire(r.store.dir() / "writers.lock", fs::FlockGuard::Mode::Shared,
                                         std::chrono::milliseconds(0));
    // True when the attempt itself worked but yielded no guard, which means that the run holds the
    // lock at this moment. An error in the attempt does not count as held.
    lock_held = probe && !*probe;
  };
  auto report = r.gc(true);
  // The join comes before the assertions: a failed assertion leaves the test, and destroying a
  // thread that is still joinable ends the process. It also has to precede the reads of late,
  // which the writer sets.
  if (writer.joinable()) writer.join();
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(lock_held);
  EXPECT_TRUE(has(r, *late));
  EXPECT_FALSE(has(r, stale));
  EXPECT_EQ(report->pruned, 1u);
  // The late object is left alone without being counted as deferred.
  EXPECT_EQ(report->deferred, 0u);
  // A later run, which began after it, removes it.
  age_objects(r);
  // The object now lies an hour before the start of this run and still nothing names it, so
  // surviving one run gives it no lasting protection.
  auto later = r.gc(true);
  ASSERT_TRUE(later.has_value());
  EXPECT_FALSE(has(r, *late));
}

TEST_F(RepoGc, NothingReachableFromViewsCheckpointsWorkspacesOrTagsIsDeleted) {
  Repo r = init_repo();
  // An identity that authors and signs, named by a policy.
  Identity who = Identity::from_seeds(Secret::generate(), "who", "who@example.org", 1);
  Hash who_id = put(r, ObjectKind::Identity, std::string(reinterpret_cast<const char*>(who.to_cbor().data()),
                                                         who.to_cbor().size()));
  // The change's author and the policy's root refer to the identity by this key id, so it has to
  // equal the hash under which the object is stored.
  ASSERT_EQ(who_id, who.key_id());
  // Plain text is enough for these two, since they are reached through signatures: one signer
  // signs c1, the seal and the tag attestation, the other signs the policy.
  Hash signer = put(r, ObjectKind::Identity, "a signer's identity");
  Hash policy_signer = put(r, ObjectKind::Identity, "a policy signer's identity");

  // c1 carries a large insert (a text blob) and a big file graph (a checkpoint graph blob).
  const std::string big = std::string(5000, 'x') + "\n";
  Hash c1 = put_full_change(r, {}, {mk_file(node(1), kGcRoot, "big"), mk_file(node(2), kGcRoot, "bin")},
                            {insert_at_start(node(1), big)}, "c1", who_id);
  sign(r, c1, signer);
  auto old_content = r.store_blob(as_bytes(std::string(300000, 'o')));
  auto new_content = r.store_blob(as_bytes(std::string("new content")));
  ASSERT_TRUE(old_content && new_content);
  // A replace edit names both the old and the new content by hash, and the mark has to keep both
  // blobs.
  Hash c2 = put_full_change(r, {c1}, {}, {Edit::replace(node(2), *old_content, *new_content)}, "c2");
  Hash seal = put_attestation(r, SealBody{{c2}});
  sign(r, seal, signer);
  // Neither the view nor the change names the seal. It is found from the sealed change through
  // this index list.
  ASSERT_TRUE(r.store.add_to_index("seals", c2, seal));

  // The checkpoint of {c1}, and the cached state of a workspace loaded from it.
  State s1 = State::new_full();
  {
    auto got = r.store.get_change(c1);
    ASSERT_TRUE(got.has_value());
    // Applying the change has to give back the hash it was stored under; otherwise the state would
    // not be the one that the checkpoint below claims for {c1}.
    ASSERT_EQ(s1.apply_inline(got->first), c1);
  }
  auto cp1 = r.store_checkpoint("main", s1, {c1});
  ASSERT_TRUE(cp1.has_value()) << cp1.error().to_string();
  auto cp1_record = r.read_checkpoint("main");
  ASSERT_TRUE(cp1_record && *cp1_record);
  auto graphs1 = r.checkpoint_graph_blobs_of((*cp1_record)->second);
  // Exactly one graph blob is expected, that of the big file, so that front() below means the same
  // thing for both checkpoints.
  ASSERT_TRUE(graphs1.has_value() && graphs1->size() == 1u);
  auto payload1 = r.read_object((*cp1_record)->second.payload);
  ASSERT_TRUE(payload1.has_value());
  auto cached = State::load_checkpoint_for_history(*payload1);
  ASSERT_TRUE(cached.has_value());
  auto index = flat::write_index(*cached);
  ASSERT_TRUE(index.has_value());
  // Lays out a workspace's cached state by hand: four leading bytes, the hash of the change, the
  // BLAKE3 hash of the index, then the index itself. The hash covers the index alone, so it has to
  // be taken from the very bytes appended last.
  Bytes cache_file{1, 0, 0, 0};
  cache_file.insert(cache_file.end(), c1.bytes.begin(), c1.bytes.end());
  Hash check = hash::blake3(*index);
  cache_file.insert(cache_file.end(), check.bytes.begin(), check.bytes.end());
  cache_file.insert(cache_file.end(), index->begin(), index->end());
  // The same id goes into the file name below and into the view's workspaces later, which ties the
  // cache file to a workspace the view knows.
  WorkspaceId other_ws;
  other_ws.bytes[0] = 7;
  std::filesystem::create_directories(r.repo_dir / "index");
  write(r.repo_dir / "index" / ("state-" + other_ws.to_hex()), std::string(cache_file.begin(), cache_file.end()));

  // A newer checkpoint replaces the pointer: the first one's graph blob is now named only by
  // the cache file.
  Hash c3 = put_full_change(r, {c2}, {}, {insert_at_start(node(1), big)}, "c3");
  State s3 = State::new_full();
  // Applied in dependency order: c2 builds on c1, and c3 on c2.
  for (const Hash& h : {c1, c2, c3}) s3.apply_inline(r.store.get_change(h)->first);
  auto cp3 = r.store_checkpoint("main", s3, {c3});
  ASSERT_TRUE(cp3.has_value());
  auto cp3_record = r.read_checkpoint("main");
  ASSERT_TRUE(cp3_record && *cp3_record);
  auto graphs3 = r.checkpoint_graph_blobs_of((*cp3_record)->second);
  ASSERT_TRUE(graphs3.has_value() && graphs3->size() == 1u);
  // If both checkpoints shared one graph blob, the newer one would keep it and the test could not
  // show that the cache file does.
  ASSERT_NE(graphs3->front(), graphs1->front());

  Hash main_state = put_state(r, {c3});
  Hash ref_att = put_attestation(r, RefBody{"main", Hash{}, main_state, 1});
  // The pointer file holds the attestation's id in hex and is named after the bookmark; by way of
  // this file the mark reaches ref_att.
  write(r.repo_dir / "attest" / "main", ref_att.to_hex());
  // A bookmark named "tags" has no pointer: `attest/tags` is the tags' directory.
  Hash c_tags = put_full_change(r, {}, {}, {}, "tags bookmark");
  Hash tags_state = put_state(r, {c_tags});

  // Tags: one named by the current view (with its attestation), one by an older view only.
  Hash c_tag = put_full_change(r, {}, {}, {}, "tagged");
  Hash tag_state = put_state(r, {c_tag});
  Hash tag_att = put_attestation(r, TagBody{"v1", tag_state, "release"});
  sign(r, tag_att, signer);
  write(r.repo_dir / "attest" / "tags" / "v1", tag_att.to_hex());
  Hash c_old_tag = put_full_change(r, {}, {}, {}, "tag dropped since");
  Hash old_tag_state = put_state(r, {c_old_tag});

  Hash c_remote = put_full_change(r, {}, {}, {}, "remote");
  Hash remote_state = put_state(r, {c_remote});
  // Reached by its own hash: the view maps a workspace to a change, whereas bookmarks, tags and
  // remotes map to states.
  Hash c_ws = put_full_change(r, {c3}, {}, {}, "other workspace");

  Policy policy;
  policy.roots = {who_id};
  policy.identities = {who};
  Hash policy_id = put(r, ObjectKind::Policy, std::string(reinterpret_cast<const char*>(policy.to_cbor().data()),
                                                          policy.to_cbor().size()));
  sign(r, policy_id, policy_signer);

  // A kept receipt on the main state, whose output is a blob.
  auto output = r.store_blob(as_bytes(std::string(300000, 'r')));
  ASSERT_TRUE(output.has_value());
  // The chain to keep runs from main_state through the receipts index to the attestation, from
  // there to the receipt and on to its output blob, and from the attestation's signature to the
  // runner's identity.
  Receipt receipt;
  receipt.job_name = "build";
  receipt.outputs = {*output};
  Hash receipt_id = put(r, ObjectKind::Receipt, std::string(reinterpret_cast<const char*>(receipt.to_cbor().data()),
                                                            receipt.to_cbor().size()));
  Hash receipt_att = put_attestation(r, ReceiptBody{receipt_id, main_state, "ci"});
  Hash runner = put(r, ObjectKind::Identity, "the runner's identity");
  sign(r, receipt_att, runner);
  ASSERT_TRUE(r.store.add_to_index("receipts", main_state, receipt_att));

  // Two operations on purpose. The first names the old tag and the second drops it, so the old
  // tag's state and change hang on an earlier view alone, one recent enough to be within the
  // retention.
  record(r, [&](View& v) { v.tags["old"] = old_tag_state; });
  record(r, [&](View& v) {
    v.tags.erase("old");
    v.tags["v1"] = tag_state;
    v.bookmarks["main"] = main_state;
    // Here attest/tags is a directory holding v1, so the mark must not try to read it as this
    // bookmark's pointer.
    v.bookmarks["tags"] = tags_state;
    v.remotes["origin"]["main"] = remote_state;
    v.workspaces[other_ws] = c_ws;
    v.policy = policy_id;
  });
  Hash junk = put(r, ObjectKind::Chunk, "junk");

  age_objects(r);
  auto report = r.gc(true);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_FALSE(has(r, junk));
  // The first checkpoint object and payload are unreachable now; nothing else is.
  EXPECT_FALSE(has(r, *cp1));
  // A failure is reported by position in this list, counted from 0 for who_id.
  std::vector<Hash> kept = {who_id,      signer,        policy_signer, c1,           c2,         c3,
                            *old_content, *new_content, seal,          graphs1->front(), graphs3->front(), *cp3,
                            main_state,  ref_att,       c_tags,        tags_state,   c_tag,      tag_state,
                            tag_att,     c_old_tag,     old_tag_state, c_remote,     remote_state, c_ws,
                            policy_id,   *output,       receipt_id,    receipt_att,  runner};
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(has(r, kept[i])) << "object " << i;
  // Chunks of every kept blob are kept too, and the large insert's text blob.
  for (const Hash& b : {*old_content, *output, graphs1->front()}) {
    // A blob object lists its chunks by hash, and each chunk is an object of its own. Keeping the
    // blob but losing a chunk would leave content that cannot be read.
    auto blob = Blob::decode(r.store.read_object(b)->body);
    ASSERT_TRUE(blob.has_value());
    for (const Hash& c : blob->chunks) EXPECT_TRUE(has(r, c));
  }
  auto c1_read = r.store.get_change(c1);
  ASSERT_TRUE(c1_read.has_value()) << c1_read.error().to_string();
  // The second part of the result lists the change's text blobs; it is not empty because the
  // 5001-byte line is stored outside the change.
  EXPECT_FALSE(c1_read->second.empty());
  // The state the current view names still loads, whole.
  auto loaded = repo::checkpoint_state(r, {c3}, false);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << (loaded ? "none" : loaded.error().to_string());
  // The three are c1, c2 and c3, the whole history below the head.
  EXPECT_EQ((*loaded)->changes.size(), 3u);
}

TEST_F(RepoGc, RetentionLimitsWhichOlderViewsKeepStates) {
  Repo r = init_repo();
  Hash c_old = put_full_change(r, {}, {}, {}, "old view");
  Hash old_state = put_state(r, {c_old});
  // Milliseconds since the epoch, the unit in which the operations' wall times are given.
  const std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // 24 * 60 * 60 * 1000 milliseconds.
  const std::uint64_t day = 86'400'000;
  // Operations recorded ten days ago: one named the state, the next dropped it; the head is new.
  std::vector<Hash> ops;
  // Writes an operation with a wall time of the test's choosing, which the record helper has no
  // parameter for. It extends the current head, copies its view, and becomes the head itself, so
  // the calls below form a chain in the order they are made.
  auto push = [&](std::uint64_t wall, bool with_state) {
    auto [parent, op] = head(r);
    Op next{{parent}, Hlc{wall, 0}, "test", op.view};
    if (with_state) next.view.bookmarks["gone"] = old_state;
    else next.view.bookmarks.erase("gone");
    auto h = r.store.put(ObjectKind::Op, next.encode());
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE(Repo::write_op_head(r.repo_dir, *h, fs::posix()));
    ops.push_back(*h);
  };
  // The order matters: each push starts from the view before it. The state is named by the first
  // operation only, and the head must not name it, or the current view would keep it whatever the
  // retention.
  push(now - 10 * day, true);
  push(now - 10 * day, false);
  push(now, false);

  struct Case {
    const char* retention;
    bool keeps_state;
  };
  // The view naming the state is ten days old. Retentions of 90 and 11 days still cover it, so the
  // state and its change stay; 5 and 0 do not, so both drop out.
  for (const Case& c : std::vector<Case>{{"90", true}, {"11", true}, {"5", false}, {"0", false}}) {
    ASSERT_TRUE(r.set_config("core.op-retention", c.retention));
    auto kept = r.reachable_objects();
    ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
    EXPECT_EQ(kept->contains(old_state), c.keeps_state) << c.retention;
    EXPECT_EQ(kept->contains(c_old), c.keeps_state) << c.retention;
    // Every operation on the chain stays, however old.
    for (const Hash& h : ops) EXPECT_TRUE(kept->contains(h)) << c.retention;
  }
  // The loop leaves the retention at 0, so this run takes the state away while the operations that
  // once named it remain.
  age_objects(r);
  ASSERT_TRUE(r.gc(true).has_value());
  EXPECT_FALSE(has(r, old_state));
  for (const Hash& h : ops) EXPECT_TRUE(has(r, h));
}

TEST_F(RepoGc, MissingObjectsAndBrokenPointersDoNotStopGc) {
  Repo r = init_repo();
  // These two hashes are made up and never stored, one to stand for a missing state, the other for
  // a missing change.
  Hash absent_state{};
  absent_state.bytes[0] = 0xab;
  Hash absent_change{};
  absent_change.bytes[0] = 0xcd;
  Hash c = put_full_change(r, {absent_change}, {}, {}, "depends on a change that is not stored");
  Hash s = put_state(r, {c});
  record(r, [&](View& v) {
    v.bookmarks["main"] = s;
    v.bookmarks["missing"] = absent_state;
  });
  // One pointer has the form of a hash but leads to no object, the other cannot be read as a hash.
  // For checkpoints neither stops the mark, unlike the corrupt attestation pointers of the next
  // test.
  write(r.checkpoint_pointer_path("dangling"), std::string(64, 'e'));
  write(r.checkpoint_pointer_path("garbage"), "not a hash");
  auto reachable = r.reachable_objects();
  ASSERT_TRUE(reachable.has_value()) << reachable.error().to_string();
  // Roots whose objects were not found are counted.
  EXPECT_TRUE(reachable->contains(absent_state));
  EXPECT_TRUE(reachable->contains(absent_change));
  auto report = r.gc(true);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  // The stored change is kept even though its dependency is absent.
  EXPECT_TRUE(has(r, c));
}

TEST_F(RepoGc, FailuresOfTheMarkLeaveTheStoreUntouched) {
  struct Case {
    const char* what;
    std::function<void(Repo&)> setup;
    std::string message;
  };
  std::vector<Case> cases = {
      {"policy of another kind",
       [](Repo& r) {
         // The object exists, so this is a wrong kind and not a missing object: the mark passes
         // over missing states and changes, but it refuses this.
         Hash not_policy = put(r, ObjectKind::Chunk, "not a policy");
         record(r, [&](View& v) { v.policy = not_policy; });
       },
       "is a chunk, expected policy"},
      {"corrupt attestation pointer",
       [](Repo& r) {
         // The view has to name the bookmark whose pointer is spoiled, so that the mark comes to
         // that pointer.
         record(r, [&](View& v) { v.bookmarks["main"] = put_state(r, {}); });
         write(r.repo_dir / "attest" / "main", "xyz");
       },
       "corrupt attestation pointer"},
      {"corrupt tag attestation pointer",
       [](Repo& r) {
         record(r, [&](View& v) { v.tags["v1"] = put_state(r, {}); });
         // One hex digit short of the 64 that a hash takes.
         write(r.repo_dir / "attest" / "tags" / "v1", std::string(63, 'a'));
       },
       "corrupt tag attestation pointer"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A repository for each case, so that the damage of one does not reach the next.
    Repo r = init_repo("wc" + std::to_string(n++));
    c.setup(r);
    Hash junk = put(r, ObjectKind::Chunk, "junk");
    auto report = r.gc(true);
    ASSERT_FALSE(report.has_value()) << c.what;
    EXPECT_NE(report.error().to_string().find(c.message), std::string::npos) << report.error().to_string();
    // Unreachable, yet it has to stay: nothing may be deleted on the strength of a mark that did
    // not finish.
    EXPECT_TRUE(has(r, junk)) << c.what;
    // The failing run has to give up the operation lock on its way out, or its file would be left
    // for the next command to meet.
    EXPECT_FALSE(std::filesystem::exists(r.repo_dir / "ops" / "lock")) << c.what;
  }
}

TEST_F(RepoGc, ReceiptsStayOnlyWhileTheirStateDoes) {
  Repo r = init_repo();
  Hash c_kept = put_full_change(r, {}, {}, {}, "kept");
  Hash kept_state = put_state(r, {c_kept});
  Hash c_dropped = put_full_change(r, {}, {}, {}, "dropped");
  Hash dropped_state = put_state(r, {c_dropped});
  record(r, [&](View& v) { v.bookmarks["main"] = kept_state; });
  // Stores a receipt and its attestation and files the attestation under the state. No view names
  // either of them, so whether they stay depends on how the mark treats that state.
  auto receipt_on = [&](const Hash& state, const std::string& job) {
    Receipt rc;
    rc.job_name = job;
    Hash id = put(r, ObjectKind::Receipt, std::string(reinterpret_cast<const char*>(rc.to_cbor().data()),
                                                      rc.to_cbor().size()));
    Hash att = put_attestation(r, ReceiptBody{id, state, job});
    EXPECT_TRUE(r.store.add_to_index("receipts", state, att));
    return std::pair{id, att};
  };
  auto [kept_receipt, kept_att] = receipt_on(kept_state, "kept");
  auto [dropped_receipt, dropped_att] = receipt_on(dropped_state, "dropped");
  // The state of this third receipt is not in the store at all. Such a receipt is kept, while one
  // whose state is stored but unreachable goes together with that state.
  Hash unstored_state{};
  unstored_state.bytes[0] = 0x5e;
  auto [orphan_receipt, orphan_att] = receipt_on(unstored_state, "orphan");
  age_objects(r);
  ASSERT_TRUE(r.gc(true).has_value());
  for (const Hash& h : {kept_receipt, kept_att, orphan_receipt, orphan_att}) EXPECT_TRUE(has(r, h));
  for (const Hash& h : {dropped_receipt, dropped_att, dropped_state, c_dropped}) EXPECT_FALSE(has(r, h));
}

}  // namespace
}  // namespace vek::testing

namespace vek::testing {
namespace {

// Marking reads changes without building their lines; a change that does not read stops the
// run with the error the full read gives, whichever part of it is bad.
TEST_F(RepoGc, ABadChangeStopsTheMarkWithTheFullReadsError) {
  // A change with inline lines and one whose lines go to a text blob.
  auto sample = [](Repo& r, std::size_t line_length) {
    Change c = repo::new_working_copy_change(r.config, {}, "lines");
    c.kind = ChangeKind::Normal;
    const NodeId file = NodeId::from(Id16Bytes{7});
    c.tree_ops = {TreeOp::create(file, NodeKind::File, Mode{}, kGcRoot, "f")};
    std::string text;
    // The line length picks the form of storage: 200 lines of 3 characters and a newline make 800
    // bytes and stay in the change, while 200 lines of 80 make 16,200 bytes and go to a text blob.
    for (int i = 0; i < 200; ++i) text += std::string(line_length, 'x') + "\n";
    c.edits = {Edit::insert(file, Vertex::start(), Vertex::end(), Lines::from_bytes(as_bytes(text)))};
    return c;
  };
  // Where the head of the last line ("xxx\n", a byte string of 4) is.
  auto last_line = [](const Bytes& b) {
    const std::uint8_t line[] = {0x44, 'x', 'x', 'x', '\n'};
    // The lines are all alike, so the search is for the last match. Damage there is met only after
    // the rest of the lines has been read.
    auto it = std::find_end(b.begin(), b.end(), std::begin(line), std::end(line));
    EXPECT_NE(it, b.end());
    return static_cast<std::size_t>(it - b.begin());
  };
  struct Case {
    const char* what;
    std::function<Hash(Repo&)> store;  // the bad change, stored
  };
  const std::vector<Case> cases = {
      {"a line that is a text string",
       [&](Repo& r) {
         Bytes b = sample(r, 3).encode();
         // In CBOR 0x44 opens a byte string of four and 0x64 a text string of four. The length and
         // everything after it stay the same; only the type is wrong.
         b[last_line(b)] = 0x64;
         return *r.store.put(ObjectKind::Change, b);
       }},
      {"a line with a long-form length",
       [&](Repo& r) {
         Bytes b = sample(r, 3).encode();
         const std::size_t at = last_line(b);
         // Writes the same length, 4, in the longer form: 0x58 followed by a length byte. The
         // value is unchanged, so what has to be refused is the encoding itself.
         b[at] = 0x58;
         b.insert(b.begin() + static_cast<std::ptrdiff_t>(at) + 1, 4);
         return *r.store.put(ObjectKind::Change, b);
       }},
      {"cut short",
       [&](Repo& r) {
         Bytes b = sample(r, 3).encode();
         b.resize(b.size() - 9);
         return *r.store.put(ObjectKind::Change, b);
       }},
      {"a text blob that is not stored",
       [&](Repo& r) { return *r.store.put(ObjectKind::Change, sample(r, 80).encode_collecting_texts().first); }},
      {"a text blob stored without its chunks",
       [&](Repo& r) {
         auto [bytes, texts] = sample(r, 80).encode_collecting_texts();
         // Stores the blob objects, which list the chunks, but not the chunks, so the blob can be
         // found and its text cannot.
         for (const auto& t : texts) EXPECT_TRUE(r.store.put(ObjectKind::Blob, t.blob.encode()).has_value());
         return *r.store.put(ObjectKind::Change, bytes);
       }},
      {"a text blob whose chunk is damaged",
       [&](Repo& r) {
         auto [bytes, texts] = sample(r, 80).encode_collecting_texts();
         // Here blob and chunks are both stored in full, so that the damage done below is the one
         // thing wrong.
         EXPECT_TRUE(r.store.put_contents(texts).has_value());
         for (const auto& t : texts) {
           const fs::Path chunk = r.store.loose_path(t.blob.chunks.front());
           EXPECT_TRUE(std::filesystem::exists(chunk));
           // Adds the owner's write permission first; on a read-only file the stream would fail to
           // open and the chunk would stay as it was.
           std::filesystem::permissions(chunk, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
           std::ofstream(chunk, std::ios::binary | std::ios::trunc) << "not the chunk";
         }
         return *r.store.put(ObjectKind::Change, bytes);
       }},
      {"not a change at all", [&](Repo& r) { return *r.store.put(ObjectKind::Change, as_bytes(std::string("\xa1\x00\x01"))); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Repo r = init_repo("bad" + std::to_string(n++));
    const Hash bad = c.store(r);
    record(r, [&](View& v) { v.bookmarks["main"] = put_state(r, {bad}); });
    Hash junk = put(r, ObjectKind::Chunk, "junk");
    // The error of a full read serves as the expected value, so the test holds no message texts of
    // its own and follows them if they change.
    auto full = r.store.get_change(bad);
    ASSERT_FALSE(full.has_value());
    auto report = r.gc(true);
    ASSERT_FALSE(report.has_value());
    // The store's error is wrapped as a repository error before the comparison, because that is
    // the form in which gc returns it.
    EXPECT_EQ(report.error().to_string(), Error::from_store(std::move(full.error())).to_string());
    EXPECT_TRUE(has(r, junk));
  }
}


// Marking reads changes and states a batch at a time; across many batches it reaches exactly
// what walking them one at a time from the recorded states reaches, text blobs included, and
// nothing else.
TEST_F(RepoGc, MarkingInBatchesReachesWhatAWalkOneAtATimeReaches) {
  Repo r = init_repo();
  const NodeId file = NodeId::from(Id16Bytes{9});
  std::string long_text;
  // 200 lines of 81 bytes, 16,200 in all, the size that the test above sees go to a text blob.
  for (int i = 0; i < 200; ++i) long_text += std::string(80, static_cast<char>('a' + i % 26)) + "\n";
  std::vector<Hash> made{put_full_change(r, {}, {TreeOp::create(file, NodeKind::File, Mode{}, kGcRoot, "f")},
                                         {insert_at_start(file, "zero\n")}, "c0")};
  std::vector<Hash> recorded_states;
  // Each change depends on the one before it, and each seventh also on the one at half its index:
  // change 14 depends on 13 and 7.
  for (std::size_t i = 1; i < 900; ++i) {
    // A chain with side branches joining it now and then, some edits long enough for a text blob.
    std::vector<Hash> deps{made[i - 1]};
    if (i % 7 == 0 && made[i / 2] != made[i - 1]) deps.push_back(made[i / 2]);
    // Changes 3, 53, 103 and so on up to 853 carry the long text, 18 in all.
    const std::string line = i % 50 == 3 ? long_text : "line " + std::to_string(i) + "\n";
    made.push_back(put_full_change(r, deps, {}, {insert_at_start(file, line)}, "c" + std::to_string(i)));
    // Nine states, at 97, 194 and so on up to 873, each with a second head far below the first: 97
    // goes with 32.
    if (i % 97 == 0) recorded_states.push_back(put_state(r, {made[i], made[i / 3]}));
  }
  // A state of many heads, as a working copy's bookmark with many heads has: wider than a batch.
  std::vector<Hash> many;
  // Takes 1, 4, 7 and so on up to 898, which makes 300 heads. Change 899 is not among them and no
  // other change depends on it, so one change of the chain itself stays unreached.
  for (std::size_t i = 1; i < made.size(); i += 3) many.push_back(made[i]);
  recorded_states.push_back(put_state(r, many));
  std::vector<Hash> unreached;
  // These hang below reachable changes, and their text differs from the shared long text by one
  // line. A mark that went from a change to its dependents would wrongly find them.
  for (std::size_t i = 0; i < 40; ++i)
    unreached.push_back(put_full_change(r, {made[i * 20]}, {}, {insert_at_start(file, long_text + "x\n")}, "lost"));
  record(r, [&](View& v) {
    for (std::size_t i = 0; i < recorded_states.size(); ++i) v.bookmarks["b" + std::to_string(i)] = recorded_states[i];
  });

  // The reference: a plain stack walk that reads one change at a time with the full read, starting
  // from the recorded states.
  std::set<Hash> walked;
  std::vector<Hash> work;
  for (const Hash& s : recorded_states) {
    walked.insert(s);
    auto heads = r.store.get_state(s);
    ASSERT_TRUE(heads.has_value());
    work.insert(work.end(), heads->begin(), heads->end());
  }
  std::size_t texts = 0;
  while (!work.empty()) {
    const Hash h = work.back();
    work.pop_back();
    // A change listed more than once is read and expanded the first time only.
    if (!walked.insert(h).second) continue;
    auto got = r.store.get_change(h);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // The change's text blobs count as reached along with it.
    walked.insert(got->second.begin(), got->second.end());
    texts += got->second.size();
    work.insert(work.end(), got->first.deps.begin(), got->first.deps.end());
  }
  // Makes sure that the walk covered most of the chain and met text blobs; otherwise the
  // comparison below could pass on next to nothing.
  ASSERT_GT(walked.size(), 600u);
  ASSERT_GT(texts, 5u);

  auto reachable = r.reachable_objects();
  ASSERT_TRUE(reachable.has_value()) << reachable.error().to_string();
  for (const Hash& h : walked) EXPECT_TRUE(reachable->contains(h));
  // Compared both ways: a change that the walk missed, such as the last one, must be missing from
  // the mark as well.
  for (const Hash& h : made) EXPECT_EQ(reachable->contains(h), walked.contains(h));
  for (const Hash& h : unreached) EXPECT_FALSE(reachable->contains(h));
}


// Changes are taken in the documented order however far reading runs ahead: the last of the
// list first, then its dependencies before the rest of the list. Of two bad changes, the one
// that order reaches first is the one reported.
TEST_F(RepoGc, OfTwoBadChangesTheMarkReportsTheOneItsOrderReachesFirst) {
  Repo r = init_repo();
  // Bytes that do not decode as a change, differing in the last byte so that the two get different
  // hashes. The length is given because the text holds a zero byte, at which a string built from
  // the bare literal would end.
  const Hash behind = put(r, ObjectKind::Change, std::string("\xa1\x00\x01", 3));
  const Hash beside = put(r, ObjectKind::Change, std::string("\xa1\x00\x02", 3));
  ASSERT_NE(behind, beside);
  // A good head above `beside`, so that it is taken first and its bad dependency next.
  Hash head{};
  // A hash cannot be chosen, so the message is varied until the hash sorts above `beside`. The
  // loop runs at least once, since the empty head does not sort above it.
  for (int i = 0; head <= beside; ++i) head = put_full_change(r, {behind}, {}, {}, "head " + std::to_string(i));
  std::vector<Hash> heads{head, beside};
  // It does not matter where these fall in the order: they are good and have no dependencies, so
  // they add no error of their own.
  for (int i = 0; i < 40; ++i) heads.push_back(put_full_change(r, {}, {}, {}, "other " + std::to_string(i)));
  record(r, [&](View& v) { v.bookmarks["main"] = put_state(r, heads); });
  auto full = r.store.get_change(behind);
  ASSERT_FALSE(full.has_value());
  auto reachable = r.reachable_objects();
  ASSERT_FALSE(reachable.has_value());
  // Were the rest of the list taken before a change's dependencies, `beside` would be the one
  // reported.
  EXPECT_EQ(reachable.error().to_string(), Error::from_store(std::move(full.error())).to_string());
}

// Many states listing nearly the same heads, as a long history's operation log has: the
// change list holds thousands of copies of each head. Whatever the mark passes over on the
// way, it takes changes in the order a walk over the whole list takes them (the last first,
// a change taken once), so of two bad changes it reports the one that walk reaches first, and
// with none bad it reaches what that walk reaches.
TEST_F(RepoGc, ManyStatesOfRepeatedHeadsAreTakenInTheOrderOfTheWholeList) {
  enum class Holds { Neither, Low, High, Both };
  struct Case {
    const char* what;
    bool bad;                                  // the two extra heads are bad changes, else good ones
    // The order in which states are listed decides the outcome: the last state's heads are taken
    // first, so a bad change held there is met before one held only by earlier states.
    std::function<Holds(std::size_t s, std::size_t n)> holds;  // which of them state s of n lists
  };
  const std::vector<Case> cases = {
      {"every state lists both, the last only the lower", true,
       [](std::size_t s, std::size_t n) { return s + 1 == n ? Holds::Low : Holds::Both; }},
      {"the first state lists only the higher, the rest both", true,
       [](std::size_t s, std::size_t) { return s == 0 ? Holds::High : Holds::Both; }},
      {"only the first state lists both, the last lists neither", true,
       [](std::size_t s, std::size_t n) { return s == 0 ? Holds::Both : s + 1 == n ? Holds::Neither : Holds::Low; }},
      {"no bad change", false, [](std::size_t s, std::size_t) { return s % 3 == 0 ? Holds::Both : Holds::High; }},
  };
  int n_case = 0;
  // Collects the error texts of the bad cases. The first and third stop at the lower change, which
  // is the first bad one counted from the end of the list; the second stops at the higher. That
  // gives two different texts.
  std::set<std::string> reported;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Repo r = init_repo("many" + std::to_string(n_case++));
    std::vector<Hash> goods;
    for (int i = 0; i < 100; ++i) goods.push_back(put_full_change(r, {}, {}, {}, "good " + std::to_string(i)));
    Hash low, high;
    if (c.bad) {
      low = put(r, ObjectKind::Change, std::string("\xa1\x00\x01", 3));
      high = put(r, ObjectKind::Change, std::string("\xa1\x00\x02", 3));
    } else {
      // The good versions have dependencies that also appear among the heads, so the walk meets
      // those changes by both ways.
      low = put_full_change(r, {goods[0]}, {}, {}, "low");
      high = put_full_change(r, {goods[1]}, {}, {}, "high");
    }
    // Which of the two hashes is larger is known only once they are stored, and the cases speak of
    // lower and higher by hash.
    if (high < low) std::swap(low, high);
    // Enough states, each its own, that the list grows well past a few read batches.
    constexpr std::size_t kStates = 170;
    std::vector<std::vector<Hash>> lists;
    for (std::size_t s = 0; s < kStates; ++s) {
      std::vector<Hash> heads;
      // Leaves out two of the 100 good heads, a different pair for each state: state 0 lacks 0 and
      // 1, state 1 lacks 1 and 2, state 100 lacks 0 and 2. Equal lists would be one and the same
      // state object.
      const std::size_t skip_a = s % goods.size(), skip_b = (s / goods.size() + skip_a + 1) % goods.size();
      for (std::size_t g = 0; g < goods.size(); ++g)
        if (g != skip_a && g != skip_b) heads.push_back(goods[g]);
      const Holds h = c.holds(s, kStates);
      if (h == Holds::Low || h == Holds::Both) heads.push_back(low);
      if (h == Holds::High || h == Holds::Both) heads.push_back(high);
      // The walk below takes each list from the back, so its order has to be that of the hashes.
      std::sort(heads.begin(), heads.end());
      lists.push_back(std::move(heads));
    }
    record(r, [&](View& v) {
      for (std::size_t s = 0; s < kStates; ++s) {
        char name[16];
        // The padding keeps name order equal to number order. Without it b10 would sort before b2,
        // and the list built from `lists` below would no longer match the order of the bookmarks.
        std::snprintf(name, sizeof name, "b%04zu", s);
        v.bookmarks[name] = put_state(r, lists[s]);
      }
    });

    // The walk over the whole list: the bookmarks' states in name order, their heads listed in turn.
    std::vector<Hash> work;
    for (const auto& l : lists) work.insert(work.end(), l.begin(), l.end());
    std::set<Hash> walked;
    std::optional<std::string> first_error;
    // Stops at the first change that does not read, since that is the error the mark has to
    // report.
    while (!work.empty() && !first_error) {
      const Hash h = work.back();
      work.pop_back();
      if (!walked.insert(h).second) continue;
      auto got = r.store.get_change(h);
      if (!got) {
        first_error = Error::from_store(std::move(got.error())).to_string();
        continue;
      }
      work.insert(work.end(), got->first.deps.begin(), got->first.deps.end());
    }

    auto reachable = r.reachable_objects();
    // Checks the reference walk first: it must have met a bad change in just those cases that
    // contain one.
    ASSERT_EQ(c.bad, first_error.has_value());
    if (c.bad) {
      ASSERT_FALSE(reachable.has_value());
      EXPECT_EQ(reachable.error().to_string(), *first_error);
      reported.insert(*first_error);
    } else {
      ASSERT_TRUE(reachable.has_value()) << reachable.error().to_string();
      for (const Hash& h : walked) EXPECT_TRUE(reachable->contains(h));
      // The 100 good heads and the two extra ones; the dependencies of those two are already among
      // the hundred.
      EXPECT_EQ(walked.size(), goods.size() + 2);
    }
  }
  // The cases tell the two bad changes apart: each is the one reported somewhere.
  EXPECT_EQ(reported.size(), 2u);
}

// Which objects have signature or seal files is read from one listing of their directories, not
// tried object by object; what the listing cannot vouch for is still read, so a side file out of
// shape stops marking as reading it does, and stray names beside the files change nothing.
TEST_F(RepoGc, SideFilesAreFoundByListingAndOnesOutOfShapeStillStopTheMark) {
  struct Case {
    const char* name;
    // Called with c1, which is signed, and c2, which is sealed but has no signature. It changes
    // the side files after they have been written.
    std::function<void(Repo&, const Hash& signed_change, const Hash& sealed_change)> shape;
    bool marks;
  };
  const auto file = [](const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    write(p, text);
  };
  const std::vector<Case> cases = {
      {"as written", [](Repo&, const Hash&, const Hash&) {}, true},
      {"stray names beside the side files",
       [&](Repo& r, const Hash& c, const Hash& sealed) {
         // Three kinds of stray names: a file beside the signatures, a directory beside the
         // fan-out directories with a file in it, and a leftover-looking name beside the seal
         // lists.
         file(r.store.sig_path(c).parent_path() / "not-a-hash", "x");
         file(r.store.sig_path(c).parent_path().parent_path() / "zz" / "also-not", "x");
         file(r.store.index_path("seals", sealed).parent_path() / "sigs-tmp-1234", "x");
       },
       true},
      {"an unsigned change's signature file is a directory",
       [](Repo& r, const Hash&, const Hash& sealed) { std::filesystem::create_directories(r.store.sig_path(sealed)); },
       false},
      {"the fan-out directory of a change's signatures is a file",
       [&](Repo& r, const Hash&, const Hash& sealed) { file(r.store.sig_path(sealed).parent_path(), "x"); },
       false},
      {"the seal lists' directory is a file",
       [&](Repo& r, const Hash&, const Hash& sealed) {
         // Two levels up from the list file, past its fan-out directory, is the directory of the
         // seal lists. It already holds the list of c2, so it has to be removed before a file can
         // take its place.
         const auto dir = r.store.index_path("seals", sealed).parent_path().parent_path();
         std::filesystem::remove_all(dir);
         file(dir, "x");
       },
       false},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    Repo r = init_repo("wc" + std::to_string(k));
    Hash signer = put(r, ObjectKind::Identity, "a signer's identity");
    Hash c1 = put_full_change(r, {}, {mk_file(node(1), kGcRoot, "f")}, {insert_at_start(node(1), "one\n")}, "c1");
    sign(r, c1, signer);
    // In a fan-out directory of its own.
    Hash c2 = c1;
    // Repeats with a new message until the first byte differs from that of c1. If the two shared a
    // fan-out directory, the one holding c1's signature file would be in the way of the case that
    // puts a file there.
    for (int i = 0; c2.bytes[0] == c1.bytes[0]; ++i)
      c2 = put_full_change(r, {c1}, {}, {insert_at_start(node(1), "two\n")}, "c2 " + std::to_string(i));
    Hash seal = put_attestation(r, SealBody{{c2}});
    ASSERT_TRUE(r.store.add_to_index("seals", c2, seal));
    record(r, [&](View& v) { v.bookmarks["main"] = put_state(r, {c2}); });
    // Runs after the view is recorded and right before the mark, so nothing but the mark meets the
    // altered files.
    c.shape(r, c1, c2);
    auto reachable = r.reachable_objects();
    ASSERT_EQ(reachable.has_value(), c.marks) << (reachable ? "" : reachable.error().to_string());
    if (!c.marks) {
      // The failure has to come through as an error of the store, where the side files are read.
      EXPECT_EQ(reachable.error().kind, Error::Kind::Store) << reachable.error().to_string();
      continue;
    }
    // The signer is reached through c1's signature file and the seal through c2's index list, so
    // both show that the listing found the side files despite the stray names.
    for (const auto& [what, h] : {std::pair{"signed change", c1}, {"sealed change", c2}, {"signer", signer}, {"seal", seal}})
      EXPECT_TRUE(reachable->contains(h)) << what;
  }
}

}  // namespace
}  // namespace vek::testing
