// HTTP/1.1 exchanges: the request is ours to write, the answer's framing is
// Boost.Beast's parser's to read. What stays here is feeding it the bytes of
// one connection under the request's deadline and budgets, and wording its
// verdicts.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "platform/base/quote.h"
#include "platform/transport/internal/wire.h"

namespace platform::transport::internal::wire {

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using Parser = http::response_parser<http::string_body>;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The first line of `bytes`, without its line end.
std::string_view FirstLine(std::string_view bytes) {
  std::string_view line = bytes.substr(0, bytes.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Bytes read from the connection that no parser has taken yet. Every wait
// ends at the request's deadline.
class Inbox {
 public:
  Inbox(Conn& conn, ConnClock::time_point deadline) : conn_(conn), deadline_(deadline) {}

  std::string_view pending() const { return std::string_view(buf_).substr(pos_); }
  void Take(std::size_t n) { pos_ += n; }
  bool any() const { return any_; }

  // Appends what arrives next; false once the server has closed the stream.
  Result<bool> Fill(bool headers_done) {
    buf_.erase(0, pos_);
    pos_ = 0;
    char chunk[16384];
    std::size_t got = 0;
    std::string error;
    switch (conn_.ReadSome(chunk, sizeof chunk, &got, deadline_, &error)) {
      case Conn::Read::kData:
        any_ = true;
        buf_.append(chunk, got);
        return true;
      case Conn::Read::kEnd:
        return false;
      case Conn::Read::kTimeout:
        return std::unexpected(TimeoutError(headers_done));
      case Conn::Read::kFailed:
        return Fail(ErrorKind::kNetwork, error);
    }
    return Fail(ErrorKind::kNetwork, "read: unknown failure");
  }

 private:
  Conn& conn_;
  const ConnClock::time_point deadline_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool any_ = false;
};

std::unexpected<Error> EndOfStream(const Inbox& in) {
  return Fail(ErrorKind::kNetwork, in.any() ? "unexpected EOF" : "EOF");
}

// Words the parser's refusal of a Content-Length or Transfer-Encoding field
// (`line`), given the fields it accepted before it.
Error FramingError(const error_code& ec, const Parser& parser, std::string_view line) {
  const bool has_length = parser.get().count(http::field::content_length) > 0;
  if (ec == http::error::bad_transfer_encoding ? has_length : parser.chunked()) {
    return Error(ErrorKind::kProtocol,
                 "malformed HTTP response: Content-Length beside Transfer-Encoding");
  }
  if (ec == http::error::bad_transfer_encoding) {
    return Error(ErrorKind::kProtocol, "malformed HTTP response: Transfer-Encoding after chunked");
  }
  if (has_length) {
    return Error(ErrorKind::kProtocol,
                 "malformed HTTP response: conflicting Content-Length values");
  }
  const auto colon = line.find(':');
  const std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
  return Error(ErrorKind::kProtocol, fmt::format("bad Content-Length {}", Quote(Trim(value))));
}

// Words a refusal of the status line or header. `rest` starts at the line the
// parser stopped at; `in_status_line` says whether that is the status line.
Error HeadError(const error_code& ec, const Parser& parser, std::string_view rest,
                bool in_status_line) {
  const std::string_view line = FirstLine(rest);
  if (ec == http::error::header_limit) {
    // Within the budget, only a folded value the parser cannot join.
    return Error(ErrorKind::kTooLarge, "net/http: a folded header value exceeded 4096 bytes");
  }
  if (in_status_line && ec == http::error::bad_status) {
    const std::string_view code = Trim(line.substr(std::min(line.find(' '), line.size())));
    return Error(ErrorKind::kProtocol,
                 fmt::format("malformed HTTP status code {}", Quote(code.substr(0, 3))));
  }
  if (in_status_line) {
    return Error(ErrorKind::kProtocol, fmt::format("malformed HTTP response {}", Quote(line)));
  }
  if (ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding) {
    return FramingError(ec, parser, line);
  }
  return Error(ErrorKind::kProtocol,
               fmt::format("malformed MIME header line: {}", EscapeControls(line)));
}

// Feeds the parser until it has one message's status line and header, which
// it takes from the front of the inbox; the status line as it came is kept
// in `status_line`. `spent` counts the header bytes of the whole answer.
Status ReadHead(Inbox& in, Parser& parser, const Limits& limits, std::size_t& spent,
                std::string& status_line) {
  const std::size_t budget = limits.max_header_bytes;
  std::size_t taken = 0;  // bytes of this message the parser has taken
  for (;;) {
    const std::string_view pending = in.pending();
    if (!pending.empty()) {
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
          budget - std::min(spent, budget), std::numeric_limits<std::uint32_t>::max())));
      error_code ec;
      const std::size_t used =
          parser.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
      if (taken == 0 && used > 0) status_line = FirstLine(pending);
      in.Take(used);
      spent += used;
      if (ec == http::error::body_limit)
        return std::unexpected(BodyTooLarge(limits.max_body_bytes));
      if (ec == http::error::header_limit && spent + in.pending().size() >= budget) {
        return std::unexpected(HeadersTooLarge(budget));
      }
      if (ec && ec != http::error::need_more) {
        return std::unexpected(HeadError(ec, parser, pending.substr(used), taken + used == 0));
      }
      taken += used;
      if (parser.is_header_done()) return {};
      if (spent + in.pending().size() > budget) return std::unexpected(HeadersTooLarge(budget));
    }
    auto more = in.Fill(false);
    if (!more) return Forward(more);
    if (!*more) return EndOfStream(in);
  }
}

