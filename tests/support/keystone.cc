/*
 * Signs in to the fixture's Keystone, checks and revokes tokens over HTTP, and runs a script for
 * administration. The HTTP requests go through Call, which returns whatever status Keystone sends.
 * PasswordSignIn and CheckToken pass that reply on, while IssueToken, TokenProject and RevokeToken
 * turn an unexpected status into an error. SignInsLogged asks Keystone nothing and counts lines in
 * the server's log instead.
 */
#include "tests/support/keystone.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/process.h"

namespace test_support {
namespace {

// One request to Keystone's /auth/tokens through cpp-httplib, a client
// independent of the plugin's own, trusting only the fixture's CA.
platform::Result<KeystoneReply> Call(const FixtureEnv& env, const char* method,
                                     std::string_view token, const std::string* body) {
  const std::string url = env.keystone_url + "/auth/tokens";
  const auto path_start = url.find('/', url.find("://") + 3);
  httplib::Client client(url.substr(0, path_start));
  client.set_ca_cert_path(env.ca_file.c_str());
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(60, 0);
  httplib::Headers headers;
  // One token fills both headers, so it authorises the request and is also its subject. A sign-in
  // passes an empty token and sends neither.
  if (!token.empty()) {
    for (const char* name : {"X-Auth-Token", "X-Subject-Token"}) {
      headers.emplace(name, std::string(token));
    }
  }
  httplib::Request request;
  request.method = method;
  request.path = url.substr(path_start);
  request.headers = std::move(headers);
  if (body != nullptr) {
    request.body = *body;
    request.set_header("Content-Type", "application/json");
  }
  auto result = client.send(request);
  // Reached when no response arrived, as on a refused connection, a timeout or a rejected
  // certificate; a 401 is a result and goes on below.
  if (!result) {
    return platform::Fail(
        platform::ErrorKind::kNetwork,
        fmt::format("{} {}: {}", method, url, httplib::to_string(result.error())));
  }
  KeystoneReply reply;
  reply.status = result->status;
  reply.subject_token = result->get_header_value("X-Subject-Token");
  reply.body = result->body;
  return reply;
}

}  // namespace

platform::Result<KeystoneReply> PasswordSignIn(const FixtureEnv& env, std::string_view user,
                                               std::string_view password,
                                               std::string_view project) {
  nlohmann::json domain = {{"id", "default"}};
  // nlohmann/json makes an object of a braced list whose items are all pairs starting with a
  // string, and an array of any other, so {"password"} after "methods" becomes a one-element
  // array.
  nlohmann::json request = {
      {"auth",
       {{"identity",
         {{"methods", {"password"}},
          {"password", {{"user", {{"name", user}, {"domain", domain}, {"password", password}}}}}}},
        {"scope", {{"project", {{"name", project}, {"domain", domain}}}}}}}};
  std::string body = request.dump();
  return Call(env, "POST", "", &body);
}

platform::Result<KeystoneReply> CheckToken(const FixtureEnv& env, std::string_view token) {
  return Call(env, "GET", token, nullptr);
}

platform::Result<std::string> IssueToken(const FixtureEnv& env, std::string_view user,
                                         std::string_view password, std::string_view project) {
  auto reply = PasswordSignIn(env, user, password, project);
  if (!reply) return platform::Forward(reply);
  // A 201 without a token also fails, so a successful result is never an empty string.
  if (reply->status != 201 || reply->subject_token.empty()) {
    return platform::Fail(
        platform::ErrorKind::kProtocol,
        fmt::format("sign-in of {} to {} answered {}", user, project, reply->status));
  }
  return reply->subject_token;
}

platform::Result<ProjectRef> TokenProject(const FixtureEnv& env, std::string_view token) {
  auto reply = CheckToken(env, token);
  if (!reply) return platform::Forward(reply);
  if (reply->status != 200) {
    return platform::Fail(platform::ErrorKind::kProtocol,
                          fmt::format("token check answered {}", reply->status));
  }
  // Malformed JSON, a missing key and a value of the wrong type all throw here. A token without a
  // project scope fails this way too, as its body has no "project".
  try {
    auto project = nlohmann::json::parse(reply->body).at("token").at("project");
    return ProjectRef{project.at("id").get<std::string>(), project.at("name").get<std::string>()};
  } catch (const nlohmann::json::exception& e) {
    return platform::Fail(platform::ErrorKind::kProtocol,
                          fmt::format("token check: unexpected body: {}", e.what()));
  }
}

platform::Status RevokeToken(const FixtureEnv& env, std::string_view token) {
  auto reply = Call(env, "DELETE", token, nullptr);
  if (!reply) return platform::Forward(reply);
  if (reply->status != 204) {
    return platform::Fail(platform::ErrorKind::kProtocol,
                          fmt::format("token revocation answered {}", reply->status));
  }
  return {};
}

platform::Status KeystoneAdmin(const FixtureEnv& env, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", env.fixtures_dir + "/keystone-admin.py",
                                   "--state", env.state_dir};
  // The caller's words follow the state option: {"project", "gamma"} runs keystone-admin.py
  // --state <state_dir> project gamma.
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = RunProcess(argv);
  if (!run) return platform::Forward(run);
  if (run->exit_code != 0) {
    return platform::Fail(platform::ErrorKind::kOther,
                          fmt::format("keystone-admin.py: {}: {}", Describe(*run), run->err));
  }
  return {};
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  // Two digits per byte keep leading zeros, so 0x0a gives "0a" and the result is 64 characters
  // long.
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

int SignInsLogged(const FixtureEnv& env) {
  // A log that cannot be opened reads as empty text and so counts as 0 sign-ins.
  std::ifstream in(env.state_dir + "/nginx/access.log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  // The opening quote and the closing space pin the match to a POST of exactly this path, so token
  // checks with GET are not counted.
  constexpr std::string_view kSignIn = "\"POST /v3/auth/tokens ";
  int count = 0;
  for (auto at = log.find(kSignIn); at != std::string::npos; at = log.find(kSignIn, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace test_support
