// Checkpoint payloads: a whole state in one canonical CBOR map, with large file graphs moved
// into graph blobs (version 2), and the three loaders.
#include <algorithm>
#include <tuple>


#include "core/cbor/cbor.hpp"
#include "core/error/unreachable.hpp"
#include "core/objects/fields.hpp"
#include "core/store/blob_hash.hpp"
#include "core/state/blob_source.hpp"
#include "core/state/state.hpp"
#include "core/timings/timings.hpp"
#include "core/util/parallel.hpp"

namespace vek {

using cbor::Value;
using objects::ObjResult;
using objects::schema_error;

namespace {

constexpr std::string_view kHistoryOnly = "a checkpoint needs every file graph; this state was loaded for history only";

// A deferred file has a record in `deferred` and may have no entry in `graphs`, so encoding from
// `graphs` alone could leave it out. An engaged but empty map passes, since nothing is missing
// then.
void refuse_deferred(const State& s) {
  if (s.deferred && !s.deferred->empty()) VEK_UNREACHABLE(kHistoryOnly);
}

// Sorting the keys makes the written order depend on the contents alone, not on how the map
// iterates.
template <class Map>
std::vector<typename Map::key_type> sorted_keys(const Map& m) {
  std::vector<typename Map::key_type> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The payload's map written field by field, each field's values made just before they are
// written and let go of after: the canonical bytes of the whole map built first, without
// holding every change's, the tree's and every file's values beside the bytes at once.
Bytes encode_payload(const State& s, std::uint64_t version, std::span<const Value> files) {
  Bytes out;
  // The head promises five pairs, and keys 0 to 4 follow in ascending order by hand. A new field
  // needs this count raised and its key written in its sorted place, or the bytes no longer decode
  // as one canonical map.
  cbor::write_head(out, cbor::kMap, 5);
  cbor::write_uint(out, 0);
  cbor::write_uint(out, version);
  cbor::write_uint(out, 1);
  cbor::write_head(out, cbor::kArray, s.changes.size());
  for (const auto& h : sorted_keys(s.changes)) cbor::encode_value(s.changes.at(h)->encode(h), out);
  cbor::write_uint(out, 2);
  cbor::encode_value(s.tree.encode(), out);
  cbor::write_uint(out, 3);
  cbor::write_head(out, cbor::kArray, files.size());
  // The entries go out in the order the caller gives; unlike changes and replaces, they are not
  // sorted here.
  for (const Value& f : files) cbor::encode_value(f, out);
  cbor::write_uint(out, 4);
  cbor::write_head(out, cbor::kArray, s.replaces.size());
  // Records are put in canonical order as well as nodes, so two states that gained the same
  // records in a different order write the same bytes.
  for (const auto& node : sorted_keys(s.replaces))
    cbor::encode_value(state::encode_node_replaces(node, state::canonical_records(s.replaces.at(node))), out);
  return out;
}

std::vector<NodeId> sorted_graph_nodes(const State& s) { return sorted_keys(s.graphs); }

// Common decoding steps 1 to 3: the payload's map and its version.
struct Decoded {
  // Owns the decoded tree. The map reference and the graph pointers in FileEntry point into it, so
  // it has to outlive them.
  Value root;
  std::uint64_t version = 0;
  const cbor::Map& map() const { return root.as_map(); }
};

ObjResult<Value> decode_map(ByteView bytes) {
  auto v = cbor::decode(bytes);
  if (!v) return std::unexpected(ObjectError::from_cbor(v.error()));
  if (!v->is_map()) return schema_error("checkpoint payload: expected map");
  return std::move(*v);
}

// Only reads the version; which versions are acceptable is left to each loader.
ObjResult<Decoded> decode_head(ByteView bytes) {
  VEK_TRY(auto root, decode_map(bytes));
  const auto& m = root.as_map();
  auto it = m.find(0);
  if (it == m.end()) return schema_error("missing field 0 (version)");
  if (!it->second.is_uint()) return schema_error("version: expected unsigned integer");
  Decoded d;
  // The version is copied out before `root` is moved, because `m` and `it` refer into `root`.
  d.version = it->second.as_uint();
  d.root = std::move(root);
  return d;
}

// Common step 4: changes, tree and replace records into an empty full state.
ObjResult<State> decode_body(const cbor::Map& m) {
  State s = State::new_full();
  VEK_TRY(auto changes_v, objects::field(m, 1, "changes"));
  VEK_TRY(auto changes, objects::as_array(*changes_v, "changes"));
  s.changes.reserve(changes->size());
  for (const auto& item : *changes) {
    VEK_TRY(auto meta, ChangeMeta::decode(item));
    // A hash listed twice keeps its last entry; the same holds for nodes in the replace list
    // below.
    s.changes.insert_or_assign(meta.first, std::make_shared<const ChangeMeta>(std::move(meta.second)));
  }
  VEK_TRY(auto tree_v, objects::field(m, 2, "tree"));
  VEK_TRY(auto tree, TreeGraph::decode(*tree_v));
  s.tree = std::move(tree);
  VEK_TRY(auto replaces_v, objects::field(m, 4, "replaces"));
  VEK_TRY(auto replaces, objects::as_array(*replaces_v, "replaces"));
  for (const auto& item : *replaces) {
    VEK_TRY(auto entry, state::decode_node_replaces(item));
    s.replaces.insert_or_assign(entry.first, std::move(entry.second));
  }
  return s;
}

struct FileEntry {
  NodeId node{};
  // Points into the decoded payload and is not owned.
  const Value* graph = nullptr;
};

// Key 3 and the shape of each entry.
ObjResult<std::vector<FileEntry>> file_entries(const cbor::Map& m) {
  VEK_TRY(auto files_v, objects::field(m, 3, "files"));
  VEK_TRY(auto files, objects::as_array(*files_v, "files"));
  std::vector<FileEntry> out;
  out.reserve(files->size());
  for (const auto& f : *files) {
    if (!f.is_array()) return schema_error("file: expected array");
    const auto& a = f.as_array();
    if (a.size() != 2) return schema_error("file: expected [node, graph]");
    VEK_TRY(auto node, objects::as_id16(a[0], "node"));
    out.push_back({NodeId::from(node), &a[1]});
  }
  return out;
}

// The caller must already know that the value is a byte string; only its length is checked here.
ObjResult<Hash> blob_ref(const Value& graph) {
  if (graph.as_bytes().size() != 32) return schema_error("graph blob: expected 32 bytes");
  return Hash::from(graph.as_bytes());
}

// A full load; `source` is null for the inline loader.
ObjResult<State> load_full(ByteView payload, BlobSource* source) {
  VEK_TRY(auto d, decode_head(payload));
  if (d.version != 1 && d.version != 2)
    return schema_error("checkpoint payload version " + std::to_string(d.version) + " is not supported");
  VEK_TRY(auto s, decode_body(d.map()));
  VEK_TRY(auto entries, file_entries(d.map()));

  std::vector<Hash> blobs;
  // Maps a blob's place in the request back to its file. With entries inline, blob, inline, blob
  // this holds 1 and 3, so the second buffer read lands in contents[3], and contents[0] and
  // contents[2] stay empty to mark inline graphs.
  std::vector<std::size_t> blob_entry;  // entry index of each blob
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].graph->is_bytes()) continue;
    if (d.version == 1) return schema_error("a version 1 payload holds graphs inline");
    VEK_TRY(auto h, blob_ref(*entries[i].graph));
    blobs.push_back(h);
    blob_entry.push_back(i);
  }
  std::vector<std::optional<Bytes>> contents(entries.size());
  if (!blobs.empty()) {
    // Reached only when some entry names a blob, so a version 2 payload whose graphs are all
    // inline still loads without a source.
    if (!source) return schema_error("a version 2 checkpoint needs its graph blobs");
    auto phase = timings::start("load:   graph blobs read");
    auto read = source->read_blobs(blobs);
    timings::finish(phase);
    if (!read) return schema_error("checkpoint graph blobs: " + read.error().to_string());
    // The loop below indexes the buffers by request position, so a short answer has to stop here.
    if (read->size() != blobs.size()) return schema_error("graph blobs: wrong count");
    for (std::size_t k = 0; k < blobs.size(); ++k) contents[blob_entry[k]] = std::move((*read)[k]);
  }

