// Fuzzes the way a Keystone answer is read: a JSON-over-HTTPS session over a
// scripted transport receives a chain of redirects with hostile Location
// headers, then a final status and body, and reads the body into an AuthToken
// as a token check does. Input layout:
//   byte 0: final status (index into kStatuses; bit 7 adds X-Subject-Token)
//   byte 1: number of redirect hops (low 4 bits)
//   then one Location per hop, each ending in "\n", then the body.
// Properties: no crash, leak or undefined behaviour; a token never travels to
// another host or over plain http; a token that was read encodes to JSON that
// reads back to the same token.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "pkg/http/session.h"
#include "pkg/openstack/auth.h"
#include "platform/json/parse.h"
#include "platform/nethttp/client.h"
#include "platform/nethttp/url.h"

namespace {

constexpr int kStatuses[] = {200, 201, 202, 203, 204, 206, 300, 301, 302, 304, 400, 401,
                             403, 404, 409, 413, 429, 500, 501, 503, 0,   99,  600, -1};
constexpr int kHopStatuses[] = {302, 307, 301, 308, 303};
constexpr std::string_view kFirstURL = "https://keystone.test:5000/v3/auth/tokens";
constexpr std::string_view kToken = "gAAAAABfuzzedtoken";

struct Script {
  int final_status = 200;
  bool subject_token = false;
  std::vector<std::string> locations;
  std::string body;
};

Script ReadScript(std::string_view data) {
  Script script;
  if (data.size() < 2) return script;
  const auto b0 = static_cast<uint8_t>(data[0]);
  script.final_status = kStatuses[(b0 & 0x7F) % std::size(kStatuses)];
  script.subject_token = (b0 & 0x80) != 0;
  const size_t hops = static_cast<uint8_t>(data[1]) & 0x0F;
  data.remove_prefix(2);
  for (size_t i = 0; i < hops; ++i) {
    const size_t end = data.find('\n');
    if (end == std::string_view::npos) break;
    script.locations.emplace_back(data.substr(0, end));
    data.remove_prefix(end + 1);
  }
  script.body = data;
  return script;
}

// Host and port a request goes to; a URL without "//" has no host (":443").
std::string Peer(const platform::nethttp::URL& url) {
  FUZZ_CHECK(url.scheme == "https");
  std::string host = url.Hostname();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string port = url.Port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  return host + ":" + port;
}

// Answers each request with the next step of the script and checks where the
// token goes.
class ScriptedTransport : public platform::nethttp::RoundTripper {
 public:
  explicit ScriptedTransport(const Script& script) : script_(script) {}

  platform::Result<platform::nethttp::Response> RoundTrip(
      const platform::nethttp::Request& request) override {
    CheckTokenStaysHome(request);
    platform::nethttp::Response response;
    response.proto = "HTTP/1.1";
    if (hop_ < script_.locations.size()) {
      response.status_code = kHopStatuses[hop_ % std::size(kHopStatuses)];
      response.header.Set("Location", script_.locations[hop_++]);
      return response;
    }
    response.status_code = script_.final_status;
    response.status = std::to_string(script_.final_status) + " Fuzzed";
    response.header.Set("Content-Type", "application/json");
    if (script_.subject_token) response.header.Set("X-Subject-Token", std::string(kToken));
    response.body = script_.body;
    return response;
  }

 private:
  static void CheckTokenStaysHome(const platform::nethttp::Request& request) {
    static const std::string home = Peer(*platform::nethttp::ParseURL(kFirstURL));
    if (Peer(request.url) == home) return;
    FUZZ_CHECK(!request.header.Has("X-Auth-Token"));
    FUZZ_CHECK(!request.header.Has("X-Subject-Token"));
    FUZZ_CHECK(!request.header.Has("Authorization"));
  }

  const Script& script_;
  size_t hop_ = 0;
};

std::string Encode(const openstack::AuthToken& token) {
  auto json = openstack::MarshalJSON(token);
  FUZZ_CHECK(json.has_value());
  return *json;
}

// Encoding a token that was read and reading it again changes nothing.
void CheckRoundTrip(const openstack::AuthToken& token) {
  const std::string first = Encode(token);
  auto doc = platform::json::ParseFirst(first);
  FUZZ_CHECK(doc.has_value());
  openstack::AuthToken again;
  FUZZ_CHECK(openstack::UnmarshalJSON(doc->Root(), again).has_value());
  FUZZ_CHECK(Encode(again) == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Script script = ReadScript(std::string_view(reinterpret_cast<const char*>(data), size));
  auto transport = std::make_shared<ScriptedTransport>(script);
  const http::Session session = http::NewSession(platform::nethttp::Client(transport), "");

  http::Header headers;
  headers.Set("X-Auth-Token", std::string(kToken));
  headers.Set("X-Subject-Token", std::string(kToken));
  openstack::AuthToken token;
  const http::Reply reply = session.RequestJSON("GET", std::string(kFirstURL), nullptr,
                                                std::move(headers), nullptr, &token);
  if (reply.error) {
    FUZZ_CHECK(!reply.response.has_value());
    FUZZ_CHECK(!reply.error->Message.empty());
    return 0;
  }
  FUZZ_CHECK(reply.response.has_value());
  CheckRoundTrip(token);
  return 0;
}
