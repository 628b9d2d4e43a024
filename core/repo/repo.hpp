#pragma once
// An opened repository: its configuration, object store, working-copy root, repository
// directory and workspace. One command owns it; one thread uses it at a time.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/ids/ids.hpp"
#include "core/worktree/attributes.hpp"
#include "core/repo/config.hpp"
#include "core/repo/lock.hpp"
#include "core/worktree/manifest.hpp"
#include "core/worktree/manifest_index.hpp"
#include "core/worktree/scan.hpp"
#include "core/repo/op.hpp"
#include "core/repo/trust.hpp"
#include "core/objects/blob.hpp"
#include "core/store/blob_hash.hpp"
#include "core/store/staged_file.hpp"
#include "core/store/store.hpp"

namespace vek {

class State;
struct Checkpoint;
struct TagRecord;
struct TagRef;
struct StoredTagAttestation;
struct SignedAttestation;
struct Attestation;
struct Policy;
struct GcReport;
struct MarkGaps;
struct CheckpointWritten;
struct Bundle;
struct BundleObject;
struct RefsReply;
struct ReceivedSignatures;
struct StagedBundle;
namespace repo {
struct CheckedCacheFile;
class CacheFileAhead;
}

// One bookmark of the current view against the same-named bookmark of the remote "origin".
struct BookmarkTracking {
  std::string name;
  std::vector<Hash> heads;              // sorted
  std::optional<std::uint64_t> behind;  // changes origin has that the bookmark lacks
  std::optional<std::uint64_t> ahead;   // changes the bookmark has that origin lacks
  bool current = false;                 // the workspace's current bookmark
};

// How a bookmark moves onto target changes (Repo::state_for_changes).
struct BookmarkTargets {
  // Held changes the targets leave out and that were recorded before the newest target,
  // ascending by recording stamp (wall, logical, hash).
  std::vector<Hash> earlier;
  std::vector<Hash> upto_heads;  // sorted: the heads of the targets together with `earlier`
  std::uint64_t lost_count = 0;  // every held change the targets leave out
};

class Repo;
namespace repo {
// How a read of a blob that a filtered fetch left on a remote gets it: the remote's answer to an
// objects request for the hash. The sync layer above makes one (sync::open_options); a
// repository opened without it fails such a read.
using RemoteObjects = std::function<Result<std::vector<BundleObject>>(Repo&, std::string_view remote, const Hash&)>;
}  // namespace repo

// What a repository is opened with besides its file system.
struct OpenOptions {
  repo::RemoteObjects remote_objects;
};

inline constexpr std::string_view kFormat1 = "vek repository format 1\n";
inline constexpr std::string_view kFormat2 = "vek repository format 2\n";
// How long gc waits for the commands writing objects to record them before it prunes.
inline constexpr std::chrono::seconds kGcPruneWait{20};

// The start of the error of opening where no directory up to the root holds a repository.
inline constexpr std::string_view kNoRepositoryFound = "no vek repository found at or above ";

class Repo {
 public:
  Config config;
  Store store;
  std::filesystem::path root;      // the directory holding `.vek` (file or directory)
  std::filesystem::path repo_dir;  // `<root>/.vek`, or the main repository's for a secondary workspace
  WorkspaceId workspace_id;        // all zero in a bare repository
  bool bare = false;
  std::filesystem::path user_keys_dir;
  std::filesystem::path user_config_path;
  bool exec_bits = true;  // this platform records executable bits
  bool symlinks = true;   // and supports symbolic links
  // Set by the command that finishes (or replaces) an interrupted checkout: the working-copy
  // lock is taken although the checkout journal is there (checkout_journal.hpp).
  bool finishing_checkout = false;
  // The last change body read (single-threaded cache).
  std::optional<std::pair<Hash, std::shared_ptr<const Bytes>>> change_cache;
  // The last manifest read, with the time, size and inode of its file (single-threaded cache).
  std::optional<ManifestCacheCell> manifest_cache;
  // The index of the manifest that the quick status read and found the working copy to differ
  // from: the snapshot that follows takes it instead of reading the file again.
  std::optional<IndexedManifest> manifest_index;
  // ---- objects decoded once per command (single-threaded caches). An object never changes
  // under its hash, so these hold whatever the head or the view names at the moment.
  // The last operation read (read_op), and the last working-copy change (working_copy_change).
  std::optional<std::pair<Hash, std::shared_ptr<const Op>>> op_cache;
  std::optional<std::pair<Hash, std::shared_ptr<const Change>>> working_copy_cache;
  // ---- the cached state file (state_cache.cpp): mapped and checked once while a command that
  // reads it several times runs (repo::KeepCacheFile sets the flag), as long as the file stays
  // the one read.
  std::shared_ptr<const repo::CheckedCacheFile> state_file_memo;
  bool keep_state_file = false;
  // The file being read and checked on a thread of its own while the command walks the working
  // copy: the first read of the file waits for it rather than reading it again.
  repo::CacheFileAhead* state_file_ahead = nullptr;