// Words a refusal while the body (and a chunked body's trailers) was parsed.
Error BodyError(const error_code& ec, const Parser& parser, std::size_t cap) {
  if (ec == http::error::body_limit) return BodyTooLarge(cap);
  if (ec == http::error::partial_message) return Error(ErrorKind::kNetwork, "unexpected EOF");
  if (parser.chunked()) return Error(ErrorKind::kProtocol, "malformed chunked encoding");
  return Error(ErrorKind::kProtocol, fmt::format("malformed HTTP response: {}", ec.message()));
}

// Feeds the parser until the body ends by the framing it found. Only a
// chunk's size line or the trailers wait unparsed; they spend what is left
// of the header budget.
Status ReadBody(Inbox& in, Parser& parser, std::size_t budget, std::size_t spent, std::size_t cap) {
  parser.eager(true);
  while (!parser.is_done()) {
    const std::string_view pending = in.pending();
    std::size_t used = 0;
    if (!pending.empty()) {
      error_code ec;
      used = parser.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
      in.Take(used);
      if (ec && ec != http::error::need_more) return std::unexpected(BodyError(ec, parser, cap));
      if (parser.is_done()) break;
      if (spent + in.pending().size() > budget) return std::unexpected(HeadersTooLarge(budget));
    }
    if (used > 0 && !in.pending().empty()) continue;
    auto more = in.Fill(true);
    if (!more) return Forward(more);
    if (!*more) {
      error_code ec;
      parser.put_eof(ec);
      if (ec) return std::unexpected(BodyError(ec, parser, cap));
    }
  }
  return {};
}

// The final answer's status, protocol and header fields, in their order.
Status TakeHead(const Parser& parser, std::string_view status_line, nethttp::Response& response) {
  const auto& message = parser.get();
  const int code = static_cast<int>(message.result_int());
  if (code < 100) {
    return Fail(ErrorKind::kProtocol,
                fmt::format("malformed HTTP status code {}", Quote(fmt::format("{:03}", code))));
  }
  response.status_code = code;
  response.status = std::string(Trim(status_line.substr(status_line.find(' ') + 1)));
  response.proto = fmt::format("HTTP/{}.{}", message.version() / 10, message.version() % 10);
  for (const auto& field : message) {
    response.header.Add(field.name_string(), std::string(field.value()));
  }
  const auto* encodings = response.header.Values("Transfer-Encoding");
  if (encodings == nullptr || parser.is_done()) return {};
  if (encodings->size() != 1 || !EqualFold(encodings->front(), "chunked")) {
    return Fail(ErrorKind::kProtocol,
                fmt::format("unsupported transfer encoding: {}", Quote(encodings->front())));
  }
  response.header.Del("Transfer-Encoding");  // the body is no longer chunked
  return {};
}

// Two Content-Length values that agree are read, but a reader before us may
// have taken them otherwise; the connection is not trusted with more.
bool AmbiguousLength(const Parser& parser) {
  const auto lengths = parser.get().equal_range(http::field::content_length);
  const auto count = std::distance(lengths.first, lengths.second);
  return count > 1 || (count == 1 && lengths.first->value().find(',') != std::string_view::npos);
}

std::string RequestHead(const Outgoing& out) {
  std::string head =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", out.method, out.target, out.authority);
  for (const auto& [name, value] : out.fields) head += fmt::format("{}: {}\r\n", name, value);
  head += "\r\n";
  return head;
}

Result<Http1Result> ReadAnswer(Inbox& in, const std::string& method, const Limits& limits) {
  std::size_t spent = 0;  // header bytes of interim answers and the final one
  for (int interim = 0;;) {
    Parser parser;
    parser.body_limit(limits.max_body_bytes);
    if (method == "HEAD") parser.skip(true);
    std::string status_line;
    if (auto st = ReadHead(in, parser, limits, spent, status_line); !st) return Forward(st);
    const unsigned code = parser.get().result_int();
    if (code == 101) {
      return Fail(ErrorKind::kProtocol, "net/http: unexpected 101 Switching Protocols");
    }
    if (code >= 100 && code < 200) {
      if (++interim > kMaxInterimAnswers) return std::unexpected(TooManyInterimAnswers());
      continue;
    }
    Http1Result result;
    if (auto st = TakeHead(parser, status_line, result.response); !st) return Forward(st);
    const bool ambiguous = AmbiguousLength(parser);
    if (auto st = ReadBody(in, parser, limits.max_header_bytes, spent, limits.max_body_bytes);
        !st) {
      return Forward(st);
    }
    result.response.body = std::move(parser.get().body());
    result.reusable =
        parser.get().version() == 11 && parser.keep_alive() && !ambiguous && in.pending().empty();
    return result;
  }
}

// ReadAnswer, with what the parser throws turned into errors.
Result<Http1Result> ReadAnswerGuarded(Inbox& in, const std::string& method, const Limits& limits) {
  try {
    return ReadAnswer(in, method, limits);
  } catch (const std::length_error&) {
    // The parser keeps a field's name and value in at most 64 KiB each.
    return Fail(ErrorKind::kTooLarge, "net/http: a response header field exceeded 65533 bytes");
  } catch (const std::exception& e) {
    return Fail(ErrorKind::kProtocol, fmt::format("malformed HTTP response: {}", e.what()));
  }
}

}  // namespace

Result<Http1Result> Http1RoundTrip(Conn& conn, const Outgoing& out, const Limits& limits,
                                   bool* nothing_read) {
  *nothing_read = true;
  std::string message = RequestHead(out);
  if (*out.body) message += **out.body;
  if (auto st = conn.WriteAll(message, limits.deadline); !st) return Forward(st);
  Inbox in(conn, limits.deadline);
  auto answer = ReadAnswerGuarded(in, out.method, limits);
  *nothing_read = !in.any();
  return answer;
}

}  // namespace platform::transport::internal::wire
