#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/document.h"
#include "platform/nethttp/http.h"

namespace platform::oauth2 {

// Where and as whom to ask for tokens. No scopes: a refresh keeps the scopes of
// the original grant.
struct Config {
  std::string client_id;
  std::string client_secret;  // may be empty: a public client
  std::string token_url;
};

// A token endpoint's answer.
struct Token {
  std::string access_token;
  std::string token_type;
  // The response's refresh token, or the one that was sent when the response
  // names none: a server that does not rotate keeps the old one valid.
  std::string refresh_token;

  // A member of the response by name, with its JSON type (a form-encoded
  // response gives strings); nullopt when the response has no such member.
  std::optional<json::Value> Extra(std::string_view name) const;

  // The whole response, as a JSON document.
  json::Document raw;
};

// The refresh-token grant: a form POST of grant_type=refresh_token to the token
// URL through `client`. The client ID and secret travel as form fields rather
// than Basic authentication, because some servers mis-parse Basic credentials
// whose base64 holds "+" or "/". A JSON or form-encoded answer is accepted; it
// must hold an access token.
Result<Token> RefreshToken(const Config& config, nethttp::RoundTripper& client,
                           std::string_view refresh_token);

}  // namespace platform::oauth2
