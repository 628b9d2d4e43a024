/*
 * Runs requests one at a time over an HTTP/2 connection, with nghttp2 doing the framing and the
 * caller's Http2Io moving the bytes. Opening a session registers the callbacks and queues the
 * settings, which go out with the first request. An exchange submits a request, then alternates
 * between sending and receiving until the stream ends or something fails. During those calls
 * nghttp2 runs the callbacks, which pass the reply to the handler and leave flags in the shared
 * Impl; the loop reads the flags to choose the outcome. A session can be used again while usable()
 * holds.
 */
#include "core/ops/sync/http2_client.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace vek::sync {

namespace {

// A reply's head is read whole before anything else: this much of names and values at most.
constexpr std::size_t kHeadLimit = 256 * 1024;
// How much the server may send ahead of what was read: the reply is taken as it arrives, so
// this costs no memory of ours, and a large window keeps a long transfer from waiting on us.
constexpr std::int32_t kWindow = 16 << 20;
// Frames are gathered up to this much before a write, so small ones do not each cost a record.
constexpr std::size_t kWriteGather = 64 * 1024;
// A produced body is asked for in pieces of at least this much.
constexpr std::size_t kProducedPiece = 256 * 1024;

}  // namespace

// nghttp2 keeps a raw pointer to this object as its user data, so it must stay at one address; the
// session holds it through a unique_ptr. The fields of the request under way are valid during one
// exchange, which resets them at its start.
struct Http2Session::Impl {
  const Http2Io* io = nullptr;
  nghttp2_session* session = nullptr;
  bool going_away = false;
  std::int32_t last_taken = 0;  // the last stream the server said it would process
  bool broken = false;

  // The one request under way.
  const Http2Handler* handler = nullptr;
  // -1 matches no frame: connection-level frames carry stream 0 and requests have positive ids.
  std::int32_t stream = -1;
  // A view of the caller's bytes, which must stay alive until the exchange returns.
  ByteView body;
  std::size_t body_sent = 0;
  const std::function<std::expected<bool, std::string>(Bytes&, std::size_t)>* produce = nullptr;
  Bytes produced;  // made and not yet framed, from `produced_at` on
  std::size_t produced_at = 0;
  bool produced_all = false;
  bool closed = false;
  std::uint32_t close_code = 0;
  bool stopped = false;
  std::string stop_reason;
  bool headed = false;
  int status = 0;
  std::string location, encoding;
  std::size_t head_bytes = 0;

  ~Impl() {
    if (session) nghttp2_session_del(session);
  }

  static Impl& of(void* user) { return *static_cast<Impl*>(user); }

