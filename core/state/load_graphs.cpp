// Building the file graphs a history-only state holds as deferred records: read every graph and
// text blob of the load in one call, fill in the texts of inserts read without them, then build
// the graphs in parallel.
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <tuple>
#include <unordered_set>

#include "core/cbor/cbor.hpp"
#include "core/graph/grow_encoded.hpp"
#include "core/objects/fields.hpp"
#include "core/objects/text_lines.hpp"
#include "core/state/blob_source.hpp"
#include "core/state/graph_stream.hpp"
#include "core/state/state.hpp"
#include "core/store/object_view.hpp"
#include "core/timings/timings.hpp"
#include "core/util/parallel.hpp"

namespace vek {

using objects::ObjResult;
using objects::schema_error;

namespace {

struct Job {
  NodeId node{};
  std::shared_ptr<const DeferredGraph> record;  // never changed by the load
  Bytes* base_blob = nullptr;  // in the load's blob store, freed once a streamed build is done
  std::vector<Lines> texts;  // the lines of each unread insert from `from` on, in order
  // A kept graph of the base and the first `from` pending edits: the build starts from it
  // instead of the base. Read encoded, then decoded on the pool.
  std::optional<BlobSource::KeptBytes> kept_bytes;
  std::optional<FileGraph> kept;
  std::size_t from = 0;
  std::size_t first_ref = 0;  // the text reference of the first unread insert from `from` on
  // Set when the kept graph holds pending entries that are not a prefix of the record: the
  // entries it holds (not applied again) and the text references of the others (read).
  std::vector<bool> held;
  std::vector<bool> wanted_refs;
  std::optional<Hash> key;    // of the whole record, for a record long enough to keep
};

bool unread_insert(const Edit& e) { return e.tag == Edit::Tag::Insert && e.lines.len() == 0; }

// Whether the build applies the record's pending entry `i`, and reads text reference `r`.
bool applies(const Job& j, std::size_t i) { return i >= j.from && (j.held.empty() || !j.held[i]); }
bool wants_ref(const Job& j, std::size_t r) {
  return r >= j.first_ref && (j.wanted_refs.empty() || j.wanted_refs[r]);
}

// A file with a long history of edits since its base is built once and kept: the next build
// starts from the kept graph that lacks the fewest of its edits (a commit adds one, a checkout
// back to an older state takes some away) and applies only those.
constexpr std::size_t kKeepFrom = 8;    // pending changes from which a built graph is kept
constexpr std::size_t kLookBack = 16;   // how many trailing edits a kept graph may lack

// The text references of the unread inserts of the first `count` pending entries.
std::size_t refs_before(const DeferredGraph& record, std::size_t count) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i)
    for (const auto& e : record.pending[i].edits) n += unread_insert(e) ? 1 : 0;
  return n;
}

