// HTTP/2 through libnghttp2: the library keeps the protocol's state, this file moves bytes
// between it and the connection and runs each complete request as its own task. At most
// `max_streams` requests are open at once on one connection (the library refuses more).
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without it
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/log.hpp"
#include "server/net/connection.hpp"

namespace vek::server::net {

namespace {

constexpr std::size_t kHeaderBytesLimit = 64 * 1024;

struct StreamData {
  std::string method, path;
  Headers headers;
  std::size_t header_bytes = 0;
  std::string body;
  BudgetHold held;  // the body's bytes in the server's budget
  std::uint64_t limit = kBodyLimit;
  bool too_large = false;
  bool answered = false;
  std::optional<std::variant<Reply, Job>> decision;
  Reply reply;
  std::string status_text, length_text;
  std::size_t sent = 0;
  // While the request is being received: when it began, and when its body last brought bytes.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now(), last_data = started;
  std::uint64_t received = 0;
  bool complete = false;  // END_STREAM came
  // A streamed reply: the piece being sent, whether the next is being made, whether it was the last.
  BudgetHold reply_held;
  std::vector<std::uint8_t> pending;
  std::size_t pending_at = 0;
  bool producing = false, source_done = false;
};

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream& stream, Shared& shared) : stream_(stream), shared_(shared) {}
  ~Session() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string initial) {
    if (!start()) co_return;
    if (!initial.empty() && !receive(initial.data(), initial.size())) co_return;
    co_await flush();
    std::vector<char> buf(64 * 1024);
    // Reads and writes run side by side here, so the stream's own time-outs (one per direction,
    // set when an operation starts) do not fit: a watchdog decides when the connection is idle.
    beast::get_lowest_layer(stream_).expires_never();
    progress();
    asio::co_spawn(stream_.get_executor(), watchdog(this->shared_from_this()), asio::detached);
    while (!dead_ && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_))) {
      beast::error_code ec;
      std::size_t n = co_await stream_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (!receive(buf.data(), n)) break;
      co_await flush();
    }
    dead_ = true;
    // A reply still being written must let go of the stream before the connection drops it.
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
    asio::steady_timer wait(stream_.get_executor());
    while (writing_) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

 private:
  void progress() { last_progress_ = std::chrono::steady_clock::now(); }

  // A connection must finish requests, not merely send frames: only a request's body bytes, a
  // finished request and reply bytes taken by the client are progress; PING, SETTINGS and
  // WINDOW_UPDATE are not. A request whose body brings nothing for the read time, or falls behind
  // the slowest rate still counted (64 KiB/s after the read time), is reset and its budget given
  // back. With nothing open the connection may rest for the idle time; with replies open it must
  // take their bytes within the read time. Repository work in progress never counts against it.
  static asio::awaitable<void> watchdog(std::shared_ptr<Session> self) {
    asio::steady_timer tick(self->stream_.get_executor());
    beast::error_code ec;
    while (!self->dead_) {
      tick.expires_after(std::chrono::milliseconds(250));
      co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (self->dead_) break;
      const ServerConfig& config = self->shared_.config;
      const auto now = std::chrono::steady_clock::now();
      bool reset = false;
      for (auto& [id, sd] : self->streams_) {
        if (sd->complete || sd->answered) continue;
        if (now - sd->last_data > config.read_timeout ||
            now - sd->started > transfer_deadline(config.read_timeout, sd->received)) {
          sd->answered = true;
          sd->body = std::string();
          sd->held = BudgetHold();
          nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          reset = true;
        }
      }
      if (reset) co_await self->flush();
      if (self->jobs_ > 0) {
        self->progress();
        continue;
      }
      auto allowed = self->streams_.empty() ? config.idle_timeout : config.read_timeout;
      bool receiving = false;
      for (auto& [id, sd] : self->streams_) receiving |= !sd->complete && !sd->answered;
      if (!receiving && now - self->last_progress_ > allowed) {
        beast::get_lowest_layer(self->stream_).socket().close(ec);  // ends the pending read
        break;
      }
    }
  }

  bool start() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Session::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Session::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Session::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Session::on_close);
    int rv = nghttp2_session_server_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, shared_.config.max_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, std::uint32_t(kHeaderBytesLimit)},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2) == 0;
  }

  bool receive(const char* data, std::size_t n) {
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
    return rv >= 0 && std::size_t(rv) == n;
  }

  // Sends whatever the library has queued; one writer at a time, the others leave it to it.
  asio::awaitable<void> flush() {
    if (writing_ || dead_) co_return;
    writing_ = true;
    auto keep = this->shared_from_this();
    for (;;) {
      std::string out;
      for (;;) {
        const std::uint8_t* chunk = nullptr;
        auto n = nghttp2_session_mem_send(session_, &chunk);
        if (n < 0) {
          dead_ = true;
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(chunk), std::size_t(n));
        if (out.size() >= 256 * 1024) break;
      }
      if (out.empty() || dead_) break;
      beast::error_code ec;
      co_await asio::async_write(stream_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        dead_ = true;
        break;
      }
    }
    writing_ = false;
  }

  void respond(std::int32_t id, StreamData& sd, Reply reply) {
    if (sd.answered) return;
    sd.answered = true;
    sd.reply = std::move(reply);
    sd.status_text = std::to_string(sd.reply.status);
    sd.length_text = std::to_string(sd.reply.body.size());
    std::vector<nghttp2_nv> nv;
    auto add = [&](const char* name, const std::string& value) {
      nv.push_back({(std::uint8_t*)name, (std::uint8_t*)value.data(), std::strlen(name), value.size(),
                    NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", sd.status_text);
    if (!sd.reply.content_type.empty()) add("content-type", sd.reply.content_type);
    if (!sd.reply.stream) add("content-length", sd.length_text);
    nghttp2_data_provider provider{};
    provider.source.ptr = &sd;
    provider.read_callback = &Session::read_body;
    bool has_body = (sd.reply.stream || !sd.reply.body.empty()) && sd.method != "HEAD";
    nghttp2_submit_response(session_, id, nv.data(), nv.size(), has_body ? &provider : nullptr);
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto* sd = static_cast<StreamData*>(source->ptr);
    if (sd->reply.stream) return static_cast<Session*>(user)->read_streamed(id, *sd, buf, length, flags);
    std::size_t n = std::min(length, sd->reply.body.size() - sd->sent);
    std::memcpy(buf, sd->reply.body.data() + sd->sent, n);
    sd->sent += n;
    if (n > 0) static_cast<Session*>(user)->progress();
    if (sd->sent == sd->reply.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }

  // A streamed reply's bytes from the piece at hand; with none left, the next piece is asked of
  // the pool and the stream waits (deferred) until it comes.
  ssize_t read_streamed(std::int32_t id, StreamData& sd, std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
    const std::size_t avail = sd.pending.size() - sd.pending_at;
    if (avail == 0) {
      if (sd.source_done) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      if (!sd.producing) {
        sd.producing = true;
        ++jobs_;
        asio::co_spawn(stream_.get_executor(), produce(this->shared_from_this(), id, sd.reply.stream), asio::detached);
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, avail);
    std::memcpy(buf, sd.pending.data() + sd.pending_at, n);
    sd.pending_at += n;
    progress();
    if (sd.pending_at == sd.pending.size() && sd.source_done) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }

  static asio::awaitable<void> produce(std::shared_ptr<Session> self, std::int32_t id,
                                       std::shared_ptr<BodySource> source) {
    std::vector<std::uint8_t> piece;
    auto more = co_await next_piece(self->shared_, source, piece);
    --self->jobs_;
    if (self->dead_) co_return;
    StreamData* sd = self->find(id);
    if (!sd) co_return;
    sd->producing = false;
    if (!more) {
      // The body cannot be finished: the stream is reset, never ended as if it were whole.
      log_line("500: " + source->label + ": " + more.error());
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    } else {
      sd->pending = std::move(piece);
      sd->pending_at = 0;
      sd->source_done = !*more;
      nghttp2_session_resume_data(self->session_, id);
    }
    self->progress();
    co_await self->flush();
  }

  StreamData* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // The head is complete: the body's limit, and the early answers (too large, no push right).
  void headers_done(std::int32_t id, StreamData& sd) {
    sd.limit = body_limit(sd.path, shared_.config.max_push_bytes);
    sd.decision = check_request(*shared_.state->backend, sd.method, sd.path, sd.headers);
    if (auto* r = std::get_if<Reply>(&*sd.decision); r && r->status == 401) respond(id, sd, *r);
  }

  void request_done(std::int32_t id, StreamData& sd) {
    progress();
    if (sd.answered) return;
    if (sd.too_large) return respond(id, sd, body_too_large());
    if (!sd.decision) headers_done(id, sd);
    if (sd.answered) return;
    if (auto* r = std::get_if<Reply>(&*sd.decision)) return respond(id, sd, *r);
    if (streamed_endpoint(std::get<Job>(*sd.decision).endpoint)) {
      if (!shared_.replies.take(kReplyPiece)) return respond(id, sd, replies_busy());
      sd.reply_held = BudgetHold(shared_.replies, kReplyPiece);
    }
    ++jobs_;
    asio::co_spawn(stream_.get_executor(),
                   work(this->shared_from_this(), id, std::move(std::get<Job>(*sd.decision)), std::move(sd.headers),
                        std::move(sd.body), std::move(sd.held)),
                   asio::detached);
  }

  static asio::awaitable<void> work(std::shared_ptr<Session> self, std::int32_t id, Job job, Headers headers,
                                    std::string body, BudgetHold held) {
    Reply reply = co_await run_job(self->shared_, std::move(job), std::move(headers), std::move(body));
    held = BudgetHold();
    --self->jobs_;
    if (self->dead_) co_return;
    self->progress();
    if (StreamData* sd = self->find(id)) {
      self->respond(id, *sd, std::move(reply));
      co_await self->flush();
    }
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
      self->streams_[frame->hd.stream_id] = std::make_unique<StreamData>();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<Session*>(user);
    StreamData* sd = self->find(frame->hd.stream_id);
    if (!sd) return 0;
    sd->header_bytes += namelen + valuelen + 32;
    if (sd->header_bytes > kHeaderBytesLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") sd->method = std::move(v);
    else if (n == ":path") sd->path = std::move(v);
    else if (!n.starts_with(":")) sd->headers.emplace_back(std::move(n), std::move(v));
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    auto* self = static_cast<Session*>(user);
    StreamData* sd = self->find(id);
    // The rest of a body already answered (413, 401, 503) is dropped and buys no time: the
    // connection goes once it stops finishing requests.
    if (!sd || sd->answered) return 0;
    sd->received += len;
    sd->last_data = std::chrono::steady_clock::now();
    self->progress();
    if (sd->too_large || sd->body.size() + len > sd->limit) {
      sd->too_large = true;
      sd->body.clear();
      sd->body.shrink_to_fit();
      self->respond(id, *sd, body_too_large());
      return 0;
    }
    if (!self->shared_.bodies.take(len)) {
      sd->body.clear();
      sd->body.shrink_to_fit();
      sd->held = BudgetHold();
      self->respond(id, *sd, server_busy());
      return 0;
    }
    if (sd->body.empty()) sd->held = BudgetHold(self->shared_.bodies, 0);
    sd->held.add(len);
    sd->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    StreamData* sd = self->find(frame->hd.stream_id);
    if (!sd) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !sd->decision) self->headers_done(frame->hd.stream_id, *sd);
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      sd->complete = true;
      self->request_done(frame->hd.stream_id, *sd);
    }
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* self = static_cast<Session*>(user);
    self->streams_.erase(id);
    return 0;
  }

  Stream& stream_;
  Shared& shared_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<StreamData>> streams_;
  bool writing_ = false;
  bool dead_ = false;
  std::size_t jobs_ = 0;
  std::chrono::steady_clock::time_point last_progress_{};
};

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http2(Stream& stream, Shared& shared, std::string initial) {
  auto session = std::make_shared<Session<Stream>>(stream, shared);
  co_await session->run(std::move(initial));
}

template asio::awaitable<void> serve_http2<PlainStream>(PlainStream&, Shared&, std::string);
template asio::awaitable<void> serve_http2<TlsStream>(TlsStream&, Shared&, std::string);

}  // namespace vek::server::net
