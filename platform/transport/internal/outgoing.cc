/*
 * Turns a request into the message that goes on the wire. Header names and values are checked
 * first, and a bad one fails the whole call; then the target is chosen, the caller's fields are
 * copied, and the transport's own fields are appended after them.
 */
#include "platform/transport/internal/outgoing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/base/quote.h"
#include "platform/encoding/base64.h"

namespace platform::transport::internal {

namespace {

// RFC 9110 token characters.
bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view name) {
  // The empty check is needed because all_of is true for an empty range.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// A line break or a NUL would end the field, or the head, early.
bool IsFieldValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Status CheckHeader(const nethttp::Header& header) {
  for (const auto& [name, values] : header.entries()) {
    if (!IsToken(name)) {
      return Fail(ErrorKind::kInvalidInput,
                  fmt::format("net/http: invalid header field name {}", Quote(name)));
    }
    for (const auto& value : values) {
      if (!IsFieldValue(value)) {
        return Fail(ErrorKind::kInvalidInput,
                    fmt::format("net/http: invalid header field value for {}", Quote(name)));
      }
    }
  }
  return {};
}

// Headers whose values frame the message or name its peer: the transport
// writes its own.
bool IsFraming(const std::string& name) {
  // Matches this exact spelling only, case included.
  return name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection" ||
         name == "Host";
}

bool MethodSendsLength(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

std::string ProxyAuthorization(const nethttp::URL& proxy) {
  // Escapes are undone first, since Basic credentials encode the raw user and password.
  return "Basic " + encoding::EncodeStdBase64(nethttp::Unescape(proxy.userinfo));
}

Result<wire::Outgoing> MakeOutgoing(const nethttp::Request& request,
                                    const OutgoingOptions& options) {
  if (auto st = CheckHeader(request.header); !st) return Forward(st);
  const nethttp::URL& url = request.url;
  wire::Outgoing out;
  out.method = request.method;
  out.scheme = url.scheme;
  out.authority = url.host;
  out.target = nethttp::RequestURI(url);
  if (options.http_proxy != nullptr) out.target = url.scheme + "://" + url.host + out.target;
  // Points into the request instead of copying, so the request must outlive the result.
  out.body = &request.body;
  for (const auto& [name, values] : request.header.entries()) {
    if (IsFraming(name)) continue;
    for (const auto& v : values) out.fields.emplace_back(name, v);
  }
  if (!request.header.Has("User-Agent")) out.fields.emplace_back("User-Agent", "kubectl-veltra");
  if (options.ask_gzip) out.fields.emplace_back("Accept-Encoding", "gzip");
  // A POST without a body sends Content-Length 0, while a GET without one sends no length.
  if (request.body || MethodSendsLength(request.method)) {
    out.fields.emplace_back("Content-Length",
                            std::to_string(request.body ? request.body->size() : 0));
  }
  // A Proxy-Authorization set by the caller was copied above and wins over the proxy URL's
  // credentials.
  if (options.http_proxy != nullptr && !options.http_proxy->userinfo.empty() &&
      !request.header.Has("Proxy-Authorization")) {
    out.fields.emplace_back("Proxy-Authorization", ProxyAuthorization(*options.http_proxy));
  }
  return out;
}

}  // namespace platform::transport::internal
