#include "core/store/compress.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // for the size a context will take
#include <zstd.h>
#include <zstd_errors.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vek::store {
namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;

// A context keeps its tables at the size of the largest body it compressed: at level 9 about
// 1.3 MB up to 128 KB of body, 3.6 MB up to 256 KB, 6.8 MB at 512 KB. A body above kLargeBody
// gets a context of its own for that one compression, so that the threads of a repack do not
// each keep megabytes for the few large bodies they met. The frame is the same whichever
// context makes it: a one-shot compression takes all its parameters from the level and the
// body's size.
constexpr std::size_t kLargeBody = 128u << 10;

// The contexts of large bodies compressed at once take at most this much between them (one
// alone always may): at gc's level a context takes 3.5 MB for a body of 256 KB and 6.6 MB for
// 432 KB, and the threads of a repack each meeting one at the same moment doubled its peak.
constexpr std::size_t kLargeContextsBytes = std::size_t{8} << 20;

class LargeContexts {
 public:
  void acquire(std::size_t bytes) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= kLargeContextsBytes; });
    held_ += bytes;
  }
  void release(std::size_t bytes) {
    {
      std::lock_guard lock(mu_);
      held_ -= bytes;
    }
    room_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable room_;
  std::size_t held_ = 0;
};

LargeContexts& large_contexts() {
  static LargeContexts* all = new LargeContexts();  // never destroyed: threads may still compress at exit
  return *all;
}

// A share of that room for the length of one compression.
class LargeContextShare {
 public:
  LargeContextShare(std::size_t body, int level)
      : bytes_(ZSTD_estimateCCtxSize_usingCParams(ZSTD_getCParams(level, body, 0))) {
    large_contexts().acquire(bytes_);
  }
  ~LargeContextShare() { large_contexts().release(bytes_); }
  LargeContextShare(const LargeContextShare&) = delete;
  LargeContextShare& operator=(const LargeContextShare&) = delete;

 private:
  std::size_t bytes_;
};

ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  return ctx.get();
}

// Frames are made in a buffer that is never cleared, up to kScratchLimit bytes (the bodies a
// kept context takes); larger bodies get a buffer of their own, so that no one keeps a large one
// for the rest of the process.
constexpr std::size_t kScratchLimit = kLargeBody;

// A context and its frame buffer, kept for the next compression of any thread. Kept per thread,
// every thread of the pool that ever compressed held a megabyte of tables to the end (a
// checkpoint's store kept eight at once); kept here, there are only as many as compressions
// ever ran at once, and callers bound that (parallel_for_lanes).
struct Compressor {
  CCtxPtr cctx;
  std::unique_ptr<std::uint8_t[]> scratch;
  std::size_t scratch_size = 0;
};

class Compressors {
 public:
  std::unique_ptr<Compressor> take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    auto c = std::make_unique<Compressor>();
    c->cctx.reset(ZSTD_createCCtx());
    return c;
  }
  void give_back(std::unique_ptr<Compressor> c) {
    if (!c->cctx) return;  // one that could not be made is tried again next time
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(c));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Compressor>> idle_;
};

Compressors& compressors() {
  static Compressors* all = new Compressors();  // never destroyed: threads may still compress at exit
  return *all;
}