// Looks up the kept graphs of the jobs with long histories: of a file's kept graphs, the one
// that holds the most of its edits and lacks at most kLookBack of them, found as a prefix of
// the record or, failing that, as its entries oldest by clock. `loaded` is the state the
// records belong to (its changes' clocks), where there is one.
void find_kept(std::vector<Job>& jobs, BlobSource& source, const State* loaded) {
  if (!source.offers_kept_graphs()) return;
  for (auto& j : jobs) {
    const std::size_t n = j.record->pending.size();
    if (n < kKeepFrom) continue;
    j.key = state::prefix_graph_key(j.node, *j.record, n);
    std::vector<BlobSource::KeptName> kept = source.kept_graphs(j.node);
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.edits > b.edits; });
    std::erase_if(kept, [&](const auto& name) { return name.edits > n || n - name.edits > kLookBack; });
    for (const auto& name : kept) {
      const Hash key = name.edits == n ? *j.key : state::prefix_graph_key(j.node, *j.record, name.edits);
      if (key != name.key) continue;
      if (auto bytes = source.kept_graph(j.node, name)) {
        j.kept_bytes = std::move(*bytes);
        j.from = name.edits;
        break;
      }
    }
    if (j.kept_bytes || kept.empty() || !loaded) continue;
    // A record loaded anew lists its entries in the order the load applied them, not the order
    // they were made: a change committed since the graph was kept, or taken in by a merge, can
    // stand before entries the kept graph holds. The entries oldest by clock are tried as the
    // kept graph's instead; its key (over the base and that set) decides.
    std::vector<std::size_t> by_clock(n);
    for (std::size_t i = 0; i < n; ++i) by_clock[i] = i;
    auto clock = [&](std::size_t i) {
      const ChangeMeta* m = loaded->change(j.record->pending[i].change);
      return std::tuple(m ? m->wall : 0, m ? m->logical : 0u, j.record->pending[i].change);
    };
    std::stable_sort(by_clock.begin(), by_clock.end(),
                     [&](std::size_t a, std::size_t b) { return clock(a) < clock(b); });
    for (const auto& name : kept) {
      std::vector<bool> held(n, false);
      for (std::size_t k = 0; k < name.edits; ++k) held[by_clock[k]] = true;
      DeferredGraph subset;
      subset.base = j.record->base;
      for (std::size_t i = 0; i < n; ++i)
        if (held[i]) subset.pending.push_back(PendingEdits{j.record->pending[i].change, {}});
      if (state::prefix_graph_key(j.node, subset, name.edits) != name.key) continue;
      if (auto bytes = source.kept_graph(j.node, name)) {
        j.kept_bytes = std::move(*bytes);
        j.held = std::move(held);
        break;
      }
    }
  }
}

// Kept bytes that do not decode are passed over: that graph is built from its base.
void decode_kept(Job& j) {
  if (!j.kept_bytes) return;
  auto g = FileGraph::decode_encoded(j.kept_bytes->bytes);
  j.kept_bytes.reset();
  if (!g) {
    j.from = 0;
    j.held.clear();
    return;
  }
  j.kept = std::move(*g);
  j.first_ref = refs_before(*j.record, j.from);
  if (j.held.empty()) return;
  j.wanted_refs.assign(j.record->text_refs.size(), false);
  std::size_t r = 0;
  for (std::size_t i = 0; i < j.record->pending.size(); ++i)
    for (const auto& e : j.record->pending[i].edits)
      if (unread_insert(e)) {
        if (r < j.wanted_refs.size()) j.wanted_refs[r] = !j.held[i];
        ++r;
      }
}

// Below this many graphs the load runs on the calling thread: a checkout of a few files
// would spend more on starting threads than on building them.
constexpr std::size_t kParallelJobsFrom = 32;
// Streamed builds (a checkpoint's batches) are shared out from this many bytes of graph blobs to
// grow, however few: a batch ends at about a megabyte of graphs, often a handful of long files,
// and one thread grew them all in turn while the others waited for it.
constexpr std::size_t kParallelBlobBytesFrom = 256u << 10;
// Built from inserted texts instead (a checkpoint made from the changes alone), a graph's
// encoding takes about this many times the texts' bytes; counted the same way, the few long
// files of a batch are shared out rather than built one after the other.
constexpr std::size_t kTextBytesFactor = 3;

template <class F>
void for_each_job(std::size_t n, const F& f, bool worth_sharing = false) {
  if (n < kParallelJobsFrom && !worth_sharing) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  util::parallel_for(std::size_t{0}, n, f);
}

