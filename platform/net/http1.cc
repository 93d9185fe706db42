/*
 * Sends one HTTP/1.1 request over an open connection and reads the answer. Http1RoundTrip writes
 * head and body together, then a Reader hands out lines and byte runs from a buffer that it
 * refills from the connection. The status line and fields are parsed first, because together with
 * the request method they decide how the body is delimited: by chunks, by Content-Length or by the
 * end of the stream. The result also says whether the connection can carry another request.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/base/quote.h"
#include "platform/net/wire.h"

namespace platform::net::wire {

namespace {

constexpr const char* kHeaderTimeout = "net/http: timeout awaiting response headers";
constexpr const char* kBodyTimeout = "net/http: timeout reading the response body";
// 1048576 bytes; Line applies it to buffered text in which no line end has been found.
constexpr std::size_t kMaxHeaderBytes = 1u << 20;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The casts matter: std::tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Buffered reading of one answer; every wait is bounded by the idle limit.
class Reader {
 public:
  // Keeps references, so the connection and the limits must outlive the reader.
  Reader(Conn& conn, const Limits& limits) : conn_(conn), limits_(limits) {}

  bool any() const { return any_; }

  // One line without its CR LF.
  Result<std::string> Line(const char* timeout_text) {
    for (;;) {
      // pos_ is the first unconsumed byte. What follows the line stays buffered for the next call,
      // be it Line, Bytes or Rest.
      const auto end = buf_.find('\n', pos_);
      if (end != std::string::npos) {
        std::string line = buf_.substr(pos_, end - pos_);
        pos_ = end + 1;
        // A bare LF ends a line as well.
        if (line.ends_with('\r')) line.pop_back();
        return line;
      }
      if (buf_.size() - pos_ > kMaxHeaderBytes) {
        return Fail(ErrorKind::kTooLarge,
                    fmt::format("net/http: server response headers exceeded {} bytes; aborted",
                                kMaxHeaderBytes));
      }
      if (auto st = Fill(timeout_text); !st) return std::unexpected(st.error());
    }
  }

  // Exactly n bytes appended to `out`.
  Status Bytes(std::size_t n, std::string& out) {
    // The buffer grows until all n bytes are there, so callers compare n with the body cap first.
    while (buf_.size() - pos_ < n) {
      if (auto st = Fill(kBodyTimeout); !st) return st;
    }
    out.append(buf_, pos_, n);
    pos_ += n;
    return {};
  }

  // Everything up to the end of the stream, at most `cap` bytes in all.
  Status Rest(std::string& out, std::size_t cap) {
    for (;;) {
      // Body bytes that arrived along with the header are already in the buffer and have to go out
      // before the next read.
      out.append(buf_, pos_);
      buf_.clear();
      pos_ = 0;
      if (out.size() > cap) return TooLarge(cap);
      auto st = Fill(kBodyTimeout);
      // Fill reports the peer's close as an error, but here it is the regular end of the body. A
      // timeout or a failed read still counts as an error.
      if (!st && ended_) return {};
      if (!st) return st;
    }
  }

  static Status TooLarge(std::size_t cap) {
    return Fail(ErrorKind::kTooLarge, fmt::format("http: response body larger than {} bytes", cap));
  }

 private:
  Status Fill(const char* timeout_text) {
    // Starts the buffer over once all of it is consumed; otherwise new bytes go behind the unread
    // ones.
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    char chunk[16384];
    std::size_t got = 0;
    std::string error;
    // Each refill gets a fresh deadline, so a slow but steady body may take longer than
    // response_timeout in all.
    const auto deadline = ConnClock::now() + limits_.response_timeout;
    switch (conn_.ReadSome(chunk, sizeof chunk, &got, deadline, &error)) {
      case Conn::Read::kData:
        any_ = true;
        buf_.append(chunk, got);
        return {};
      case Conn::Read::kEnd:
        ended_ = true;
        // The text tells an answer that broke off from one that never began.
        return Fail(ErrorKind::kNetwork, any_ ? "unexpected EOF" : "EOF");
      case Conn::Read::kTimeout:
        return Fail(ErrorKind::kTimeout, timeout_text);
      case Conn::Read::kFailed:
        return Fail(ErrorKind::kNetwork, error);
    }
    return Fail(ErrorKind::kNetwork, "read: unknown failure");
  }

  Conn& conn_;
  const Limits& limits_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool any_ = false;
  bool ended_ = false;
};

// Host is the one field added here, so a body's Content-Length has to be among `out.fields`.
std::string RequestHead(const Outgoing& out) {
  std::string head =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", out.method, out.target, out.authority);
  for (const auto& [name, value] : out.fields) head += fmt::format("{}: {}\r\n", name, value);
  head += "\r\n";
  return head;
}

// "HTTP/1.1 200 OK" -> proto, code and status text ("200 OK").
Status ParseStatusLine(const std::string& line, Response& response) {
  const auto bad = [&] {
    return Fail(ErrorKind::kProtocol, fmt::format("malformed HTTP response {}", Quote(line)));
  };
  const auto space = line.find(' ');
  if (space == std::string::npos || !line.starts_with("HTTP/")) return bad();
  response.proto = line.substr(0, space);
  response.status = std::string(Trim(std::string_view(line).substr(space + 1)));
  const std::string_view code = std::string_view(response.status).substr(0, 3);
  int value = 0;
  const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  // Exactly three digits, then a space or nothing: "200 OK" and "204" pass, "2000" fails on its
  // fourth character, "20x" because parsing stops after two, and "099" for being below 100.
  if (ec != std::errc() || end != code.data() + 3 || code.size() != 3 || value < 100 ||
      (response.status.size() > 3 && response.status[3] != ' ')) {
    return Fail(ErrorKind::kProtocol,
                fmt::format("malformed HTTP status code {}", Quote(std::string(code))));
  }
  response.status_code = value;
  return {};
}

// Header lines up to the blank line; a line that starts with white space
// continues the one before it.
Status ReadFields(Reader& reader, Header& header) {
  std::string last;
  for (;;) {
    auto line = reader.Line(kHeaderTimeout);
    if (!line) return std::unexpected(line.error());
    if (line->empty()) return {};
    if ((line->front() == ' ' || line->front() == '\t') && !last.empty()) {
      // The continuation belongs to the last value of that name, so a copy is extended and the
      // whole set put back: "X: a" followed by "  b" becomes "a b".
      auto values = *header.Values(last);
      values.back() += " " + std::string(Trim(*line));
      header.Del(last);
      for (auto& v : values) header.Add(last, std::move(v));
      continue;
    }
    const auto colon = line->find(':');
    if (colon == std::string::npos || colon == 0) {
      return Fail(ErrorKind::kProtocol, fmt::format("malformed MIME header line: {}", *line));
    }
    last = std::string(Trim(std::string_view(*line).substr(0, colon)));
    header.Add(last, std::string(Trim(std::string_view(*line).substr(colon + 1))));
  }
}

// A chunk is a size line in hex, that many bytes, and a line end: "1a;x=y" announces 26 bytes, and
// the part from the semicolon on is ignored. Size 0 ends the data; the trailer lines are still
// read, so that the reader stops where the answer does.
Status ReadChunked(Reader& reader, std::string& body, std::size_t cap) {
  for (;;) {
    auto line = reader.Line(kBodyTimeout);
    if (!line) return std::unexpected(line.error());
    const std::string_view size_text = Trim(std::string_view(*line).substr(0, line->find(';')));
    std::size_t size = 0;
    const auto [end, ec] =
        std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (ec != std::errc() || end != size_text.data() + size_text.size() || size_text.empty()) {
      return Fail(ErrorKind::kProtocol, "malformed chunked encoding");
    }
    if (size == 0) break;
    // Testing the size alone first keeps the sum from wrapping: with 5 bytes in the body and a
    // size of 2^64 - 1, a 64-bit sum would be 4 and pass.
    if (size > cap || body.size() + size > cap) return Reader::TooLarge(cap);
    if (auto st = reader.Bytes(size, body); !st) return st;
    auto crlf = reader.Line(kBodyTimeout);
    if (!crlf) return std::unexpected(crlf.error());
    // The CR LF behind the data reads as an empty line; anything else means that size and data
    // disagree.
    if (!crlf->empty()) return Fail(ErrorKind::kProtocol, "malformed chunked encoding");
  }
  for (;;) {  // trailers, dropped
    auto line = reader.Line(kBodyTimeout);
    if (!line) return std::unexpected(line.error());
    if (line->empty()) return {};
  }
}

// These answers end with their header even if it gives a Content-Length; waiting for a body would
// run into the timeout.
bool HasBody(const std::string& method, int code) {
  return method != "HEAD" && code != 204 && code != 304 && !(code >= 100 && code < 200);
}

// The body by the answer's framing; says whether the connection stays usable.
Result<bool> ReadBody(Reader& reader, const std::string& method, Response& response,
                      std::size_t cap) {
  // HTTP/1.1 connections persist unless the server says "close"; any other version is taken as
  // closing.
  const bool keep =
      response.proto == "HTTP/1.1" && !EqualFold(response.header.Get("Connection"), "close");
  if (!HasBody(method, response.status_code)) return keep;
  const std::string encoding = response.header.Get("Transfer-Encoding");
  if (!encoding.empty()) {
    if (!EqualFold(encoding, "chunked")) {
      return Fail(ErrorKind::kProtocol,
                  fmt::format("unsupported transfer encoding: {}", Quote(encoding)));
    }
    if (auto st = ReadChunked(reader, response.body, cap); !st) return std::unexpected(st.error());
    // The body is decoded by now, so the field would no longer describe it.
    response.header.Del("Transfer-Encoding");
    return keep;
  }
  if (const auto* lengths = response.header.Values("Content-Length")) {
    std::size_t length = 0;
    const std::string& text = lengths->front();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
      return Fail(ErrorKind::kProtocol, fmt::format("bad Content-Length {}", Quote(text)));
    }
    // Refused on the announced length, before waiting for the body.
    if (length > cap) return std::unexpected(Reader::TooLarge(cap).error());
    if (auto st = reader.Bytes(length, response.body); !st) return std::unexpected(st.error());
    return keep;
  }
  if (auto st = reader.Rest(response.body, cap); !st) return std::unexpected(st.error());
  // The peer's close marked the end of the body, so the connection is used up.
  return false;
}

}  // namespace

// `*nothing_read` stays true until a byte of the answer has arrived, also when the write fails, so
// the caller can tell whether the server had begun to answer. `out.body` is dereferenced even for
// a request without a body.
Result<Http1Result> Http1RoundTrip(Conn& conn, const Outgoing& out, const Limits& limits,
                                   bool* nothing_read) {
  *nothing_read = true;
  std::string message = RequestHead(out);
  if (*out.body) message += **out.body;
  if (auto st = conn.WriteAll(message, ConnClock::now() + limits.response_timeout); !st) {
    return std::unexpected(st.error());
  }
  // One reader serves all rounds of the loop, since a single read may bring an interim answer and
  // the start of the real one.
  Reader reader(conn, limits);
  Http1Result result;
  for (;;) {
    auto line = reader.Line(kHeaderTimeout);
    *nothing_read = !reader.any();
    if (!line) return std::unexpected(line.error());
    // Starts afresh, so that fields of an interim answer do not mix with those of the final one.
    result.response = Response();
    if (auto st = ParseStatusLine(*line, result.response); !st) return std::unexpected(st.error());
    if (auto st = ReadFields(reader, result.response.header); !st) {
      return std::unexpected(st.error());
    }
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    const int code = result.response.status_code;
    // Tested before the loop condition, which would take 101 for an interim answer and wait for
    // another status line.
    if (code == 101) {
      return Fail(ErrorKind::kProtocol, "net/http: unexpected 101 Switching Protocols");
    }
    if (code < 100 || code >= 200) break;
  }
  auto keep = ReadBody(reader, out.method, result.response, limits.max_body_bytes);
  if (!keep) return std::unexpected(keep.error());
  result.reusable = *keep;
  return result;
}

}  // namespace platform::net::wire
