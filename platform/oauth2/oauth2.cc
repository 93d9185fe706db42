/*
 * Trades a refresh token for a new access token in one HTTP round trip. RefreshToken builds and
 * sends the form, then caps the answer and checks its status. ParseBody turns either accepted
 * encoding into one JSON document, and TokenFrom reads the typed fields from that document and
 * keeps it in the token for Extra. Each step stops at the first failure and returns it with an
 * "oauth2: " message.
 */
#include "platform/oauth2/oauth2.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/base/quote.h"
#include "platform/json/parse.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/nethttp/client.h"
#include "platform/oauth2/form.h"

namespace platform::oauth2 {

namespace {

constexpr std::size_t kMaxBody = 1 << 20;

// The reader's message names a position, never the input, which may hold a
// token.
std::string CannotParse(const Error& reader_error) {
  return "oauth2: cannot parse json: " + reader_error.Text();
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view content_type) {
  // Without a ';', find gives npos and substr keeps the whole value. " Application/JSON ;
  // charset=utf-8" comes out as "application/json".
  auto type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) {
    type.remove_suffix(1);
  }
  while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front()))) {
    type.remove_prefix(1);
  }
  std::string out(type);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A form-encoded answer becomes the JSON object of its strings, so that both
// encodings are read by the same rules.
Result<json::Document> ParseBody(const nethttp::Response& response) {
  const auto type = MediaType(response.header.Get("Content-Type"));
  if (type == "application/x-www-form-urlencoded" || type == "text/plain") {
    auto form = DecodeForm(response.body);
    if (!form) {
      return Fail(ErrorKind::kInvalidInput,
                  "oauth2: cannot parse response: " + form.error().Text());
    }
    json::Writer w;
    w.BeginObject();
    // Every value is written as a string, so "access_token=a&expires_in=3600" becomes
    // {"access_token":"a","expires_in":"3600"}: the number stays text.
    for (const auto& [name, value] : *form) w.Key(name).String(value);
    w.EndObject();
    return json::Parse(w.str());
  }
  auto doc = json::Parse(response.body);
  if (!doc) return std::unexpected(doc.error().Rewrite(CannotParse(doc.error())));
  return doc;
}

Result<Token> TokenFrom(json::Document raw, std::string_view sent_refresh_token) {
  Token token;
  auto read = json::ObjectReader(raw.Root(), json::Path())
                  .Field("access_token", token.access_token)
                  .Field("token_type", token.token_type)
                  .Field("refresh_token", token.refresh_token)
                  .Done();
  if (!read) return std::unexpected(read.error().Rewrite(CannotParse(read.error())));
  // Catches both an absent access_token, which leaves the field as it was, and one sent as "".
  if (token.access_token.empty()) {
    return Fail(ErrorKind::kProtocol, "oauth2: server response missing access_token");
  }
  if (token.refresh_token.empty()) token.refresh_token = sent_refresh_token;
  // Moved only now, because the reader above works on raw.Root().
  token.raw = std::move(raw);
  return token;
}

// A token request that got no answer.
std::unexpected<Error> FetchFailed(const Error& cause) {
  // Rewrite changes the text but keeps the kind, so a caller can still tell a network failure from
  // a URL that does not parse.
  return std::unexpected(cause.Rewrite("oauth2: cannot fetch token: " + cause.Text()));
}

}  // namespace

std::optional<json::Value> Token::Extra(std::string_view name) const {
  return raw.Root().Find(name);
}

Result<Token> RefreshToken(const Config& config, nethttp::RoundTripper& client,
                           std::string_view refresh_token) {
  Form form{{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}};
  form["client_id"] = config.client_id;
  // An empty secret leaves the field out altogether instead of sending "client_secret=".
  if (!config.client_secret.empty()) form["client_secret"] = config.client_secret;

  auto made = nethttp::NewRequest("POST", config.token_url);
  if (!made) return FetchFailed(made.error());
  nethttp::Request& request = *made;
  request.header.Set("Content-Type", "application/x-www-form-urlencoded");
  request.body = EncodeForm(form);

  auto response = client.RoundTrip(request);
  if (!response) return FetchFailed(response.error());
  // Cut before the status check, so that the error text below and the parser both see at most
  // 1,048,576 bytes. A JSON object cut short here fails to parse.
  if (response->body.size() > kMaxBody) response->body.resize(kMaxBody);
  // A redirect counts as a failure too: 302 is above 299.
  if (response->status_code < 200 || response->status_code > 299) {
    return Fail(ErrorKind::kProtocol,
                fmt::format("oauth2: cannot fetch token: {}\nResponse: {}",
                            EscapeControls(response->status), EscapeControls(response->body)));
  }
  auto raw = ParseBody(*response);
  if (!raw) return Forward(raw);
  return TokenFrom(std::move(*raw), refresh_token);
}

}  // namespace platform::oauth2
