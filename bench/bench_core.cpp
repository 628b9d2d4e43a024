// Throughput of the object model's hot paths: canonical CBOR of realistic records, object
// naming with BLAKE3, and content-defined chunking. Each reports MB/s through bytes processed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/cbor/cbor.hpp"
#include "core/chunk/chunk.hpp"
#include "core/hash/hash.hpp"
#include "core/objects/blob.hpp"

namespace vek {
namespace {

// Adds a fixed step to a counter and mixes it into 64 bits for every eight bytes, so the same seed
// gives the same bytes on every run. Bytes are taken lowest first, independent of the machine's
// byte order.
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  Bytes out(n);
  std::uint64_t x = seed;
  for (std::size_t i = 0; i < n; i += 8) {
    x += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // The second condition cuts the last word short when n is not a multiple of eight: for n = 20
    // the word at i = 16 writes only four bytes.
    for (std::size_t b = 0; b < 8 && i + b < n; ++b) out[i + b] = static_cast<std::uint8_t>(z >> (8 * b));
  }
  return out;
}

// Source-like text: lines of varying length drawn from a small vocabulary.
Bytes source_text(std::size_t n, std::uint64_t seed) {
  // The index below is taken modulo std::size(words), so words can be added or removed without
  // touching the loop.
  static const char* words[] = {"int",    "return", "const",  "auto", "if",    "for",   "std::string",
                                "value",  "count",  "result", "=",    "+",     "(",     ")",
                                "{",      "}",      ";",      "node", "index", "bytes", "//"};
  Bytes out;
  out.reserve(n);
  std::uint64_t x = seed;
  while (out.size() < n) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // Gives an indent of 0, 2, 4 or 6 spaces.
    int indent = static_cast<int>((x >> 60) % 4) * 2;
    out.insert(out.end(), static_cast<std::size_t>(indent), ' ');
    // Gives 2 to 10 words a line, each followed by a space.
    int count = 2 + static_cast<int>((x >> 40) % 9);
    for (int w = 0; w < count; ++w) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      std::string_view word = words[(x >> 33) % std::size(words)];
      out.insert(out.end(), word.begin(), word.end());
      out.push_back(' ');
    }
    out.push_back('\n');
  }
  // The loop appends whole lines and may overshoot, so the result is cut to exactly n bytes. The
  // last line can therefore end in mid-word without a newline.
  out.resize(n);
  return out;
}

Bytes fixed_bytes(std::size_t n, std::uint64_t seed) { return random_bytes(n, seed); }

// Makes a byte string of 32 bytes, the length of a BLAKE3 hash, which differs with the seed.
cbor::Value hash_value(std::uint64_t seed) { return cbor::Value::bytes(fixed_bytes(32, seed)); }

// A change-shaped record as commit writes one: ids, dependencies, author, clock, message,
// a few tree operations and a few dozen file edits with inline lines.
cbor::Value change_like_record(std::uint64_t seed) {
  // The fields sit under small integer keys, and every part derives from seed with its own offset,
  // so equal seeds build equal records and the ids inside one record differ.
  cbor::Map m;
  m[0] = cbor::Value::uint(3);
  m[1] = cbor::Value::bytes(fixed_bytes(16, seed));
  m[2] = cbor::Value::array({hash_value(seed + 1), hash_value(seed + 2)});
  m[3] = hash_value(seed + 3);
  m[4] = cbor::Value::map({{0, cbor::Value::uint(1765600000000ULL + seed)}, {1, cbor::Value::uint(0)}});
  m[5] = cbor::Value::text("parse the pack index lazily so that opening a store does not read every index\n");
  cbor::Array ops;
  for (std::uint64_t i = 0; i < 6; ++i) {
    cbor::Map op;
    // Cycles the first field through 0, 1, 2, 3, 0, 1 over the six operations.
    op[0] = cbor::Value::uint(i % 4);
    op[1] = cbor::Value::bytes(fixed_bytes(16, seed + 10 + i));
    op[2] = cbor::Value::uint(0);
    op[3] = cbor::Value::bytes(fixed_bytes(16, seed + 20 + i));
    op[4] = cbor::Value::text("file_" + std::to_string(i) + ".cpp");
    ops.push_back(cbor::Value::map(std::move(op)));
  }
  m[6] = cbor::Value::array(std::move(ops));
  cbor::Array edits;
  // One text serves all edits. pos moves through it and is never reset, so successive edits carry
  // successive lines.
  Bytes text = source_text(48 * 1024, seed);
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < 40; ++i) {
    cbor::Map e;
    e[0] = cbor::Value::uint(i % 3 == 2 ? 1 : 0);
    // i % 6 spreads the forty edits over only six ids, so several edits share the same one.
    e[1] = cbor::Value::bytes(fixed_bytes(16, seed + 100 + i % 6));
    // Every third edit (i = 2, 5, ... 38, 13 in all) holds a range with two bounds; the other 27
    // hold inline lines.
    if (i % 3 == 2) {
      cbor::Array ranges;
      ranges.push_back(cbor::Value::map(
          {{0, hash_value(seed + 200 + i)}, {1, cbor::Value::uint(i)}, {2, cbor::Value::uint(i + 4)}}));
      e[2] = cbor::Value::array(std::move(ranges));
    } else {
      e[2] = cbor::Value::array({hash_value(seed + 300 + i), cbor::Value::uint(i)});
      e[3] = cbor::Value::uint(1);
      cbor::Array lines;
      // Takes up to 25 lines. Once the text runs out the list just stays shorter or empty.
      for (int l = 0; l < 25 && pos < text.size(); ++l) {
        std::size_t end = pos;
        while (end < text.size() && text[end] != '\n') ++end;
        // Steps past the newline so that it belongs to the line. If the text ends without one, end
        // + 1 would pass the end and is clamped: in 10 bytes with pos = 6, end goes 10, 11, and
        // back to 10, leaving a line of 4 bytes.
        end = std::min(end + 1, text.size());
        lines.push_back(cbor::Value::bytes(ByteView(text.data() + pos, end - pos)));
        pos = end;
      }
      e[4] = cbor::Value::array(std::move(lines));
    }
    edits.push_back(cbor::Value::map(std::move(e)));
  }
  m[7] = cbor::Value::array(std::move(edits));
  m[8] = cbor::Value::uint(0);
  return cbor::Value::map(std::move(m));
}

