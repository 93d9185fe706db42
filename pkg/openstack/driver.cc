/*
 * Makes a Keystone driver for one endpoint and uses it to request and check tokens over HTTP.
 * NewOSDriver first probes the server, then builds a transport whose roots are the certificates
 * the probe returned, and hands it to the session that later requests share. Authenticate and
 * Validate follow one path: check the arguments, send the request, return the session's error if
 * there is one, and only then take the token's ID from the response header.
 */
#include "pkg/openstack/driver.h"

#include "platform/nethttp/client.h"
#include "platform/transport/probe.h"
#include "platform/transport/transport.h"

namespace openstack {

namespace {

constexpr const char* kSubjectTokenHeader = "X-Subject-Token";

// The transport's settings from the environment, with the driver's own.
platform::transport::TransportOptions TransportSettings(const DriverOptions& options,
                                                        bool log_notices) {
  platform::transport::TransportOptions settings =
      platform::transport::TransportOptionsFromEnvironment(platform::env::Env::Default(),
                                                           log_notices);
  settings.response_timeout = options.response_timeout;
  // Requests use the same name-lookup overrides as the probe, so both reach the same host.
  settings.resolve = options.probe.resolve;
  return settings;
}

// The token of a success answer: the body's token with the header's ID.
DriverResult<AuthToken> WithSubjectToken(AuthToken token, const http::Reply& reply) {
  // The reply must already be known to carry no error, since its response is used unchecked here.
  // The header's value replaces any ID read from the body.
  token.ID = reply.response->header.Get(kSubjectTokenHeader);
  // A token without an ID is of no use to the caller, so success always means a non-empty ID.
  if (token.ID.empty()) {
    return std::unexpected(DriverError(platform::Error(
        platform::ErrorKind::kProtocol, "keystone answered without an X-Subject-Token header")));
  }
  return token;
}

}  // namespace

std::string DriverError::Text() const {
  // The variant holds one of two error types, so a null session error means the plain one is there
  // and std::get cannot throw.
  if (const auto* session = SessionError()) return session->Text();
  return std::get<platform::Error>(error_).Text();
}

platform::ErrorKind DriverError::Kind() const {
  if (const auto* session = SessionError()) return session->Kind;
  return std::get<platform::Error>(error_).Kind();
}

platform::Result<OSDriver> NewOSDriver(const std::optional<platform::nethttp::URL>& endpoint,
                                       const DriverOptions& options) {
  if (!endpoint) return platform::Fail(platform::ErrorKind::kInvalidInput, "endpoint nt defined");

  // The connection for the first request is opened beside the probe, under
  // the transport's settings; the notices about those are written once the
  // probe has passed, when the transport is made.
  auto probe = platform::transport::DialTLSBeside(platform::transport::ProbeAddress(*endpoint),
                                                  options.probe, *endpoint,
                                                  TransportSettings(options, false));
  if (!probe) {
    return std::unexpected(probe.error().Rewrite("Error in Dial " + probe.error().Text()));
  }

  platform::transport::TransportOptions transport_options = TransportSettings(options, true);
  // This is what ties the session to the probed server: the chain replaces the roots in the
  // settings, and must be in place before the transport is made from them.
  transport_options.tls.root_pems = std::move(probe->chain);
  // The connection opened beside the probe is handed over too, so that a first request need not
  // open its own.
  auto transport =
      platform::transport::Transport::New(std::move(transport_options), std::move(probe->early));
  if (!transport) return platform::Forward(transport);

  platform::nethttp::Client client(std::move(*transport));
  return OSDriver(http::NewSession(std::move(client), ""), *endpoint);
}

// Posts to the AuthURL of the options, not to the driver's endpoint. Missing arguments fail as
// kInvalidInput before anything is sent.
DriverResult<AuthToken> OSDriver::Authenticate(AuthOptions authopts) const {
  if (authopts.AuthURL.empty()) {
    return std::unexpected(DriverError(
        platform::Error(platform::ErrorKind::kInvalidInput, "authopts.AuthURL required")));
  }
  if (!authopts.Identity) {
    return std::unexpected(DriverError(
        platform::Error(platform::ErrorKind::kInvalidInput, "authopts.Identity required")));
  }
  AuthToken token;
  // The path is appended as plain text, so an AuthURL ending in /v3 leads to /v3/auth/tokens. The
  // answer's body is decoded into token.
  const http::Reply reply = session_.RequestJSON("POST", authopts.AuthURL + "/auth/tokens", nullptr,
                                                 std::nullopt, &authopts, &token);
  if (reply.error) return std::unexpected(DriverError(*reply.error));
  return WithSubjectToken(std::move(token), reply);
}

// The ID in the result is the one the server sent back in its header, not a copy of the argument.
DriverResult<AuthToken> OSDriver::Validate(const std::string& tokenID) const {
  if (tokenID.empty()) {
    return std::unexpected(
        DriverError(platform::Error(platform::ErrorKind::kInvalidInput, "tokenID required")));
  }
  // The same token both authorises the request and is the one being checked.
  http::Header headers;
  headers.Set("X-Auth-Token", tokenID);
  headers.Set(kSubjectTokenHeader, tokenID);
  AuthToken token;
  const http::Reply reply = session_.RequestJSON("GET", endpoint_.String() + "/auth/tokens",
                                                 nullptr, std::move(headers), nullptr, &token);
  // Has to come before WithSubjectToken, which relies on a response being there.
  if (reply.error) return std::unexpected(DriverError(*reply.error));
  return WithSubjectToken(std::move(token), reply);
}

}  // namespace openstack