  // Finds the repository at or above `start` and opens it; a format-1 repository opened
  // directly is upgraded. `fs` carries every write (tests inject failures through it). With
  // none there, the error begins with kNoRepositoryFound.
  [[nodiscard]] static Result<Repo> open(const std::filesystem::path& start, fs::FileSystem& fs,
                                         OpenOptions options = {});
  // The same from a path already absolute and free of links, `.` and `..`, as the current
  // directory's path is: it is not resolved again.
  [[nodiscard]] static Result<Repo> open_resolved(const std::filesystem::path& start, fs::FileSystem& fs,
                                                  OpenOptions options = {});

  fs::FileSystem& file_system() const { return *fs_; }
  // What this handle was opened with; a repository opened from this one (a workspace, a nested
  // repository) is given the same.
  const OpenOptions& options() const { return options_; }
  // The same handle with other options, for a repository just created.
  [[nodiscard]] Repo with_options(OpenOptions options) &&;

  // The repository id; all zero while `.vek/unbound` exists. A missing id is drawn once:
  // of two processes that race, the loser reads the winner's id.
  [[nodiscard]] Result<RepoId> id();
  bool is_unbound() const;
  [[nodiscard]] Result<void> bind_id(const RepoId& id);

  // Validates and applies one pair, and records it for save_config (empty value: removed).
  [[nodiscard]] Result<void> set_config(std::string_view key, std::string_view value);
  [[nodiscard]] Result<void> save_config();
  void load_workspace_bookmark();
  [[nodiscard]] Repo with_user_dir(const std::filesystem::path& dir) &&;

  // After a commit: more than 4096 loose objects are packed, then the packs merged.
  [[nodiscard]] Result<void> pack_if_many_loose();
  // The same with the loose objects counted already, since the commit's objects were placed.
  [[nodiscard]] Result<void> pack_if_many_loose(fs::IoResult<std::size_t> counted);

  // The working tree: attribute rules of every `.vekattributes`, advisory path locks for
  // lockable files, and the `filter.paths` test (repo_working_tree.cpp).
  AttributeRules walk_working_tree() const;
  [[nodiscard]] Result<void> lock_path(std::string_view path) const;
  [[nodiscard]] Result<void> unlock_path(std::string_view path) const;
  bool is_path_locked(std::string_view path) const;
  bool path_in_filter(std::string_view path) const;

  static std::filesystem::path workspace_dir(const std::filesystem::path& repo_dir, const WorkspaceId& id);
  [[nodiscard]] static Result<void> write_workspace_path(const std::filesystem::path& repo_dir,
                                                         const WorkspaceId& id, const std::filesystem::path& root,
                                                         fs::FileSystem& fs);
  // The same written and synced under a temporary name, for the caller to put in place.
  [[nodiscard]] static Result<store::StagedFile> stage_workspace_path(const std::filesystem::path& repo_dir,
                                                                      const WorkspaceId& id,
                                                                      const std::filesystem::path& root,
                                                                      fs::FileSystem& fs);

