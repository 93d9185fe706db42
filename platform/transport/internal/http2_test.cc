#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/transport/internal/wire.h"
#include "platform/transport/internal/wire_testing.h"

namespace platform::transport::internal::wire {
namespace {

using namespace std::chrono_literals;

// How the test server answers the one request it gets.
enum class Answer {
  kNever,         // it keeps the connection (and answers PINGs) but not the stream
  kDeaf,          // it stops reading the connection at all
  kHeaderFlood,   // 2 MB of header fields, compressed to a few kilobytes
  kTrailerFlood,  // a small header, then 2 MB of trailer fields
  kInterimFlood,  // six 103 answers before the final one
  kOk,            // a 103, then 200 with a header field and a trailer
  // 200 and ten bytes of body, then the ways such an answer may end:
  kCutWithLength,     // Content-Length 110, RST_STREAM(NO_ERROR) after the ten bytes
  kCutWithoutLength,  // no Content-Length, RST_STREAM(NO_ERROR) after the ten bytes
  kShortOfLength,     // Content-Length 110, END_STREAM after the ten bytes
  kWholeThenReset,    // Content-Length 10, END_STREAM, then RST_STREAM(NO_ERROR)
};

// A cleartext HTTP/2 server (an nghttp2 server session) on the far end of a
// socket pair, run on its own thread until the client hangs up or the test
// ends.
class Http2Peer {
 public:
  Http2Peer(int fd, Answer answer) : fd_(fd), answer_(answer) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(callbacks, &Http2Peer::Send);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Peer::OnFrame);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Http2Peer::OnFrameSent);
    // The floods below go out as one header block each.
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, 8u << 20);
    nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Http2Peer() {
    stop_ = true;
    thread_.join();
    nghttp2_session_del(session_);
    close(fd_);
  }
  int pings() const { return pings_; }

 private:
  static Http2Peer& Of(void* user) { return *static_cast<Http2Peer*>(user); }

  static ssize_t Send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    const ssize_t n = send(Of(user).fd_, data, length, MSG_NOSIGNAL);
    return n > 0 ? n : ssize_t{NGHTTP2_ERR_CALLBACK_FAILURE};
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Peer& peer = Of(user);
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) ++peer.pings_;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      peer.Respond(frame->hd.stream_id);
    }
    return 0;
  }

  // The reset of a cut answer goes out once its body has: nghttp2 would
  // send it ahead of queued DATA otherwise.
  static int OnFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Http2Peer& peer = Of(user);
    if (frame->hd.type == NGHTTP2_DATA && peer.reset_after_body_) {
      peer.reset_after_body_ = false;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void*) {
    const std::string_view body = "0123456789";
    std::copy_n(body.data(), std::min(length, body.size()), buf);
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(std::min(length, body.size()));
  }

  // 200 and ten bytes of body, with `length` as Content-Length when given;
  // END_STREAM after the body, or else a reset.
  void SubmitTenBytes(int32_t stream, const char* length, bool end_stream) {
    const std::string status = ":status", ok = "200", content_length = "content-length";
    std::vector<nghttp2_nv> head = {Field(status, ok)};
    const std::string length_value = length != nullptr ? length : "";
    if (length != nullptr) head.push_back(Field(content_length, length_value));
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream, nullptr, head.data(), head.size(),
                           nullptr);
    nghttp2_data_provider body{};
    body.read_callback = &Http2Peer::ReadBody;
    nghttp2_submit_data(session_, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, stream,
                        &body);
  }

  static nghttp2_nv Field(const std::string& name, const std::string& value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
  }

  void Respond(int32_t stream) {
    const std::string status = ":status", ok = "200", hint = "103";
    const std::string flood_name = "x-flood", flood_value(1000, 'a');
    // The same field again and again: HPACK sends each repeat as one byte.
    std::vector<nghttp2_nv> flood(2000, Field(flood_name, flood_value));
    std::vector<nghttp2_nv> head = {Field(status, ok)};
    switch (answer_) {
      case Answer::kNever:
        return;
      case Answer::kDeaf:
        deaf_ = true;
        return;
      case Answer::kHeaderFlood:
        head.insert(head.end(), flood.begin(), flood.end());
        nghttp2_submit_response(session_, stream, head.data(), head.size(), nullptr);
        return;
      case Answer::kTrailerFlood:
        nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream, nullptr, head.data(),
                               head.size(), nullptr);
        nghttp2_submit_trailer(session_, stream, flood.data(), flood.size());
        return;
      case Answer::kInterimFlood:
        for (int i = 0; i < 6; ++i) {
          const nghttp2_nv early = Field(status, hint);
          nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream, nullptr, &early, 1, nullptr);
        }
        nghttp2_submit_response(session_, stream, head.data(), head.size(), nullptr);
        return;
      case Answer::kOk: {
        const std::string link = "link", css = "</s.css>", answer = "x-answer", yes = "yes";
        const std::string trailer = "x-trailer", t = "t";
        const nghttp2_nv early[] = {Field(status, hint), Field(link, css)};
        nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream, nullptr, early, 2, nullptr);
        head.push_back(Field(answer, yes));
        nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream, nullptr, head.data(),
                               head.size(), nullptr);
        const nghttp2_nv trailers[] = {Field(trailer, t)};
        nghttp2_submit_trailer(session_, stream, trailers, 1);
        return;
      }
      case Answer::kCutWithLength:
        reset_after_body_ = true;
        SubmitTenBytes(stream, "110", false);
        return;
      case Answer::kCutWithoutLength:
        reset_after_body_ = true;
        SubmitTenBytes(stream, nullptr, false);
        return;
      case Answer::kShortOfLength:
        SubmitTenBytes(stream, "110", true);
        return;
      case Answer::kWholeThenReset:
        reset_after_body_ = true;
        SubmitTenBytes(stream, "10", true);
        return;
    }
  }

  // Serves until the test ends, the client hangs up or 8 s have passed; then
  // closes the connection.
  void Loop() {
    Serve();
    shutdown(fd_, SHUT_RDWR);
  }

  void Serve() {
    const auto give_up = std::chrono::steady_clock::now() + 8s;
    while (!stop_ && std::chrono::steady_clock::now() < give_up) {
      if (nghttp2_session_send(session_) != 0) return;
      if (deaf_) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[16384];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(n)) < 0) return;
    }
  }

  int fd_;
  Answer answer_;
  nghttp2_session* session_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> pings_{0};
  bool deaf_ = false;              // only the server thread
  bool reset_after_body_ = false;  // only the server thread
  std::thread thread_;
};