  std::vector<std::optional<FileGraph>> graphs(entries.size());
  std::vector<std::optional<ObjectError>> errors(entries.size());
  // Each step writes only slot `i` of `graphs` or `errors`, both sized beforehand, so the steps
  // share no slot and need no lock.
  util::parallel_for(std::size_t{0}, entries.size(), [&](std::size_t i) {
    ObjResult<FileGraph> g = [&]() -> ObjResult<FileGraph> {
      if (!contents[i]) return FileGraph::decode(*entries[i].graph);
      return FileGraph::decode_blob(*contents[i]);
    }();
    if (g) graphs[i] = std::move(*g);
    else errors[i] = std::move(g.error());
  });
  // Errors are looked at in entry order after all decoding has ended, so a payload with several
  // bad graphs reports the lowest entry whichever one failed first.
  for (auto& e : errors)
    if (e) return std::unexpected(std::move(*e));
  // Each slot holds a graph by now, since any failure returned above. A node listed twice keeps
  // its later graph.
  for (std::size_t i = 0; i < entries.size(); ++i)
    s.graphs.insert_or_assign(entries[i].node, std::make_shared<FileGraph>(std::move(*graphs[i])));
  return s;
}

}  // namespace

namespace state {

// Orders by change, then old content, then new content, with an absent hash before any present
// one. For one change, a record going from nothing to X therefore comes before one going from X to
// Y.
std::vector<ReplaceRecord> canonical_records(const std::vector<ReplaceRecord>& records) {
  std::vector<ReplaceRecord> out = records;
  std::stable_sort(out.begin(), out.end(), [](const ReplaceRecord& a, const ReplaceRecord& b) {
    return std::tie(a.change, a.old_content, a.new_content) < std::tie(b.change, b.old_content, b.new_content);
  });
  return out;
}

// Keeps the order of `graphs`. An encoding of exactly kInlineGraphLimit bytes becomes a blob
// reference, and one byte less stays inline. For a blob only the hash enters the payload, so its
// bytes must be stored separately for a later load to read them.
std::vector<cbor::Value> checkpoint_file_entries(std::span<const EncodedGraph> graphs) {
  std::vector<cbor::Value> out;
  out.reserve(graphs.size());
  for (const auto& [node, bytes] : graphs) {
    cbor::Array entry;
    entry.push_back(Value::bytes(node.view()));
    if (bytes.size() >= kInlineGraphLimit) {
      entry.push_back(Value::bytes(repo::blob_hash(bytes).view()));
    } else {
      auto v = cbor::decode(bytes);
      if (!v) VEK_UNREACHABLE("an encoded graph decodes");
      entry.push_back(std::move(*v));
    }
    out.push_back(Value::array(std::move(entry)));
  }
  return out;
}

// Reuses a file's stored form without building its graph. No value means that it cannot be reused:
// edits are pending, the inline value has reached the blob limit, or there is no base at all.
std::optional<cbor::Value> unchanged_file_entry(const NodeId& node, const DeferredGraph& record) {
  decode_stored(record);
  if (!record.pending.empty()) return std::nullopt;
  cbor::Array entry;
  entry.push_back(Value::bytes(node.view()));
  switch (record.base.kind) {
    case GraphBase::Kind::Blob:
      entry.push_back(Value::bytes(record.base.blob.view()));
      break;
    case GraphBase::Kind::Inline:
      // A value read from elsewhere than an inline entry could be long enough to be a blob.
      if (cbor::encode(record.base.value).size() >= kInlineGraphLimit) return std::nullopt;
      entry.push_back(record.base.value);
      break;
    case GraphBase::Kind::None:
      return std::nullopt;
  }
  return Value::array(std::move(entry));
}

// Lists blob hashes in file order, repeats included, without looking at the version or decoding
// any graph. Entries with an inline graph, or with fewer than two fields, add nothing.
ObjResult<std::vector<Hash>> checkpoint_graph_blobs(ByteView payload) {
  VEK_TRY(auto root, decode_map(payload));
  VEK_TRY(auto files_v, objects::field(root.as_map(), 3, "files"));
  VEK_TRY(auto files, objects::as_array(*files_v, "files"));
  std::vector<Hash> out;
  for (const auto& f : *files) {
    if (!f.is_array()) return schema_error("file: expected array");
    const auto& a = f.as_array();
    if (a.size() < 2 || !a[1].is_bytes()) continue;
    VEK_TRY(auto h, blob_ref(a[1]));
    out.push_back(h);
  }
  return out;
}

}  // namespace state