  // The working-copy lock (re-entrant within one thread); nothing is taken in a bare repository.
  [[nodiscard]] Result<WorkingCopyLock> lock_working_copy(
      std::chrono::milliseconds max_wait = workspace::kWorkingCopyLockWait);
  // The operation-log lock `ops/lock` (not re-entrant).
  [[nodiscard]] Result<LockFile> lock_op_log(std::chrono::milliseconds max_wait = workspace::kOpLogLockWait);

  // `.vek/ops/head`: 64 hex digits (either case, white space around it allowed).
  [[nodiscard]] static Result<Hash> read_op_head(const std::filesystem::path& repo_dir);
  [[nodiscard]] static Result<void> write_op_head(const std::filesystem::path& repo_dir, const Hash& head,
                                                  fs::FileSystem& fs);
  // The head and its decoded operation, from the local store only.
  [[nodiscard]] Result<std::pair<Hash, Op>> current_op();
  [[nodiscard]] Result<Op> read_op(const Hash& id);

  // ---- contents stored whole (core/repo/blobs.cpp)
  // Cuts the content into chunks, stores them and their Blob record; the hash is
  // repo::blob_hash of the content.
  [[nodiscard]] StoreResult<Hash> store_blob(ByteView content);
  // Each blob's chunks joined, one buffer per hash, in request order.
  [[nodiscard]] Result<std::vector<Bytes>> read_blob_content(std::span<const Hash> blobs);
  // A stored change's canonical bytes; the last one read is kept.
  [[nodiscard]] Result<std::shared_ptr<const Bytes>> read_change(const Hash& hash);
  // Stores the graph blobs of 2048 bytes or more and the version 2 payload; the payload's hash.
  // The state may be history-only: its deferred graphs are built a batch at a time, and those
  // read unchanged from a checkpoint are named as they stand.
  [[nodiscard]] Result<Hash> write_checkpoint_payload(const State& state);

  // Rewrites a format-1 operation log into format 2; called by open only.
  [[nodiscard]] Result<void> upgrade_format_1();

  // Lays down a new repository at `path` and records its first operation. Without an id the
  // repository is unbound (`.vek/unbound`): it takes the id of the first push it receives.
  // `mark`, when given, is the first file written in `.vek` (name, text): a caller's sign that
  // the repository is not finished, whatever point a crash stops the rest at.
  [[nodiscard]] static Result<Repo> create(const std::filesystem::path& path, const std::optional<RepoId>& id,
                                           bool bare, fs::FileSystem& fs,
                                           const std::optional<std::pair<std::string, std::string>>& mark = {});

  // ---- operation log
  // Stores the op, then moves the head to it under the operation-log lock; when another
  // process moved the head since `parent`, a merge op of both becomes the head instead.
  // Only creation passes no parent. Returns the head afterwards.
  [[nodiscard]] Result<Hash> record_op(std::optional<Hash> parent, std::string_view description, View view);
  // What went wrong after an operation was recorded (record_op succeeded), for the command to
  // report as warnings; taking them clears the list.
  std::vector<std::string> take_record_warnings() { return std::exchange(record_warnings_, {}); }
  // Three-way merge of the views of a concurrent operation (theirs) and this command's (ours).
  [[nodiscard]] Result<View> merge_concurrent_op(const View& base, const View& ours, const View& theirs);
  // The members of `list` that no other member depends on, directly or not; sorted, unique.
  [[nodiscard]] Result<std::vector<Hash>> heads_of_changes(const std::vector<Hash>& list);
  // The first-parent chain from the head back to the first operation, newest first.
  [[nodiscard]] Result<std::vector<std::pair<Hash, Op>>> op_log();
  [[nodiscard]] Result<View> current_view();
  // Moves the head back past trailing snapshot ops to the first parent of the newest real op,
  // which `undone` receives when given.
  [[nodiscard]] Result<Op> undo(Op* undone = nullptr);
  // The heads of the state that `name` maps to; empty when it is not in the map.
  [[nodiscard]] Result<std::vector<Hash>> read_bookmark_state(const std::map<std::string, Hash>& bookmarks,
                                                              std::string_view name);

