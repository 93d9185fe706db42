#include "platform/oauth2/oauth2.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/oauth2/form.h"

namespace platform::oauth2 {

namespace {

constexpr std::size_t kMaxBody = 1 << 20;

// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view content_type) {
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

Result<nlohmann::json> ParseBody(const net::Response& response) {
  const auto type = MediaType(response.header.Get("Content-Type"));
  if (type == "application/x-www-form-urlencoded" || type == "text/plain") {
    auto form = DecodeForm(response.body);
    if (!form) return Fail("oauth2: cannot parse response: " + form.error().Text());
    nlohmann::json raw = nlohmann::json::object();
    for (auto& [name, value] : *form) raw[name] = value;
    return raw;
  }
  try {
    auto raw = nlohmann::json::parse(response.body);
    if (!raw.is_object()) return Fail("oauth2: cannot parse json: not a JSON object");
    return raw;
  } catch (const nlohmann::json::parse_error& e) {
    // Only the position: the reader's own text quotes the input, which may
    // hold a token.
    return Fail(fmt::format("oauth2: cannot parse json: invalid JSON at byte {}", e.byte));
  } catch (const nlohmann::json::exception&) {
    return Fail("oauth2: cannot parse json: invalid JSON");
  }
}

// A member that must be a string when present; absent and null read as "".
Result<std::string> StringMember(const nlohmann::json& raw, const char* name) {
  const auto it = raw.find(name);
  if (it == raw.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Fail(fmt::format("oauth2: cannot parse json: {} is not a string", name));
  }
  return it->get<std::string>();
}

Result<Token> TokenFrom(nlohmann::json raw, std::string_view sent_refresh_token) {
  Token token;
  for (auto [field, name] :
       {std::pair{&token.access_token, "access_token"}, std::pair{&token.token_type, "token_type"},
        std::pair{&token.refresh_token, "refresh_token"}}) {
    auto value = StringMember(raw, name);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  if (token.access_token.empty()) return Fail("oauth2: server response missing access_token");
  if (token.refresh_token.empty()) token.refresh_token = sent_refresh_token;
  token.raw = std::move(raw);
  return token;
}

}  // namespace

const nlohmann::json* Token::Extra(std::string_view name) const {
  const auto it = raw.find(name);
  return it == raw.end() ? nullptr : &*it;
}

Result<Token> RefreshToken(const Config& config, net::RoundTripper& client,
                           std::string_view refresh_token) {
  Form form{{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}};
  form["client_id"] = config.client_id;
  if (!config.client_secret.empty()) form["client_secret"] = config.client_secret;

  net::Request request;
  request.method = "POST";
  request.url = config.token_url;
  request.header.Set("Content-Type", "application/x-www-form-urlencoded");
  request.body = EncodeForm(form);

  auto response = client.RoundTrip(request);
  if (!response) return Fail("oauth2: cannot fetch token: " + response.error().Text());
  if (response->body.size() > kMaxBody) response->body.resize(kMaxBody);
  if (response->status_code < 200 || response->status_code > 299) {
    return Fail(fmt::format("oauth2: cannot fetch token: {}\nResponse: {}", response->status,
                            response->body));
  }
  auto raw = ParseBody(*response);
  if (!raw) return std::unexpected(raw.error());
  return TokenFrom(std::move(*raw), refresh_token);
}

}  // namespace platform::oauth2