// The lines of each unread insert of `j` from `from` on, in order: from the blobs read (its
// first at `next_text`) or from the changes viewed.
ObjResult<void> fill_texts(Job& j, std::size_t next_text, std::vector<Bytes>& blob_store,
                           const HashMap<Hash, std::shared_ptr<const store::ObjectView>>& change_bytes) {
  std::size_t next_ref = j.first_ref;
  for (std::size_t i = j.from; i < j.record->pending.size(); ++i)
    for (const auto& e : j.record->pending[i].edits) {
      if (!unread_insert(e)) continue;
      if (next_ref >= j.record->text_refs.size()) return schema_error("an insert's text is missing");
      const TextRef& ref = j.record->text_refs[next_ref++];
      if (!applies(j, i)) continue;  // the kept graph holds its lines
      if (ref.kind == TextRef::Kind::Blob) {
        if (next_text >= blob_store.size()) return schema_error("text blobs: wrong count");
        // The lines take the blob's bytes (raw) or a copy of them, and the blob goes now, not
        // with the whole load. Each blob belongs to one job, so jobs filling side by side never
        // share one.
        VEK_TRY(auto lines, objects::decode_lines(std::move(blob_store[next_text]), ref.line_count, ref.form));
        Bytes().swap(blob_store[next_text++]);
        j.texts.push_back(std::move(lines));
      } else {
        const ByteView bytes = change_bytes.at(ref.hash)->body();
        if (ref.start > ref.end || ref.end > bytes.size())
          return schema_error("an inline insert lies outside its change");
        VEK_TRY(auto lines, objects::decode_text_blob_lines(bytes.subspan(ref.start, ref.end - ref.start)));
        j.texts.push_back(std::move(lines));
      }
    }
  return {};
}

// Steps 3 to 6: read what the jobs need and fill in their texts. `blob_store` keeps the read
// contents alive for the build.
ObjResult<void> gather(std::vector<Job>& jobs, BlobSource& source, std::vector<Bytes>& blob_store) {
  std::vector<Hash> blobs;
  std::size_t base_count = 0;
  for (const auto& j : jobs)
    if (j.record->base.kind == GraphBase::Kind::Blob && !j.kept) {
      blobs.push_back(j.record->base.blob);
      ++base_count;
    }
  // Changes are viewed in place: the first change of a large tree holds every file's lines,
  // and only the few ranges the jobs name are decoded.
  HashMap<Hash, std::shared_ptr<const store::ObjectView>> change_bytes;
  for (const auto& j : jobs)
    for (std::size_t r = j.first_ref; r < j.record->text_refs.size(); ++r) {
      if (!wants_ref(j, r)) continue;
      const TextRef& ref = j.record->text_refs[r];
      if (ref.kind == TextRef::Kind::Blob) {
        blobs.push_back(ref.hash);
      } else if (!change_bytes.contains(ref.hash)) {
        auto view = source.view_object(ref.hash);
        if (view && (*view)->kind() != ObjectKind::Change)
          view = std::unexpected(StoreError::wrong_type(ref.hash, std::string(kind_name((*view)->kind())),
                                                        std::string(kind_name(ObjectKind::Change))));
        if (!view) return schema_error("change " + ref.hash.to_hex_prefix(12) + ": " + view.error().to_string());
        change_bytes.emplace(ref.hash, std::move(*view));
      }
    }
  if (!blobs.empty()) {
    auto read = source.read_blobs(blobs);
    if (!read) return schema_error("graph and text blobs: " + read.error().to_string());
    if (read->size() != blobs.size()) return schema_error("graph blobs: wrong count");
    blob_store = std::move(*read);
  }
  std::size_t next_base = 0, next_text = base_count;
  for (auto& j : jobs)
    if (j.record->base.kind == GraphBase::Kind::Blob && !j.kept) j.base_blob = &blob_store[next_base++];

  // Each job's texts from its own references, where they start in the blobs read being known
  // first: the jobs then decode their lines side by side. The first failure in job order is
  // the one told, as filling them in turn would.
  std::vector<std::size_t> first_text(jobs.size());
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    first_text[k] = next_text;
    const Job& j = jobs[k];
    for (std::size_t r = j.first_ref; r < j.record->text_refs.size(); ++r)
      if (wants_ref(j, r) && j.record->text_refs[r].kind == TextRef::Kind::Blob) ++next_text;
  }
  std::vector<std::optional<ObjectError>> errors(jobs.size());
  for_each_job(jobs.size(), [&](std::size_t k) {
    if (auto filled = fill_texts(jobs[k], first_text[k], blob_store, change_bytes); !filled)
      errors[k] = std::move(filled.error());
  });
  for (auto& e : errors)
    if (e) return std::unexpected(std::move(*e));
  return {};
}