  // ---- objects and blobs
  // With `nocompress`, every chunk is marked so that packing never compresses it.
  [[nodiscard]] StoreResult<Hash> store_blob_batched(ByteView content, bool nocompress);
  // The same for the rest of an open file, read a window at a time: memory stays at a few
  // chunks whatever its length. The blob and its digest are those of exactly the bytes read.
  [[nodiscard]] StoreResult<repo::StreamedBlob> store_blob_from_file(int fd, bool nocompress);
  // One blob's length and chunk list, its content not read.
  [[nodiscard]] Result<Blob> read_blob_record(const Hash& blob);
  // Hands over the blob's content chunk by chunk, in order, holding one chunk at a time; each
  // chunk's kind is checked as read_object checks it.
  [[nodiscard]] Result<void> for_each_blob_chunk(const Blob& blob, const std::function<Result<void>(ByteView)>& each);
  // The blob's whole content, its chunks joined.
  [[nodiscard]] Result<Bytes> read_blob_content(const Blob& blob);
  // The remote named by the lazy marker of a blob left behind by a filtered clone.
  std::optional<std::string> lazy_source(const Hash& blob) const;
  // Gets a blob that the marker left by a filtered fetch says `remote` holds, and removes the
  // marker once the blob is stored.
  [[nodiscard]] Result<void> fetch_lazy_blob(const Hash& blob, const std::string& remote);
  // One blob's whole content.
  [[nodiscard]] Result<Bytes> read_object(const Hash& blob);
  // The decoded change, or nothing when it cannot be read or decoded (history rewrites).
  std::optional<Change> read_change_record(const Hash& change);
  // Reads the text blobs of large inserts through this repository.
  TextBlobSource text_source();

  // ---- checkpoints
  // `.vek/checkpoints/` joined with the name, "%" escaped as "%25" and then "/" as "%2F".
  std::filesystem::path checkpoint_pointer_path(std::string_view name) const;
  // None when there is no pointer, the object it names is not stored, or the name ("", ".",
  // "..") cannot be a pointer file at all.
  [[nodiscard]] Result<std::optional<std::pair<Hash, Checkpoint>>> read_checkpoint(std::string_view name);
  // Stores the payload and the checkpoint object (in a batch scope) and points the name at it.
  [[nodiscard]] Result<Hash> store_checkpoint(std::string_view name, const State& state,
                                              const std::vector<Hash>& heads);
  // The two halves of store_checkpoint, for commit: it stores the checkpoint with its objects
  // and writes the pointer only once its operation is recorded.
  [[nodiscard]] Result<Hash> store_checkpoint_object(const State& state, const std::vector<Hash>& heads);
  [[nodiscard]] Result<void> write_checkpoint_pointer(std::string_view name, const Hash& id);
  // Every readable pointer (escaped file name, id) in directory order; names beginning with
  // "." and pointers that do not decode are skipped. Never fails.
  // Entries that are there but do not decode are named in `corrupt` when given.
  std::vector<std::pair<std::string, Hash>> checkpoint_pointers(std::vector<std::string>* corrupt = nullptr);
  std::vector<Hash> checkpoint_ids();
  // Points the name at a stored, decodable checkpoint object.
  [[nodiscard]] Result<void> adopt_checkpoint(std::string_view name, const Hash& id);
  // The graph blobs the checkpoint's payload refers to, in payload order.
  [[nodiscard]] Result<std::vector<Hash>> checkpoint_graph_blobs_of(const Checkpoint& cp);

