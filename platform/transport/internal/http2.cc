#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>

#include "platform/transport/internal/nghttp2_handles.h"
#include "platform/transport/internal/wire.h"

namespace platform::transport::internal::wire {

namespace {

constexpr const char* kConnectionLost = "http2: client connection lost";

std::unexpected<Error> Http2Error(int code) {
  return Fail(ErrorKind::kProtocol, fmt::format("http2: {}", nghttp2_strerror(code)));
}

// Fields that HTTP/2 forbids (RFC 9113, 8.2.2) or carries as pseudo-headers.
bool ConnectionSpecific(const std::string& lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "host";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

nghttp2_nv Field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// What the callbacks see of the connection and of the one open stream.
struct Http2Session::State {
  Nghttp2SessionPtr session;
  std::string outgoing;  // frames waiting to be written
  bool goaway = false;
  bool broken = false;
  // The stream in flight.
  int32_t stream = -1;
  bool closed = false;
  uint32_t close_code = 0;
  // The server's last frame of the stream (END_STREAM) arrived: only then
  // is the answer whole.
  bool ended = false;
  bool headers_done = false;
  bool too_large = false;
  std::size_t max_body = 0;
  // Header fields of every HEADERS frame count against one budget: interim
  // answers, the header and the trailers. Past it, or past a handful of
  // interim answers, the connection is given up.
  std::size_t header_bytes = 0;
  std::size_t header_budget = 0;
  bool headers_too_large = false;
  int interim = 0;
  bool too_many_interim = false;
  nethttp::Response response;
  // The request body, sent from `body_offset` on.
  const std::string* body = nullptr;
  std::size_t body_offset = 0;

  // Starts over for the next request.
  void Begin(const Limits& limits, const std::string* request_body) {
    stream = -1;
    closed = false;
    close_code = 0;
    ended = false;
    headers_done = false;
    too_large = false;
    max_body = limits.max_body_bytes;
    header_bytes = 0;
    header_budget = limits.max_header_bytes;
    headers_too_large = false;
    interim = 0;
    too_many_interim = false;
    response = nethttp::Response();
    response.proto = "HTTP/2";
    body = request_body;
    body_offset = 0;
  }

  static State& Of(void* user_data) { return *static_cast<State*>(user_data); }

  static ssize_t Send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    Of(user).outgoing.append(reinterpret_cast<const char*>(data), length);
    return static_cast<ssize_t>(length);
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    State& s = Of(user);
    s.header_bytes += namelen + valuelen;
    if (s.header_bytes > s.header_budget) {
      s.headers_too_large = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    // Trailers are counted, not kept.
    if (frame->hd.stream_id != s.stream || s.headers_done) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      s.response.status_code = std::atoi(v.c_str());
      // No reason phrase on the wire: the standard one, as over HTTP/1.1.
      s.response.status = v + " " + nethttp::StatusText(s.response.status_code);
    } else if (!n.starts_with(':')) {
      s.response.header.Add(n, v);
    }
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    State& s = Of(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) s.goaway = true;
    if (frame->hd.stream_id == s.stream && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) {
      s.ended = true;
    }
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != s.stream || s.headers_done) {
      return 0;
    }
    if (s.response.status_code >= 200) {
      s.headers_done = true;
      return 0;
    }
    // An interim answer: the final one starts afresh.
    if (++s.interim > kMaxInterimAnswers) {
      s.too_many_interim = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    s.response.status_code = 0;
    s.response.status.clear();
    s.response.header = nethttp::Header();
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t stream, const uint8_t* data,
                    size_t len, void* user) {
    State& s = Of(user);
    if (stream != s.stream) return 0;
    if (s.response.body.size() + len > s.max_body) {
      s.too_large = true;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
      return 0;
    }
    s.response.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t stream, uint32_t code, void* user) {
    State& s = Of(user);
    if (stream == s.stream) {
      s.closed = true;
      s.close_code = code;
    }
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    State& s = Of(user);
    const std::size_t n = std::min(length, s.body->size() - s.body_offset);
    std::copy_n(s.body->data() + s.body_offset, n, buf);
    s.body_offset += n;
    if (s.body_offset == s.body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

namespace {

// Hands the frames nghttp2 has queued to the connection.
Status Flush(Http2Session::State& s, Conn& conn, ConnClock::time_point deadline) {
  if (const int rc = nghttp2_session_send(s.session.get()); rc != 0) return Http2Error(rc);
  if (s.outgoing.empty()) return {};
  auto st = conn.WriteAll(s.outgoing, deadline);
  s.outgoing.clear();
  return st;
}

}  // namespace

Result<std::unique_ptr<Http2Session>> Http2Session::Start(std::unique_ptr<Conn> conn,
                                                          const Http2Health& health) {
  std::unique_ptr<Http2Session> h2(new Http2Session());
  h2->conn_ = std::move(conn);
  h2->state_ = std::make_unique<State>();
  h2->health_ = health;
  State& s = *h2->state_;
  Nghttp2CallbacksPtr callbacks;
  {
    nghttp2_session_callbacks* made = nullptr;
    const int rc = nghttp2_session_callbacks_new(&made);
    callbacks.reset(made);
    if (rc != 0) return Fail(ErrorKind::kOther, "http2: out of memory");
  }
  nghttp2_session_callbacks_set_send_callback(callbacks.get(), &State::Send);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &State::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &State::OnFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), &State::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &State::OnClose);
  nghttp2_session* made = nullptr;
  const int rc = nghttp2_session_client_new(&made, callbacks.get(), &s);
  s.session.reset(made);
  if (rc != 0) return Http2Error(rc);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  nghttp2_submit_settings(s.session.get(), NGHTTP2_FLAG_NONE, settings, 1);
  return h2;
}

Http2Session::~Http2Session() = default;

bool Http2Session::Usable() const { return !state_->goaway && !state_->broken; }

bool Http2Session::AnswerStarted() const {
  return state_->response.status_code != 0 || state_->interim > 0;
}

namespace {

// Puts the request on the stream state and queues its frames.
Status Submit(Http2Session::State& s, const Outgoing& out, const Limits& limits) {
  std::vector<std::pair<std::string, std::string>> fields = {{":method", out.method},
                                                             {":scheme", out.scheme},
                                                             {":authority", out.authority},
                                                             {":path", out.target}};
  for (const auto& [name, value] : out.fields) {
    std::string lower = Lower(name);
    if (!ConnectionSpecific(lower)) fields.emplace_back(std::move(lower), value);
  }
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : fields) nva.push_back(Field(name, value));

  s.Begin(limits, *out.body ? &**out.body : nullptr);
  nghttp2_data_provider provider{};
  provider.read_callback = &Http2Session::State::ReadBody;
  s.stream = nghttp2_submit_request(s.session.get(), nullptr, nva.data(), nva.size(),
                                    s.body != nullptr ? &provider : nullptr, nullptr);
  if (s.stream < 0) return Http2Error(s.stream);
  return {};
}

// Hands bytes from the server to nghttp2; the callbacks' verdicts first.
Status Receive(Http2Session::State& s, const char* data, std::size_t size, const Limits& limits) {
  const auto used =
      nghttp2_session_mem_recv(s.session.get(), reinterpret_cast<const uint8_t*>(data), size);
  if (s.headers_too_large) return std::unexpected(HeadersTooLarge(limits.max_header_bytes));
  if (s.too_many_interim) return std::unexpected(TooManyInterimAnswers());
  if (used < 0) return Http2Error(static_cast<int>(used));
  return {};
}

// The answer of a stream that has closed.
Result<nethttp::Response> Outcome(Http2Session::State& s, const Limits& limits) {
  if (s.too_large) return std::unexpected(BodyTooLarge(limits.max_body_bytes));
  if (s.close_code != NGHTTP2_NO_ERROR) {
    return Fail(ErrorKind::kProtocol, fmt::format("stream error: stream ID {}; {}", s.stream,
                                                  nghttp2_http2_strerror(s.close_code)));
  }
  if (s.response.status_code == 0) {
    return Fail(ErrorKind::kProtocol, "http2: the stream ended without an answer");
  }
  // Reset before its end, even with NO_ERROR: the body may be cut short, as
  // inside an HTTP/1.1 body whose connection closes. A failure of the stream
  // like the other resets: the connection itself stays usable. (A body
  // shorter or longer than its Content-Length with END_STREAM is a stream
  // error that nghttp2 raises.)
  if (!s.ended) {
    return Fail(ErrorKind::kProtocol, "http2: the stream ended before the answer did");
  }
  return std::move(s.response);
}

}  // namespace

Status Http2Session::Await(const Limits& limits) {
  State& s = *state_;
  const bool health = health_.read_idle.count() > 0;
  auto last_heard = ConnClock::now();
  bool ping_sent = false;
  for (;;) {
    if (auto st = Flush(s, *conn_, limits.deadline); !st) return st;
    if (s.closed) return {};
    if (!nghttp2_session_want_read(s.session.get())) {
      return Fail(ErrorKind::kNetwork, "http2: connection closed");
    }
    // Wait until the request's deadline, or until the health check is due:
    // a ping after a silence, the connection lost when the ping goes
    // unanswered. Nothing the server sends moves the request's deadline.
    const auto check_due = !health     ? ConnClock::time_point::max()
                           : ping_sent ? last_heard + health_.read_idle + health_.ping_timeout
                                       : last_heard + health_.read_idle;
    const bool deadline_first = limits.deadline <= check_due;
    char buf[16384];
    std::size_t got = 0;
    std::string error;
    switch (conn_->ReadSome(buf, sizeof buf, &got, std::min(limits.deadline, check_due), &error)) {
      case Conn::Read::kData:
        last_heard = ConnClock::now();
        ping_sent = false;
        if (auto st = Receive(s, buf, got, limits); !st) return st;
        break;
      case Conn::Read::kEnd:
        return Fail(ErrorKind::kNetwork, "unexpected EOF");
      case Conn::Read::kFailed:
        return Fail(ErrorKind::kNetwork, error);
      case Conn::Read::kTimeout:
        if (deadline_first) return std::unexpected(TimeoutError(s.headers_done));
        // The ping's own time limit ran out: the path is unresponsive, not
        // closed, so the request is not tried again on another connection.
        if (ping_sent) return Fail(ErrorKind::kTimeout, kConnectionLost);
        nghttp2_submit_ping(s.session.get(), NGHTTP2_FLAG_NONE, nullptr);
        ping_sent = true;
        break;
    }
  }
}

Result<nethttp::Response> Http2Session::RoundTrip(const Outgoing& out, const Limits& limits) {
  State& s = *state_;
  auto done = Submit(s, out, limits);
  if (done) done = Await(limits);
  if (!done) {
    s.broken = true;
    return Forward(done);
  }
  return Outcome(s, limits);
}

}  // namespace platform::transport::internal::wire