void BM_CborEncodeChangeRecord(benchmark::State& state) {
  cbor::Value record = change_like_record(1);
  // Encoded once outside the loop to learn the size the throughput is computed from.
  std::size_t size = cbor::encode(record).size();
  Bytes out;
  for (auto _ : state) {
    // Empties the buffer but keeps using the same one, so the loop measures encoding into a reused
    // buffer instead of a new one each time.
    out.clear();
    cbor::encode_value(record, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["record_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_CborEncodeChangeRecord);

void BM_CborDecodeChangeRecord(benchmark::State& state) {
  Bytes bytes = cbor::encode(change_like_record(1));
  for (auto _ : state) {
    auto v = cbor::decode(bytes);
    // SkipWithError marks the run as failed but does not leave the loop body, so the line below
    // still runs once.
    if (!v) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CborDecodeChangeRecord);

void BM_CborSkipChangeRecord(benchmark::State& state) {
  Bytes bytes = cbor::encode(change_like_record(1));
  for (auto _ : state) {
    // The reader carries its position, so each pass needs a new one to start again at the first
    // byte.
    cbor::Reader r(bytes);
    if (!cbor::skip_value(r)) state.SkipWithError("skip failed");
    benchmark::DoNotOptimize(r.pos);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CborSkipChangeRecord);

// A blob record of a 64 MiB content: a few hundred chunk hashes.
Blob large_blob() {
  Blob b;
  b.length = 64ULL << 20;
  // 700 chunks for 64 MiB means about 94 KiB each. The hashes are made up and no content exists
  // behind them; encoding and decoding need only the list.
  for (std::uint64_t i = 0; i < 700; ++i) b.chunks.push_back(Hash::from(fixed_bytes(32, i)));
  return b;
}

void BM_BlobEncode(benchmark::State& state) {
  Blob b = large_blob();
  std::size_t size = b.encode().size();
  for (auto _ : state) {
    Bytes out = b.encode();
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the bytes of the encoded record, roughly the 700 x 32 = 22,400 bytes of hashes, not the
  // 64 MiB it describes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BlobEncode);

void BM_BlobDecode(benchmark::State& state) {
  Bytes bytes = large_blob().encode();
  for (auto _ : state) {
    auto b = Blob::decode(bytes);
    if (!b) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BlobDecode);

void BM_ObjectId(benchmark::State& state) {
  Bytes body = random_bytes(static_cast<std::size_t>(state.range(0)), 5);
  for (auto _ : state) benchmark::DoNotOptimize(hash::object_id(ObjectKind::Chunk, body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
// Bodies of 4 KiB, 256 KiB and 16 MiB show how the fixed cost per object fades as the body grows.
BENCHMARK(BM_ObjectId)->Arg(4 << 10)->Arg(256 << 10)->Arg(16 << 20);

// Plain one-shot BLAKE3 over a large buffer, comparable with `b3sum --num-threads 1`.
void BM_Blake3OneShot(benchmark::State& state) {
  Bytes body = random_bytes(64 << 20, 6);
  for (auto _ : state) benchmark::DoNotOptimize(hash::blake3(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Blake3OneShot)->Unit(benchmark::kMillisecond);

// The values travel through Arg as plain integers and are cast back in BM_ChunkSplit, so reports
// show them as content:0, content:1 and content:2.
enum Content { kRandom, kZeros, kText };

Bytes content_of(Content c, std::size_t n) {
  switch (c) {
    case kRandom: return random_bytes(n, 7);
    case kZeros: return Bytes(n, 0);
    case kText: return source_text(n, 7);
  }
  // Reached only for a value outside the enum.
  return {};
}

void BM_ChunkSplit(benchmark::State& state) {
  Bytes data = content_of(static_cast<Content>(state.range(0)), 64 << 20);
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto slices = chunk::split(data);
    // Overwritten on each pass; the data does not change, so the last count stands for all.
    chunks = slices.size();
    benchmark::DoNotOptimize(slices.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_ChunkSplit)->ArgName("content")->Arg(kRandom)->Arg(kZeros)->Arg(kText)->Unit(benchmark::kMillisecond);

// What naming a content as a blob costs: cut, name every chunk, encode and name the list.
void BM_ContentBlobId(benchmark::State& state) {
  Bytes data = content_of(kRandom, 64 << 20);
  for (auto _ : state) {
    Blob b;
    b.length = data.size();
    // The slices are views into data, which therefore has to outlive the loop. The chunk names are
    // appended in content order.
    for (ByteView c : chunk::split(data)) b.chunks.push_back(hash::object_id(ObjectKind::Chunk, c));
    benchmark::DoNotOptimize(hash::object_id(ObjectKind::Blob, b.encode()));
  }
  // Counts content bytes, so the figure can be set beside those for splitting and hashing alone.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ContentBlobId)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vek

BENCHMARK_MAIN();