  // ---- garbage collection and checkpoints on demand (core/repo/gc.cpp, gc_receipts.cpp)
  // Every object something in the repository refers to; hashes of missing objects included.
  [[nodiscard]] Result<std::unordered_set<Hash>> reachable_objects();
  // The same, telling in `gaps` what is named but not stored (core/repo/gc.hpp).
  [[nodiscard]] Result<std::unordered_set<Hash>> reachable_objects(MarkGaps& gaps);
  // Marks, prunes the unreachable objects older than the grace period (none with `now`),
  // repacks the rest into one pack.
  // `prune_wait`: how long to wait for commands writing objects before leaving the prune out.
  [[nodiscard]] Result<GcReport> gc(bool now, std::chrono::milliseconds prune_wait = kGcPruneWait);
  // Adds the states whose kept receipts stay, the receipts and what they name.
  [[nodiscard]] Result<void> mark_receipt_objects(std::unordered_set<Hash>& reachable);
  // Stores a checkpoint of the current bookmark's state, built from scratch, under its name.
  [[nodiscard]] Result<CheckpointWritten> write_checkpoint();
  // A checkpoint of the state the heads form, with its chunks and blobs, for a shallow clone.
  // Only the current bookmark's own heads get a stored checkpoint (and its pointer); any other
  // head set is answered from memory and leaves the store as it was.
  [[nodiscard]] Result<Bundle> serve_checkpoint(const std::vector<Hash>& heads);

  // ---- file graphs and the cached workspace state (load.cpp), queries by heads (base_state.cpp);
  // states are loaded by repo::load_state (core/repo/load.hpp)
  [[nodiscard]] Result<void> load_file_graphs(State& state, std::span<const NodeId> nodes);
  [[nodiscard]] Result<void> load_all_file_graphs(State& state);
  // `.vek/index/state-<workspace id>`: the history-only state of the workspace's last base.
  std::filesystem::path state_index_path() const;
  // The changes reachable from `wanted` that are not reachable from `have`.
  [[nodiscard]] Result<std::vector<Hash>> missing_changes(std::span<const Hash> wanted, std::span<const Hash> have);
  // Every bookmark of the current view in name order, counted against "origin" where it has one.
  [[nodiscard]] Result<std::vector<BookmarkTracking>> bookmark_tracking();
  [[nodiscard]] Result<BookmarkTargets> state_for_changes(const std::vector<Hash>& current,
                                                           const std::vector<Hash>& changes);

  // ---- bookmarks (core/repo/bookmarks.cpp)
  // The given changes reduced to those no other of them depends on; sorted, unique.
  [[nodiscard]] Result<std::vector<Hash>> reduce_to_heads(const std::vector<Hash>& changes);
  // Without heads: the working copy's dependencies. Records "vek bookmark create NAME".
  [[nodiscard]] Result<std::vector<Hash>> create_bookmark(std::string_view name,
                                                          std::optional<std::vector<Hash>> heads);
  // Points an existing bookmark at other (at least one) changes: "vek bookmark set NAME".
  [[nodiscard]] Result<std::vector<Hash>> set_bookmark(std::string_view name, const std::vector<Hash>& heads);
  // Refused for the current bookmark of any workspace: "vek bookmark delete NAME".
  [[nodiscard]] Result<void> delete_bookmark(std::string_view name);
  [[nodiscard]] static Result<void> write_workspace_bookmark(const std::filesystem::path& repo_dir,
                                                             const WorkspaceId& id, std::string_view name,
                                                             fs::FileSystem& fs);
  [[nodiscard]] static Result<store::StagedFile> stage_workspace_bookmark(const std::filesystem::path& repo_dir,
                                                                          const WorkspaceId& id, std::string_view name,
                                                                          fs::FileSystem& fs);
  std::filesystem::path workspace_bookmark_path() const;

