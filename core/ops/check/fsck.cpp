// The fsck driver and its first two phases: every stored object, then the operation log.
#include "core/ops/check/fsck.hpp"

#include <algorithm>
#include <deque>
#include <span>

#include "core/fs/files.hpp"
#include "core/objects/blob.hpp"
#include "core/ops/check/fsck_run.hpp"
#include "core/store/check_object.hpp"
#include "core/timings/timings.hpp"
#include "core/util/parallel.hpp"
#include "core/util/text.hpp"

namespace vek::check {

std::uint64_t FsckReport::error_count() const {
  return static_cast<std::uint64_t>(
      std::ranges::count_if(problems, [](const FsckFinding& f) { return f.severity == FsckSeverity::Error; }));
}

std::uint64_t FsckReport::warning_count() const {
  return static_cast<std::uint64_t>(
      std::ranges::count_if(problems, [](const FsckFinding& f) { return f.severity == FsckSeverity::Warning; }));
}

// Each batch goes through three steps: read together, decoded in parallel, then recorded one by
// one. Workers write only to their own slot of `checked`; `run` is changed only in the serial
// loop, so it needs no lock.
void fsck_objects(FsckRun& run, const std::vector<Hash>& ids) {
  // Read and decoded on the work pool a batch at a time; the findings keep the order of ids.
  constexpr std::size_t kBatch = 4096;
  // At most one field is set. All stay empty for an object that could not be read, for a sound
  // object of another kind, and for a change that only the full decoder accepts; the reference
  // walk reads such a change again itself.
  struct Checked {
    std::optional<std::string> problem;
    std::optional<StreamedChange> change;
    std::optional<std::vector<Hash>> chunks;
  };
  Store& store = run.repo.store;
  for (std::size_t at = 0; at < ids.size(); at += kBatch) {
    // The last batch is cut to what remains: 10,000 ids make batches of 4096, 4096 and 1808.
    std::span<const Hash> batch = std::span<const Hash>(ids).subspan(at, std::min(kBatch, ids.size() - at));
    std::vector<StoreResult<StoredObject>> objs = store.read_many(batch);
    std::vector<Checked> checked(batch.size());
    util::parallel_for(std::size_t(0), batch.size(), [&](std::size_t i) {
      if (!objs[i]) return;
      const StoredObject& obj = *objs[i];
      Checked& c = checked[i];
      // A change shown sound by the streamed reading needs no value tree; only one that is
      // not takes the full decoder, whose error is the finding.
      if (obj.kind == ObjectKind::Change) {
        c.change = streamed_if_decodes(obj.body, batch[i]);
        if (c.change) return;
      } else if (obj.kind == ObjectKind::Blob) {
        if (auto blob = Blob::decode(obj.body)) {
          c.chunks = std::move(blob->chunks);
          return;
        }
      }
      // Reached by changes and blobs whose quick decoding failed and by every other kind; an empty
      // result means the object is sound.
      c.problem = objects::check_object(obj.kind, obj.body);
    });
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const Hash& id = batch[i];
      ++run.report.objects;
      if (!objs[i]) {
        run.lacking("unreadable object: " + objs[i].error().to_string(), id, false);
        // Later phases look in `reported` before they add a finding, so that an object already
        // told here is not told again under each name that reaches it.
        run.reported.insert(id);
      } else if (checked[i].problem) {
        run.error(std::string(kind_name(objs[i]->kind)) + " object does not decode: " + *checked[i].problem, id);
        run.reported.insert(id);
      } else if (checked[i].change) {
        StreamedChange& change = *checked[i].change;
        // The summary is taken before the change is moved from below, and it is kept for every
        // change streamed here, whatever its size.
        run.changes.emplace(id, summarize(change));
        // kept_edits adds up over the whole run and bounds the memory held. A change that would
        // pass the limit is not kept, yet a smaller one after it still can be.
        if (run.kept_edits + change.change.edits.size() <= FsckRun::kKeptEdits) {
          run.kept_edits += change.change.edits.size();
          run.streamed.emplace(id, std::move(change));
        }
      } else if (checked[i].chunks) {
        run.blob_chunks.emplace(id, std::move(*checked[i].chunks));
      }
    }
  }
}

void fsck_store_files(FsckRun& run) {
  Store& store = run.repo.store;
  for (const AsidePack& a : store.aside_packs())
    run.error("pack index " + a.idx_path.filename().string() + " is damaged (" + a.problem +
                  "); the objects of its pack are left aside",
              std::nullopt, FsckRemedy::RebuildIndex);
  // Only a failure to list the directory stops this; the object scan then tells it.
  if (auto temporaries = store.leftover_temporaries())
    for (const auto& [path, size] : *temporaries)
      run.warning("temporary file " + path.filename().string() + " (" + std::to_string(size) +
                      " bytes) left by an interrupted write",
                  std::nullopt, FsckRemedy::Gc);
}

namespace {

// `child` is empty only for the head, which no operation led to.
struct OpEntry {
  Hash hash;
  std::optional<std::pair<Hash, std::uint64_t>> child;  // the operation naming this one, its wall_ms
};

}  // namespace