struct Outcome {
  Result<nethttp::Response> response = Fail(ErrorKind::kOther, "not run");
  int pings = 0;        // the PINGs the server got
  bool usable = false;  // the connection can carry another request
};

Outcome Exchange(Answer answer, const Limits& limits, const Http2Health& health = {}) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Http2Peer peer(fds[1], answer);
  auto session = Http2Session::Start(Conn::Adopt(fds[0]), health);
  EXPECT_TRUE(session) << session.error().Text();
  const std::optional<std::string> body;
  const Outgoing out{"GET", "https", "h:1", "/p", {{"X-Auth-Token", "t"}}, &body};
  Outcome outcome;
  outcome.response = (*session)->RoundTrip(out, limits);
  outcome.pings = peer.pings();
  outcome.usable = (*session)->Usable();
  return outcome;
}

// The final answer's header only: neither the interim answer's fields nor
// the trailers.
TEST(Http2Test, ReadsTheFinalAnswer) {
  const auto o = Exchange(Answer::kOk, Within(5s));
  ASSERT_TRUE(o.response) << o.response.error().Text();
  EXPECT_EQ(o.response->status_code, 200);
  EXPECT_EQ(o.response->proto, "HTTP/2");
  nethttp::Header expected;
  expected.Add("X-Answer", "yes");
  EXPECT_EQ(o.response->header, expected);
}

// PINGs answered keep the connection healthy, but not the request alive.
TEST(Http2Test, AnsweredPingsDoNotExtendTheDeadline) {
  const auto o = Exchange(Answer::kNever, Within(1s), Http2Health{200ms, 1s});
  ASSERT_FALSE(o.response);
  EXPECT_EQ(o.response.error().Text(), "net/http: timeout awaiting response headers");
  EXPECT_TRUE(o.response.error().Is(ErrorKind::kTimeout));
  EXPECT_GE(o.pings, 1);
}

TEST(Http2Test, HealthCheckEndsAConnectionThatStoppedAnswering) {
  const auto o = Exchange(Answer::kDeaf, Within(5s), Http2Health{200ms, 300ms});
  ASSERT_FALSE(o.response);
  EXPECT_EQ(o.response.error().Text(), "http2: client connection lost");
  EXPECT_TRUE(o.response.error().Is(ErrorKind::kTimeout));
}

TEST(Http2Test, RefusesAnswersBeyondTheHeaderBudget) {
  struct Case {
    const char* name;
    Answer answer;
    std::string error;
  };
  const Case cases[] = {
      {"header flood", Answer::kHeaderFlood,
       "net/http: server response headers exceeded 1048576 bytes; aborted"},
      {"trailer flood", Answer::kTrailerFlood,
       "net/http: server response headers exceeded 1048576 bytes; aborted"},
      {"too many interim answers", Answer::kInterimFlood,
       "net/http: too many 1xx informational responses"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto o = Exchange(tc.answer, Within(5s));
    if (o.response) {
      ADD_FAILURE() << "answered with status " << o.response->status_code << " and "
                    << o.response->header.entries().size() << " header names";
      continue;
    }
    EXPECT_EQ(o.response.error().Text(), tc.error);
    EXPECT_TRUE(o.response.error().Is(ErrorKind::kTooLarge));
  }
}

// An answer is whole only with END_STREAM and as long as its Content-Length
// says: a reset before that, whatever its code, fails the request, as a
// connection closed inside an HTTP/1.1 body does; the connection, unlike
// that one, stays usable.
TEST(Http2Test, AnAnswerCutShortFails) {
  struct Case {
    const char* name;
    Answer answer;
    std::optional<ErrorKind> failure;  // none: the answer is whole
  };
  const Case cases[] = {
      {"reset with NO_ERROR, 10 of 110 bytes", Answer::kCutWithLength, ErrorKind::kProtocol},
      {"reset with NO_ERROR, no Content-Length", Answer::kCutWithoutLength, ErrorKind::kProtocol},
      {"END_STREAM after 10 of 110 bytes", Answer::kShortOfLength, ErrorKind::kProtocol},
      {"reset with NO_ERROR after END_STREAM", Answer::kWholeThenReset, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto o = Exchange(tc.answer, Within(5s));
    if (!tc.failure) {
      ASSERT_TRUE(o.response) << o.response.error().Text();
      EXPECT_EQ(o.response->body, "0123456789");
      continue;
    }
    if (o.response) {
      ADD_FAILURE() << "taken whole: status " << o.response->status_code << ", body "
                    << o.response->body;
      continue;
    }
    EXPECT_TRUE(o.response.error().Is(*tc.failure)) << o.response.error().Text();
    EXPECT_TRUE(o.usable) << "a failed stream gave the connection up";
  }
}

}  // namespace
}  // namespace platform::transport::internal::wire