  // ---- tags (core/repo/tags.cpp, types in core/repo/tags.hpp)
  [[nodiscard]] Result<TagRecord> create_tag(std::string_view name, const std::vector<Hash>& changes,
                                             std::string_view message);
  [[nodiscard]] Result<std::vector<TagRecord>> tags();
  [[nodiscard]] Result<std::optional<StoredTagAttestation>> tag_attestation(std::string_view name);
  std::filesystem::path tag_attestation_pointer_path(std::string_view name) const;
  [[nodiscard]] Result<void> write_tag_attestation_pointer(std::string_view name, const Hash& attestation);
  [[nodiscard]] Result<std::vector<TagRef>> tag_refs();
  // Checks one received tag and, when it is acceptable, stores its attestation and adds it to
  // `view`; a refusal writes nothing.
  [[nodiscard]] Result<void> accept_tags(View& view, const TagRef& tag, const Policy* policy);
  // accept_tags' checks alone: nothing is written.
  [[nodiscard]] Result<void> check_received_tag(const View& view, const TagRef& tag, const Policy* policy);

  // The trust operations (keys, seals, receipts, policy edits, successors) take the
  // repository as an argument: core/repo/trust.hpp and core/ops/trust/.

  // ---- working copy
  [[nodiscard]] Result<std::pair<Hash, Change>> working_copy_change();
  // The heads of the current bookmark's state; empty when the view does not hold it yet.
  [[nodiscard]] Result<std::vector<Hash>> current_bookmark_state();

  // ---- working-copy manifest (core/repo/repo_manifest.cpp)
  std::filesystem::path manifest_path() const;
  // The manifest's file as the manifest module reads and writes it, with this handle's cache.
  ManifestFile manifest_file();
  // None when there is no manifest file, or one not UTF-8 (removed with a warning, so the
  // scan writes it anew); an unreadable file is an Io error. A file unchanged in time, size and inode since the last read answers from the cache.
  [[nodiscard]] Result<std::optional<Manifest>> read_manifest();
  // The manifest as the working-copy scan asks it (manifest::read_for_scan), from the held
  // index when there is one (which is let go of); not cached.
  [[nodiscard]] Result<std::optional<ScanManifest>> read_manifest_for_scan();
  // Records the scan map (content hashes overridden by `content_hashes`); an unchanged
  // manifest whose entries all lie outside the racy window keeps its file and written time.
  [[nodiscard]] Result<void> write_manifest(bool conflicted, bool uncommitted, const ScanMap& scan,
                                            const std::map<std::string, Hash>& content_hashes);
  // write_manifest of the lines `line(0)` … `line(count - 1)`, given in path order (no content
  // hashes overridden): a checkout carries most entries over as they were. `line` is called
  // from several threads at once.
  [[nodiscard]] Result<void> write_manifest_lines(bool conflicted, bool uncommitted, std::size_t count,
                                                  const std::function<ManifestLine(std::size_t)>& line,
                                                  const ManifestWriteOptions& options = {});
  // Deletes the manifest so the next status or snapshot rescans the files; failures (a
  // missing file included) are ignored, since the manifest is only a cache.
  void forget_manifest();
  void forget_manifest_of(const WorkspaceId& id);

  // ---- answering another repository (core/repo/serve.cpp). These only read: no lock, no write.
  // The bookmarks of the current view with their attestations, the policy in force with the
  // older known policies, and the tags; `repo_id` is left for the caller to fill.
  [[nodiscard]] Result<RefsReply> serve_refs();
  // The stored changes reachable from `changes` through dependencies, the given ones included.
  [[nodiscard]] Result<std::set<Hash>> stored_ancestors(std::span<const Hash> changes);
  // The changes, their seals, their signers' identities and the blobs their replace edits name
  // (none longer than `max_blob`). Stored form sends each change's bytes as they are stored, with
  // the text blobs of its inserts among the objects; record form sends decoded records.
  [[nodiscard]] Result<Bundle> build_bundle(std::span<const Hash> changes, std::optional<std::uint64_t> max_blob,
                                            bool stored_form);
  [[nodiscard]] Result<Bundle> serve_fetch(const std::vector<Hash>& changes, std::optional<std::uint64_t> max_blob);
  // Each requested object that is stored, a blob after its chunks. With `readers_only_content`
  // (an unauthenticated reader) only chunks, blobs and identities are answered.
  [[nodiscard]] Result<std::vector<BundleObject>> serve_objects(const std::vector<Hash>& hashes,
                                                                bool readers_only_content = false);
  // The stored changes within `depth` levels (at least one) of the heads, deepest first.
  [[nodiscard]] Result<std::vector<Hash>> serve_shallow(const std::vector<Hash>& heads, std::uint32_t depth);