// Walks the log breadth first from the head through the parents. A broken operation ends only its
// own branch, because its parents are not known; the others in the queue are still followed.
void fsck_operations(FsckRun& run) {
  auto text = repo::read_file(run.repo.repo_dir / "ops" / "head");
  if (!text) {
    const Error& e = text.error();
    run.error("cannot read .vek/ops/head: " + (e.kind == Error::Kind::Io ? e.io().to_string() : e.to_string()),
              std::nullopt);
    return;
  }
  auto head = Hash::from_hex(repo::trim(*text));
  if (!head) {
    run.error(".vek/ops/head does not hold an object reference", std::nullopt);
    return;
  }
  std::unordered_set<Hash> visited;
  std::deque<OpEntry> queue;
  queue.push_back({*head, std::nullopt});
  while (!queue.empty()) {
    OpEntry entry = std::move(queue.front());
    queue.pop_front();
    // Operations can share a parent, which is then queued more than once; the set lets it be read
    // and counted a single time.
    if (!visited.insert(entry.hash).second) continue;
    // The object scan could not read this one and so could not tell its kind. Only reaching it
    // through the log shows that it is an operation, so the finding made there is corrected here
    // instead of a second one being added.
    if (run.reported.contains(entry.hash)) {
      // An operation lives in this repository's log alone: no remote sends it again.
      run.lacking_objects.erase(entry.hash);
      for (FsckFinding& f : run.report.problems)
        if (f.object == entry.hash) f.remedy = FsckRemedy::None;
      continue;
    }
    auto obj = run.repo.store.read_object(entry.hash);
    if (!obj) {
      if (obj.error().kind == StoreError::Kind::NotFound) {
        std::string from = entry.child ? ", the parent of operation " + entry.child->first.to_hex_prefix(12) : "";
        run.error("operation missing" + from + "; the log is cut here", entry.hash);
      } else {
        run.error("operation unreadable: " + obj.error().to_string(), entry.hash);
      }
      continue;
    }
    if (obj->kind != ObjectKind::Op) {
      run.error("operation unreadable: " +
                    StoreError::wrong_type(entry.hash, std::string(kind_name(obj->kind)), "op").to_string(),
                entry.hash);
      continue;
    }
    // Counted before decoding, so the total includes operations whose body turns out to be
    // damaged.
    ++run.report.ops;
    std::vector<Hash> parents;
    std::uint64_t wall = 0;
    if (auto op = Op::decode(obj->body)) {
      parents = std::move(op->parents);
      // Both layouts of an operation yield the two things the walk needs, its parents and its wall
      // time.
      wall = op->hlc.wall_ms;
    } else if (auto old = Op::decode_v1(obj->body)) {
      parents = std::move(old->parents);
      wall = old->hlc.wall_ms;
    } else {
      run.error("operation does not decode: " + old.error().to_string(), entry.hash);
      continue;
    }
    // The finding goes to the child: with the parent at 5000 ms and the child at 4000 ms, the
    // child is the one timed too early. Equal times pass.
    if (entry.child && wall > entry.child->second)
      run.warning("operation is timed before its parent " + entry.hash.to_hex_prefix(12) + " (a clock was wrong)",
                  entry.child->first);
    for (const Hash& p : parents) queue.push_back({p, std::pair{entry.hash, wall}});
  }
}

// The phases must run in this order: the later ones rely on the summaries, blob chunks and
// reported ids that the object scan leaves in `run`.
Result<FsckReport> fsck(Repo& repo) {
  // The one failure of phase 1 that ends the run: without the list nothing is known.
  FsckRun run{repo};
  {
    auto phase = timings::start("fsck: objects");
    fsck_store_files(run);
    auto ids = repo.store.all_ids();
    if (!ids) return std::unexpected(Error::from_io(std::move(ids.error())));
    fsck_objects(run, *ids);
    timings::finish(phase);
  }
  {
    auto phase = timings::start("fsck: operations");
    fsck_operations(run);
    timings::finish(phase);
  }
  {
    auto phase = timings::start("fsck: references");
    fsck_references(run);
    timings::finish(phase);
  }
  {
    auto phase = timings::start("fsck: states and checkpoints");
    if (auto r = fsck_states_and_checkpoints(run); !r) return std::unexpected(std::move(r.error()));
    timings::finish(phase);
  }
  // Error is 1 and Warning 0, so the greater value goes first; the stable sort keeps each group in
  // the order found.
  std::ranges::stable_sort(run.report.problems, [](const FsckFinding& a, const FsckFinding& b) {
    return static_cast<int>(a.severity) > static_cast<int>(b.severity);
  });
  // Taken only after all phases, because the operation and reference walks still remove ids from
  // these sets or move them from one to the other.
  run.report.lacking_changes = hash::sorted_unique({run.lacking_changes.begin(), run.lacking_changes.end()});
  run.report.lacking_objects = hash::sorted_unique({run.lacking_objects.begin(), run.lacking_objects.end()});
  // `run.report` is a member of a local, which a plain return would copy.
  return std::move(run.report);
}

}  // namespace vek::check