// The edits a build of `j` applies, change by change, the unread inserts' texts filled in
// (`filled` holds those copies).
std::vector<graph::ChangeEdits> edits_to_apply(const Job& j, std::deque<Edit>& filled) {
  std::vector<graph::ChangeEdits> out;
  std::size_t next_text = 0;
  for (std::size_t i = j.from; i < j.record->pending.size(); ++i) {
    if (!applies(j, i)) continue;
    const PendingEdits& p = j.record->pending[i];
    graph::ChangeEdits& change = out.emplace_back();
    change.change = p.change;
    for (const auto& e : p.edits) {
      if (unread_insert(e)) {
        Edit copy = e;
        copy.lines = j.texts[next_text++];
        filled.push_back(std::move(copy));
        change.edits.push_back(&filled.back());
      } else {
        change.edits.push_back(&e);
      }
    }
  }
  return out;
}

ObjResult<FileGraph> build(Job& j) {
  FileGraph g;
  const GraphBase& base = j.record->base;
  if (j.kept) {
    g = std::move(*j.kept);
    j.kept.reset();
  } else if (base.kind == GraphBase::Kind::Blob) {
    VEK_TRY(g, FileGraph::decode_blob(*j.base_blob));
    // The graph holds copies of its lines: the blob's bytes go before the edits grow it.
    Bytes().swap(*j.base_blob);
  } else if (base.kind == GraphBase::Kind::Inline) {
    VEK_TRY(g, FileGraph::decode(base.value));
  }
  std::deque<Edit> filled;
  for (const auto& change : edits_to_apply(j, filled))
    g.apply_edits(change.change, std::span<const Edit* const>(change.edits));
  return g;
}

// Steps 1 to 6 over the selected jobs: everything they need from the source read, their texts
// filled in. `blob_store` keeps the read contents alive for the build.
ObjResult<void> gather_jobs(std::vector<Job>& jobs, BlobSource& source, const State* loaded,
                            std::vector<Bytes>& blob_store) {
  for_each_job(jobs.size(), [&](std::size_t i) { state::decode_stored(*jobs[i].record); });
  auto finding = timings::start("graphs: find kept");
  find_kept(jobs, source, loaded);
  finding.finish();
  auto decoding = timings::start("graphs: decode kept");
  for_each_job(jobs.size(), [&](std::size_t i) { decode_kept(jobs[i]); });
  decoding.finish();
  // Told only when it happens: it shows which builds started from kept graphs.
  if (std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.kept.has_value(); }))
    (void)timings::start("graphs:   some from kept graphs");
  auto gathering = timings::start("graphs: gather");
  VEK_CHECK(gather(jobs, source, blob_store));
  gathering.finish();
  return {};
}

// Where `j` can be grown from its base graph blob's bytes rather than built: nothing kept or
// held back, every pending change applied on top of the blob.
bool growable(const Job& j) { return j.base_blob && !j.kept && j.from == 0 && j.held.empty(); }

// Where `j` has no base and its first change inserts all its lines between the start and the
// end, and nothing is kept or held back: that graph's encoding is made from the lines and grown
// by the changes after it.
bool starts_with_whole_insert(const Job& j) {
  if (j.record->base.kind != GraphBase::Kind::None || j.kept || j.from != 0 || !j.held.empty() ||
      j.record->pending.empty())
    return false;
  const auto& first = j.record->pending[0].edits;
  return first.size() == 1 && first[0].tag == Edit::Tag::Insert && first[0].after.is_start() &&
         first[0].before.is_end();
}

// The encoding of `j` (see starts_with_whole_insert) without building its graph; none where it
// could not be made so, and the graph is built instead.
std::optional<Bytes> encode_from_whole_insert(const Job& j) {
  std::deque<Edit> filled;
  const std::vector<graph::ChangeEdits> changes = edits_to_apply(j, filled);
  return graph::grow_whole_insert(changes[0].change, changes[0].edits[0]->lines, std::span(changes).subspan(1));
}