  // ---- taking in what another repository sent (core/repo/receive.cpp)
  // Checks the whole bundle first and stores it in one batch only when every check passes: a
  // refused bundle leaves nothing behind (called inside a caller's batch scope, what was put
  // stays in that batch, which the caller owns). Received signatures are kept only when they
  // verify, and never over one held. Returns the changes taken in, stored ones first.
  [[nodiscard]] Result<std::vector<Hash>> receive_bundle(Bundle bundle, bool verify_signatures,
                                                         bool allow_missing_deps);
  [[nodiscard]] Result<std::vector<Hash>> fetch_bundle_for(Bundle bundle, bool verify_signatures);
  // receive_bundle's checks and puts inside the caller's open batch, which the caller commits
  // or discards; the signatures and seal entries to write once the objects are committed are
  // handed back, nothing but the batch is written (core/repo/received.hpp).
  [[nodiscard]] Result<StagedBundle> stage_bundle(Bundle bundle, bool verify_signatures, bool allow_missing_deps);
  // Writes what stage_bundle handed back, after its batch was committed.
  [[nodiscard]] Result<void> keep_received(const ReceivedSignatures& keep);
  // The have list of a negotiation: every head of the view's bookmarks and remote bookmarks, and
  // the workspaces' working-copy changes; sorted, unique. Never fails.
  std::vector<Hash> known_heads(const View& view);

  // ---- reference attestations and serial files (core/repo/ref_attest.cpp)
  std::filesystem::path attestation_pointer_path(std::string_view bookmark) const;
  [[nodiscard]] Result<std::optional<SignedAttestation>> ref_attestation(std::string_view bookmark);
  // None when the names would not stay under `.vek/remotes/<remote>/` (see sync_name_ok).
  std::optional<std::filesystem::path> serial_path(std::string_view remote, std::string_view bookmark) const;
  std::optional<std::filesystem::path> policy_serial_path(std::string_view remote) const;
  // None only when the file does not exist; an unreadable or corrupt one is an error.
  [[nodiscard]] Result<std::optional<std::uint64_t>> read_serial(std::string_view remote,
                                                                 std::string_view bookmark) const;
  [[nodiscard]] Result<std::optional<std::uint64_t>> read_policy_serial(std::string_view remote) const;
  [[nodiscard]] Result<void> write_serial(std::string_view remote, std::string_view bookmark, std::uint64_t serial);
  [[nodiscard]] Result<void> write_policy_serial(std::string_view remote, std::uint64_t serial);
  // The attestation's serial, or why it does not describe the update.
  [[nodiscard]] std::expected<std::uint64_t, std::string> check_ref_attestation(
      const SignedAttestation& attestation, std::string_view bookmark, const Hash& old_state, const Hash& new_state,
      std::optional<std::uint64_t> last_serial, bool equal_passes);
  // Whether a rule key of the first rule matching the bookmark delegates to `key`.
  bool key_may_update(const Policy& policy, const KeyId& key, std::string_view bookmark);
  [[nodiscard]] std::optional<std::string> store_ref_attestation(std::string_view bookmark, const Hash& old_state,
                                                                 const Hash& new_state,
                                                                 const SignedAttestation& attestation);