// Holds each graph inline whatever its size, so this payload loads without a blob source.
Bytes State::encode_checkpoint_v1() const {
  refuse_deferred(*this);
  cbor::Array files;
  for (const auto& node : sorted_graph_nodes(*this)) {
    cbor::Array entry;
    entry.push_back(Value::bytes(node.view()));
    entry.push_back(graphs.at(node)->encode());
    files.push_back(Value::array(std::move(entry)));
  }
  return encode_payload(*this, 1, files);
}

std::vector<EncodedGraph> State::graph_blobs() const {
  refuse_deferred(*this);
  std::vector<EncodedGraph> out;
  // All slots are made before the parallel step, so the vector does not grow while workers write
  // into their own elements.
  for (const auto& node : sorted_graph_nodes(*this)) out.emplace_back(node, Bytes{});
  util::parallel_for(std::size_t{0}, out.size(), [&](std::size_t i) { graphs.at(out[i].first)->encode_to(out[i].second); });
  return out;
}

Bytes State::encode_checkpoint_v2(std::span<const EncodedGraph> graph_list) const {
  return encode_checkpoint_v2_entries(state::checkpoint_file_entries(graph_list));
}

// Does not refuse deferred graphs, because the files come from `entries` and not from `graphs`.
// The caller must supply an entry for each file, in the order to be written.
Bytes State::encode_checkpoint_v2_entries(std::span<const cbor::Value> entries) const {
  return encode_payload(*this, 2, entries);
}