  // Runs for each header block, so an interim reply's values do not leak into the final one: a 103
  // followed by a 200 leaves the status and location of the 200. `head_bytes` is not cleared, so
  // the limit covers all blocks of a reply together.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Impl& s = of(user);
    if (frame->hd.stream_id == s.stream) {
      s.status = 0;
      s.location.clear();
      s.encoding.clear();
    }
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* user) {
    Impl& s = of(user);
    if (frame->hd.stream_id != s.stream || s.stopped) return 0;
    s.head_bytes += namelen + valuelen;
    if (s.handler->moved) s.handler->moved(namelen + valuelen);
    if (s.head_bytes > kHeadLimit) {
      s.stop("the reply's head is larger than " + std::to_string(kHeadLimit) + " bytes");
      // Submitting the reset here picks CANCEL as its code; the return value tells nghttp2 to give
      // up on this stream while the connection goes on.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.stream, NGHTTP2_CANCEL);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int code = 0;
      // Anything but a digit turns the code into 1000, and it stays there: "200" gives 2, 20, 200,
      // while "2x0" gives 2, 1000, 1000. The bound also keeps a long run of digits from
      // overflowing.
      for (char c : v) code = (c >= '0' && c <= '9' && code < 1000) ? code * 10 + (c - '0') : 1000;
      s.status = code;
    } else if (n == "location") {
      s.location = std::string(v);
    } else if (n == "content-encoding") {
      s.encoding = std::string(v);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Impl& s = of(user);
    // The server takes no new streams after this, but those up to `last_stream_id` may still be
    // answered, so the loop in exchange decides what it means for the current one.
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      s.going_away = true;
      s.last_taken = frame->goaway.last_stream_id;
      return 0;
    }
    // Trailers arrive as a HEADERS frame too; `headed` keeps them from being reported as a second
    // head.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != s.stream || s.headed || s.stopped) return 0;
    if (s.status >= 100 && s.status < 200) return 0;  // an interim reply precedes the real one
    s.headed = true;
    if (s.handler->head) s.handler->head(s.status, s.location, s.encoding);
    return 0;
  }

  static int on_data(nghttp2_session* session, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                     std::size_t len, void* user) {
    Impl& s = of(user);
    if (stream != s.stream || s.stopped) return 0;
    if (s.handler->moved) s.handler->moved(len);
    // A handler returning false wants no more. The stream is cancelled with an empty reason, and
    // data still on its way is dropped by the `stopped` test above.
    if (!s.handler->body(ByteView(data, len))) {
      s.stop("");
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.stream, NGHTTP2_CANCEL);
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Impl& s = of(user);
    // The END_STREAM flag marks the last frame of the request. Without a body that is the HEADERS
    // frame, and the count reported is 0. The frame may still be waiting in flush's buffer at this
    // point.
    if (frame->hd.stream_id == s.stream && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && s.handler->sent)
      s.handler->sent(s.body_sent);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t stream, std::uint32_t code, void* user) {
    Impl& s = of(user);
    if (stream == s.stream) {
      s.closed = true;
      s.close_code = code;
    }
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    Impl& s = of(user);
    if (s.produce) return s.read_produced(buf, length, flags);
    const std::size_t n = std::min(length, s.body.size() - s.body_sent);
    if (n > 0) std::memcpy(buf, s.body.data() + s.body_sent, n);
    s.body_sent += n;
    // Set together with the last bytes, so no extra empty frame is needed to end the body. An
    // empty body sets it at once with n = 0.
    if (s.body_sent == s.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // The next bytes of a produced body; a failure of the producer resets the stream.
  ssize_t read_produced(std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
    // Fills up until a whole frame can be served or the producer is done. For a frame of 16 KiB
    // the producer is asked for 256 KiB, enough for 16 frames. A producer that reports more to
    // come must have appended something, or this loop does not advance.
    while (produced.size() - produced_at < length && !produced_all) {
      if (produced_at > 0) {
        // The bytes already framed are dropped before more are appended, so the buffer does not
        // grow with the length of the body.
        produced.erase(produced.begin(), produced.begin() + std::ptrdiff_t(produced_at));
        produced_at = 0;
      }
      auto more = (*produce)(produced, std::max<std::size_t>(length, kProducedPiece));
      if (!more) {
        stop(std::move(more.error()));
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      // The producer returns true while there is more to come.
      produced_all = !*more;
    }
    const std::size_t n = std::min(length, produced.size() - produced_at);
    if (n > 0) std::memcpy(buf, produced.data() + produced_at, n);
    produced_at += n;
    body_sent += n;
    // Both conditions are needed: the producer may be done while bytes it made still wait for the
    // next frame.
    if (produced_all && produced_at == produced.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void stop(std::string reason) {
    stopped = true;
    stop_reason = std::move(reason);
  }

  std::optional<std::string> start() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return "HTTP/2: out of memory";
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Impl::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Impl::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Impl::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Impl::on_data);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Impl::on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Impl::on_close);
    const int rv = nghttp2_session_client_new(&session, cb, this);
    // The session has its own copy of the callbacks, so the table can go whether or not the
    // creation worked.
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return std::string("HTTP/2: ") + nghttp2_strerror(rv);
    const std::array<nghttp2_settings_entry, 3> settings = {{
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeadLimit)},
    }};
    // The setting covers the window of each stream; the connection's own window, stream 0, has to
    // be raised separately or it would hold transfers to the smaller default. Header list size is
    // advice to the server, and on_header enforces the limit itself.
    if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0 ||
        nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kWindow) != 0)
      return "HTTP/2: the session's settings were refused";
    return std::nullopt;
  }

  // Sends what the session has to send, gathered into writes of a useful size.
  std::optional<std::string> flush() {
    Bytes out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) return std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(n));
      // The bytes belong to nghttp2 and last until the next mem_send call, hence the copy. A
      // result of 0 means nothing is left, and whatever has been gathered is then written, however
      // little.
      if (n > 0) out.insert(out.end(), data, data + n);
      if ((n == 0 || out.size() >= kWriteGather) && !out.empty()) {
        if (auto failed = io->write(ByteView(out))) return failed;
        out.clear();
      }
      if (n == 0) return std::nullopt;
    }
  }

  std::optional<std::string> receive() {
    std::array<std::uint8_t, 64 * 1024> buf;
    auto n = io->read(std::span<std::uint8_t>(buf));
    if (!n) return n.error();
    // The callbacks above run inside this call, so `stopped`, `closed` and `going_away` may have
    // changed when it returns.
    const ssize_t used = nghttp2_session_mem_recv(session, buf.data(), *n);
    if (used < 0) return std::string("HTTP/2: the server broke the protocol: ") + nghttp2_strerror(static_cast<int>(used));
    return std::nullopt;
  }

  std::expected<Http2Outcome, std::string> exchange(const Http2Request& req, const Http2Handler& h,
                                                   const Http2Io& via) {
    handler = &h;
    io = &via;
    closed = stopped = headed = false;
    close_code = 0;
    stop_reason.clear();
    status = 0;
    head_bytes = 0;
    body = req.body ? *req.body : ByteView{};
    body_sent = 0;
    // When a request has both a body and a producer, the producer is used.
    produce = req.produce ? &req.produce : nullptr;
    produced.clear();
    produced_at = 0;
    produced_all = false;

    std::vector<nghttp2_nv> nv;
    auto add = [&](std::string_view name, std::string_view value) {
      // nghttp2 takes non-const pointers but does not write through them, and with no NO_COPY flag
      // it copies names and values when the request is submitted.
      nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE});
    };
    // HTTP/2 requires the names starting with a colon to come before the ordinary headers.
    add(":method", req.method);
    add(":scheme", req.scheme);
    add(":authority", req.authority);
    add(":path", req.path);
    for (const auto& [name, value] : req.headers) add(name, value);
    nghttp2_data_provider provider{};
    provider.read_callback = &Impl::read_body;
    stream = nghttp2_submit_request(session, nullptr, nv.data(), nv.size(), req.body || req.produce ? &provider : nullptr, this);
    // A negative id is an nghttp2 error code. The session is marked broken so that it is not
    // picked for another request.
    if (stream < 0) {
      broken = true;
      return std::unexpected(std::string("HTTP/2: ") + nghttp2_strerror(stream));
    }
    auto fail = [&](std::string why) -> std::expected<Http2Outcome, std::string> {
      broken = true;
      return std::unexpected(std::move(why));
    };
    for (;;) {
      // Sending comes first: the request must be out before a reply can be awaited, and a reset
      // submitted by a callback must leave before the exchange returns.
      if (auto failed = flush()) return fail(std::move(*failed));
      // Tested before `closed`, since a cancelled stream may be closed as well and the caller
      // should learn of the stop and its reason. The connection remains usable.
      if (stopped) return Http2Outcome{Http2Outcome::End::Stopped, stop_reason};
      if (closed) break;
      // Streams above the last one the server named were not processed: with `last_taken` 5,
      // stream 7 can be sent again on a new connection, while stream 5 goes on waiting for its
      // reply.
      if (going_away && stream > last_taken) {
        broken = true;
        return Http2Outcome{Http2Outcome::End::NotProcessed, {}};
      }
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session))
        return fail("the server ended the HTTP/2 connection before its reply");
      if (auto failed = receive()) return fail(std::move(*failed));
    }
    // This code is the server's word that it did no work on the request, so it is told apart from
    // other resets.
    if (close_code == NGHTTP2_REFUSED_STREAM) return Http2Outcome{Http2Outcome::End::NotProcessed, {}};
    // A stream closed without an error but before a final head is no reply either, and counts as a
    // reset.
    if (close_code != NGHTTP2_NO_ERROR || !headed)
      return Http2Outcome{Http2Outcome::End::Reset,
                          std::string("the server reset the request (") + nghttp2_http2_strerror(close_code) + ")"};
    return Http2Outcome{};
  }
};

Http2Session::Http2Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Http2Session::~Http2Session() = default;

std::expected<std::unique_ptr<Http2Session>, std::string> Http2Session::open() {
  auto impl = std::make_unique<Impl>();
  if (auto failed = impl->start()) return std::unexpected(std::move(*failed));
  return std::unique_ptr<Http2Session>(new Http2Session(std::move(impl)));
}

std::expected<Http2Outcome, std::string> Http2Session::exchange(const Http2Request& request,
                                                                const Http2Handler& handler, const Http2Io& io) {
  return impl_->exchange(request, handler, io);
}

// A failed connection and one the server is closing are both ruled out for new requests; a stopped
// or reset stream alone does not rule a session out.
bool Http2Session::usable() const { return !impl_->broken && !impl_->going_away; }

}  // namespace vek::sync