  // ---- lazy blobs of a filtered fetch (core/repo/lazy.cpp)
  // Writes `.vek/lazy/<hex>` naming the remote for every blob a replace edit of the changes
  // names that is not stored; the number written.
  [[nodiscard]] Result<std::uint64_t> record_lazy_blobs(std::span<const Hash> changes, std::string_view remote);
  // Writes the one marker `.vek/lazy/<hex>` naming the remote that holds `blob`.
  [[nodiscard]] Result<void> mark_lazy(const Hash& blob, std::string_view remote);

  // ---- shallow repositories (core/repo/shallow.cpp)
  // The changes `.vek/shallow` lists, ascending; empty when the repository is not shallow or
  // the file cannot be read.
  std::vector<Hash> shallow_boundary() const;

 private:
  Repo(Config c, Store s, fs::FileSystem& fs) : config(std::move(c)), store(std::move(s)), fs_(&fs) {}
  static Result<Repo> open_repo_dir(const std::filesystem::path& dir, fs::FileSystem& fs);
  static Result<Repo> open_pointer_file(const std::filesystem::path& dir, fs::FileSystem& fs);
  static Result<Repo> open_found(const std::filesystem::path& canon, fs::FileSystem& fs);

  fs::FileSystem* fs_;
  OpenOptions options_;
  std::vector<std::string> record_warnings_;
};

namespace repo {

// VEK_HOME as given; else $XDG_CONFIG_HOME/vek; else $HOME/.config/vek (`.` for an unset HOME).
std::filesystem::path user_dir();
std::filesystem::path user_keys_dir();
std::filesystem::path user_config_path();

// Removes the three write bits of the file; a symbolic link is left alone, never followed.
[[nodiscard]] Result<void> clear_write_bits(const std::filesystem::path& path);

Error corrupt_workspace_error();

// Hands the decoders of operation, attestation, policy and receipt objects to the integrity
// checks (objects::check_object); opening or creating a repository does it, and doing it again
// is free.
void register_object_checks();

// A bookmark or remote name from a peer that may become part of a path: the local bookmark
// rules, and no leading or trailing "/" and no "." component, so it stays below its directory.
// A remote name (`remote` true) is a single component.
bool sync_name_ok(std::string_view name, bool remote = false);

// A repository with a working copy (or bare) at `path`, with a fresh or a given id.
[[nodiscard]] Result<Repo> init(const std::filesystem::path& path);
[[nodiscard]] Result<Repo> init_with_id(const std::filesystem::path& path, const RepoId& id);
// The same, with `.vek/{name}` holding `text` as the first file written (see Repo::create).
[[nodiscard]] Result<Repo> init_marked(const std::filesystem::path& path, const RepoId& id, const std::string& name,
                                       const std::string& text);
// A bare repository for hosting: unbound, so that the first push into it binds it to the
// pushing repository's id and an existing repository can be hosted there.
[[nodiscard]] Result<Repo> init_bare(const std::filesystem::path& path);
[[nodiscard]] Result<Repo> init_bare_with_id(const std::filesystem::path& path, const RepoId& id);

// A new, not yet stored working-copy change: fresh id, the configured author, now, the
// dependencies sorted and unique, no edits.
Change new_working_copy_change(const Config& config, std::vector<Hash> deps, std::string message);

inline constexpr std::string_view kMergedSuffix = " (merged with a concurrent operation)";
inline constexpr std::string_view kSnapshotSuffix = " (snapshot)";
// The second operation of a command that records two, such as moving the working copy after
// a rewrite: undo takes it back together with the operation before it.
inline constexpr std::string_view kWorkingCopySuffix = " (working copy)";
inline constexpr std::string_view kCorruptCheckpointPointer = "corrupt checkpoint pointer";
// A pointer whose text is no id, or whose id names an object of another kind.
inline bool is_corrupt_checkpoint_pointer(const Error& e) {
  return e.kind == Error::Kind::Msg && e.message() == kCorruptCheckpointPointer;
}

}  // namespace repo

}  // namespace vek