// The build of gathered jobs; the results keep job order. With a sink, each graph goes to it as
// soon as it is built (and is kept first, where the source keeps graphs), and the result is
// empty. With `encoded` instead, each goes to it as its encoding: grown from its graph blob where
// the source keeps no graphs and the blob is in the encoder's form, else built and encoded.
ObjResult<std::vector<std::pair<NodeId, FileGraph>>> build_jobs(std::vector<Job>& jobs, BlobSource& source,
                                                                const state::GraphSink* sink,
                                                                const state::EncodedSink* encoded = nullptr) {
  auto building = timings::start("graphs: build");
  const bool handed_on = sink != nullptr || encoded != nullptr;
  std::vector<std::optional<FileGraph>> graphs(handed_on ? 0 : jobs.size());
  std::vector<std::optional<ObjectError>> errors(jobs.size());
  std::mutex keeping_mu;
  std::atomic<bool> any_grown{false};
  // Handed on, the largest graph blobs go first: one begun last would hold up the rest alone.
  std::vector<std::size_t> order(jobs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto blob_bytes = [&](std::size_t i) { return jobs[i].base_blob ? jobs[i].base_blob->size() : 0; };
  std::size_t total_blob_bytes = 0, total_text_bytes = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    total_blob_bytes += blob_bytes(i);
    if (!encoded) continue;
    const Job& j = jobs[i];
    for (const Lines& text : j.texts) total_text_bytes += static_cast<std::size_t>(text.byte_len());
    for (std::size_t p = j.from; p < j.record->pending.size(); ++p)
      for (const Edit& e : j.record->pending[p].edits)
        if (e.tag == Edit::Tag::Insert) total_text_bytes += static_cast<std::size_t>(e.lines.byte_len());
  }
  const bool share = handed_on && jobs.size() > 1 &&
                     total_blob_bytes + kTextBytesFactor * total_text_bytes >= kParallelBlobBytesFrom;
  if (share)
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return blob_bytes(a) > blob_bytes(b); });
  for_each_job(jobs.size(), [&](std::size_t k) {
    const std::size_t i = order[k];
    Job& j = jobs[i];
    // What only this build needed goes before the next one starts.
    auto let_go_of_inputs = [&j] {
      if (j.base_blob) Bytes().swap(*j.base_blob);
      std::vector<Lines>().swap(j.texts);
    };
    if (encoded && !source.keeps_graphs() && starts_with_whole_insert(j)) {
      if (auto made = encode_from_whole_insert(j)) {
        let_go_of_inputs();
        (*encoded)(i, std::move(*made));
        return;
      }
    }
    if (encoded && !source.keeps_graphs() && growable(j)) {
      std::deque<Edit> filled;
      if (auto grown = graph::grow_encoded(*j.base_blob, edits_to_apply(j, filled))) {
        any_grown.store(true, std::memory_order_relaxed);
        let_go_of_inputs();
        (*encoded)(i, std::move(*grown));
        return;
      }
    }
    auto g = build(j);
    if (!g) {
      errors[i] = std::move(g.error());
      return;
    }
    if (!handed_on) {
      graphs[i] = std::move(*g);
      return;
    }
    let_go_of_inputs();
    Bytes bytes;
    if (j.key && (j.from != j.record->pending.size() || !j.held.empty()) && source.keeps_graphs()) {
      g->encode_to(bytes);
      std::lock_guard lock(keeping_mu);
      source.keep_graph(j.node, BlobSource::KeptName{*j.key, j.record->pending.size()}, bytes);
    }
    if (!encoded) {
      (*sink)(i, std::move(*g));
      return;
    }
    // The graph goes before its encoding is handed on (the one made for keeping, when it was).
    {
      const FileGraph built = std::move(*g);
      if (bytes.empty()) built.encode_to(bytes);
    }
    (*encoded)(i, std::move(bytes));
  }, share);
  for (auto& e : errors)
    if (e) return std::unexpected(std::move(*e));
  building.finish();
  // Told only when it happens, as the builds from kept graphs are.
  if (any_grown.load()) (void)timings::start("graphs:   some grown from graph blobs");
  if (handed_on) return std::vector<std::pair<NodeId, FileGraph>>{};
  auto keeping = timings::start("graphs: keep");
  // Kept for the next build, unless it started from the graph kept under this very key.
  for (std::size_t i = 0; i < jobs.size() && source.keeps_graphs(); ++i) {
    const Job& j = jobs[i];
    if (!j.key || (j.from == j.record->pending.size() && j.held.empty())) continue;
    Bytes encoded_graph;
    graphs[i]->encode_to(encoded_graph);
    source.keep_graph(j.node, BlobSource::KeptName{*j.key, j.record->pending.size()}, encoded_graph);
  }
  std::vector<std::pair<NodeId, FileGraph>> out;
  out.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) out.emplace_back(jobs[i].node, std::move(*graphs[i]));
  return out;
}