ObjResult<State> State::load_checkpoint(ByteView payload, BlobSource& source) {
  return load_full(payload, &source);
}

ObjResult<State> State::load_checkpoint_inline(ByteView payload) { return load_full(payload, nullptr); }

// Leaves version 2 file graphs as deferred records: a blob is noted by its hash and never read.
// Other versions go to the full loader, which takes version 1 and rejects the rest.
ObjResult<State> State::load_checkpoint_for_history(ByteView payload) {
  VEK_TRY(auto d, decode_head(payload));
  if (d.version != 2) return load_full(payload, nullptr);
  VEK_TRY(auto s, decode_body(d.map()));
  VEK_TRY(auto entries, file_entries(d.map()));
  DeferredMap deferred;
  deferred.reserve(entries.size());
  for (const auto& e : entries) {
    auto record = std::make_shared<DeferredGraph>();
    if (e.graph->is_bytes()) {
      VEK_TRY(auto h, blob_ref(*e.graph));
      record->base = GraphBase::from_blob(h);
    } else {
      record->base = GraphBase::from_value(*e.graph);
    }
    deferred.insert_or_assign(e.node, std::move(record));
  }
  // Set even when there are no files. With files present, encode_checkpoint_v1 and graph_blobs
  // refuse this state for as long as records remain here.
  s.deferred = std::move(deferred);
  return s;
}

}  // namespace vek