// A kept compressor for the length of one compression.
class Lease {
 public:
  Lease() : c_(compressors().take()) {}
  ~Lease() { compressors().give_back(std::move(c_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Compressor& operator*() { return *c_; }

 private:
  std::unique_ptr<Compressor> c_;
};

// Frames whose declared size is at most this are decoded in one call into a buffer of that size.
constexpr std::uint64_t kOneShotLimit = 8u << 20;

}  // namespace

std::expected<std::optional<Bytes>, std::string> compress_if_smaller(ByteView body, int level) {
  if (body.empty()) return std::nullopt;  // nothing is shorter than nothing
  const bool large = body.size() > kLargeBody;
  std::optional<Lease> lease;
  std::optional<LargeContextShare> share;
  if (!large) lease.emplace();
  else share.emplace(body.size(), level);
  CCtxPtr own_cctx = large ? CCtxPtr(ZSTD_createCCtx()) : nullptr;
  ZSTD_CCtx* cctx = large ? own_cctx.get() : (**lease).cctx.get();
  if (!cctx) return std::unexpected("cannot allocate a compression context");
  // Room for one byte less than the body: a frame that does not fit does not gain anything.
  // The frame is made in a buffer that is never cleared and only the frame is copied out:
  // zeroing a buffer the size of every body first cost as much as a tenth of a repack.
  const std::size_t room = body.size() - 1;
  std::unique_ptr<std::uint8_t[]> own;
  std::uint8_t* into = nullptr;
  if (!large && room <= kScratchLimit) {
    Compressor& kept = **lease;
    if (kept.scratch_size < room) {
      kept.scratch.reset(new std::uint8_t[room]);
      kept.scratch_size = room;
    }
    into = kept.scratch.get();
  } else {
    own.reset(new std::uint8_t[room]);
    into = own.get();
  }
  std::size_t n = ZSTD_compressCCtx(cctx, into, room, body.data(), body.size(), level);
  if (ZSTD_isError(n)) {
    if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) return std::nullopt;
    return std::unexpected(ZSTD_getErrorName(n));
  }
  return std::optional<Bytes>(Bytes(into, into + n));
}

std::expected<Bytes, std::string> decompress_exact(ByteView frame, std::uint32_t raw_len) {
  ZSTD_DCtx* dctx = thread_dctx();
  if (!dctx) return std::unexpected("zstd: cannot allocate a decompression context");
  unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared != ZSTD_CONTENTSIZE_ERROR && declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (declared > raw_len)
      return std::unexpected(std::string("zstd: ") + ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
    if (declared < raw_len) return std::unexpected("mismatch");
    if (declared <= kOneShotLimit) {
      Bytes out(raw_len);
      std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size());
      if (ZSTD_isError(n)) return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(n));
      // One frame only: whatever follows it is not part of this object.
      std::size_t frame_len = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
      if (ZSTD_isError(frame_len) || frame_len != frame.size() || n != raw_len) return std::unexpected("mismatch");
      return out;
    }
  }
  // Streaming: the buffer grows as output arrives, never beyond raw_len.
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  Bytes out;
  std::size_t cap = std::min<std::size_t>(raw_len, std::max<std::size_t>(frame.size() * 4, 1 << 16));
  out.resize(cap);
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= raw_len) {
        // Full: the frame must end here without another byte of output.
        std::uint8_t probe;
        ZSTD_outBuffer o{&probe, 1, 0};
        std::size_t r = ZSTD_decompressStream(dctx, &o, &in);
        if (ZSTD_isError(r)) return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(r));
        if (o.pos != 0) return std::unexpected(std::string("zstd: ") + ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
        if (r != 0 || in.pos != in.size) return std::unexpected("mismatch");
        return out;
      }
      out.resize(std::min<std::size_t>(raw_len, out.size() * 2));
    }
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    std::size_t r = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(r)) return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(r));
    produced = o.pos;
    if (r == 0) {  // the frame is complete
      if (in.pos != in.size || produced != raw_len) return std::unexpected("mismatch");
      out.resize(produced);
      return out;
    }
    if (in.pos == in.size && o.pos < o.size) return std::unexpected("mismatch");  // truncated frame
  }
}

bool decompress_into(ByteView frame, std::span<std::uint8_t> into) {
  ZSTD_DCtx* dctx = thread_dctx();
  if (!dctx) return false;
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN || declared != into.size())
    return false;
  const std::size_t n = ZSTD_decompressDCtx(dctx, into.data(), into.size(), frame.data(), frame.size());
  if (ZSTD_isError(n) || n != into.size()) return false;
  // One frame only, as decompress_exact holds it.
  const std::size_t frame_len = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  return !ZSTD_isError(frame_len) && frame_len == frame.size();
}

}  // namespace vek::store