// The whole pipeline over the selected jobs (see build_jobs).
ObjResult<std::vector<std::pair<NodeId, FileGraph>>> run(std::vector<Job> jobs, BlobSource& source,
                                                         const State* loaded,
                                                         const state::GraphSink* sink = nullptr) {
  std::vector<Bytes> blob_store;
  VEK_CHECK(gather_jobs(jobs, source, loaded, blob_store));
  return build_jobs(jobs, source, sink);
}

// What gather_graphs_of hands over for the build.
struct Gathered {
  std::vector<Job> jobs;
  std::vector<Bytes> blob_store;  // the jobs' base blobs point into it
};

std::vector<Job> jobs_of(const State& state, std::span<const NodeId> nodes) {
  auto empty = std::make_shared<const DeferredGraph>();
  std::vector<Job> jobs;
  jobs.reserve(nodes.size());
  for (const auto& n : nodes) {
    auto it = state.deferred->find(n);
    jobs.push_back(Job{n, it == state.deferred->end() ? empty : it->second, nullptr, {}});
  }
  return jobs;
}

}  // namespace

// The records stay in the map until every graph is built, so a failed load leaves the state as
// it was: a later caller never sees those files as empty.
ObjResult<void> State::load_graphs_of(std::span<const NodeId> nodes, BlobSource& source) {
  if (!deferred) return {};
  std::vector<Job> jobs;
  std::unordered_set<NodeId> seen;
  for (const auto& n : nodes) {
    auto it = deferred->find(n);
    if (it == deferred->end() || !seen.insert(n).second) continue;
    jobs.push_back(Job{n, it->second, nullptr, {}});
  }
  VEK_TRY(auto built, run(std::move(jobs), source, this));
  for (auto& [node, graph] : built) {
    std::shared_ptr<const DeferredGraph> record = deferred->at(node);
    deferred->erase(node);
    auto g = std::make_shared<FileGraph>(std::move(graph));
    this->built.insert_or_assign(node, BuiltBasis{std::move(record), {}, g.get()});
    graphs.insert_or_assign(node, std::move(g));
  }
  return {};
}

bool State::let_go_of_graph(const NodeId& node) {
  if (!deferred || deferred->contains(node)) return false;
  auto g = graphs.find(node);
  auto b = built.find(node);
  if (g == graphs.end() || b == built.end() || b->second.graph != g->second.get() || !b->second.applied.empty() ||
      !b->second.record)
    return false;
  // The map held the record before the build and it was never changed since: it is the map's
  // again (a later edit copies it first while anyone else holds it).
  deferred->insert_or_assign(node, std::const_pointer_cast<DeferredGraph>(std::move(b->second.record)));
  built.erase(b);
  graphs.erase(g);
  return true;
}

ObjResult<void> State::load_graphs(BlobSource& source) {
  if (!deferred) return {};
  std::vector<Job> jobs;
  jobs.reserve(deferred->size());
  for (const auto& [node, record] : *deferred) jobs.push_back(Job{node, record, nullptr, {}});
  VEK_TRY(auto built, run(std::move(jobs), source, this));
  for (auto& [node, graph] : built) graphs.insert_or_assign(node, std::make_shared<FileGraph>(std::move(graph)));
  deferred.reset();
  return {};
}

ObjResult<std::vector<std::pair<NodeId, FileGraph>>> State::read_graphs_of(std::span<const NodeId> nodes,
                                                                            BlobSource& source) const {
  if (!deferred) return std::vector<std::pair<NodeId, FileGraph>>{};
  return run(jobs_of(*this, nodes), source, this);
}

ObjResult<void> state::each_graph_of(const State& state, std::span<const NodeId> nodes, BlobSource& source,
                                     const GraphSink& sink) {
  if (!state.deferred) return {};
  VEK_TRY(auto none, run(jobs_of(state, nodes), source, &state, &sink));
  (void)none;
  return {};
}

ObjResult<std::optional<state::WholeInsert>> state::whole_insert_of(const State& state, const NodeId& node,
                                                                    BlobSource& source, std::size_t min_lines) {
  using Out = std::optional<WholeInsert>;
  if (!state.deferred) return Out{};
  auto it = state.deferred->find(node);
  if (it == state.deferred->end()) return Out{};
  const DeferredGraph& record = *it->second;
  state::decode_stored(record);
  if (record.base.kind != GraphBase::Kind::None || record.pending.size() != 1 || record.pending[0].edits.size() != 1)
    return Out{};
  const Edit& e = record.pending[0].edits[0];
  if (e.tag != Edit::Tag::Insert || !e.after.is_start() || !e.before.is_end()) return Out{};
  const Hash& change = record.pending[0].change;
  if (!unread_insert(e)) return e.lines.len() >= min_lines ? Out{WholeInsert{change, e.lines}} : Out{};
  // Only a text blob says its length before it is read.
  if (record.text_refs.size() != 1 || record.text_refs[0].kind != TextRef::Kind::Blob ||
      record.text_refs[0].line_count < min_lines)
    return Out{};
  std::vector<Job> jobs;
  jobs.push_back(Job{node, it->second, nullptr, {}});
  std::vector<Bytes> blob_store;
  VEK_CHECK(gather(jobs, source, blob_store));
  if (jobs[0].texts.size() != 1) return schema_error("an insert's text is missing");
  return Out{WholeInsert{change, std::move(jobs[0].texts[0])}};
}

std::size_t state::GatheredGraphs::size() const {
  return impl ? std::static_pointer_cast<Gathered>(impl)->jobs.size() : 0;
}

ObjResult<state::GatheredGraphs> state::gather_graphs_of(const State& state, std::span<const NodeId> nodes,
                                                         BlobSource& source) {
  GatheredGraphs out;
  if (!state.deferred || nodes.empty()) return out;
  auto g = std::make_shared<Gathered>();
  g->jobs = jobs_of(state, nodes);
  VEK_CHECK(gather_jobs(g->jobs, source, &state, g->blob_store));
  out.impl = std::move(g);
  return out;
}

ObjResult<void> state::encode_gathered(GatheredGraphs gathered, BlobSource& source, const EncodedSink& sink) {
  if (!gathered.impl) return {};
  auto g = std::static_pointer_cast<Gathered>(std::move(gathered.impl));
  VEK_TRY(auto none, build_jobs(g->jobs, source, nullptr, &sink));
  (void)none;
  return {};
}

ObjResult<void> state::build_gathered(GatheredGraphs gathered, BlobSource& source, const GraphSink& sink) {
  if (!gathered.impl) return {};
  auto g = std::static_pointer_cast<Gathered>(std::move(gathered.impl));
  VEK_TRY(auto none, build_jobs(g->jobs, source, &sink));
  (void)none;
  return {};
}

}  // namespace vek
