#include "tests/support/keystone.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace test_support {
namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

size_t AppendBody(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// Picks X-Subject-Token out of the header lines.
size_t ReadHeader(char* data, size_t size, size_t count, void* sink) {
  std::string_view line(data, size * count);
  constexpr std::string_view kName = "x-subject-token:";
  if (line.size() > kName.size()) {
    std::string lowered(line.substr(0, kName.size()));
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered == kName) {
      auto value = line.substr(kName.size());
      auto first = value.find_first_not_of(" \t");
      auto last = value.find_last_not_of(" \t\r\n");
      if (first != std::string_view::npos) {
        *static_cast<std::string*>(sink) = value.substr(first, last - first + 1);
      }
    }
  }
  return size * count;
}

platform::Result<KeystoneReply> Call(const FixtureEnv& env, const char* method,
                                     std::string_view token, const std::string* body) {
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return platform::Fail("curl_easy_init failed");
  std::string url = env.keystone_url + "/auth/tokens";
  HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"),
                     curl_slist_free_all);
  if (!token.empty()) {
    for (const char* name : {"X-Auth-Token", "X-Subject-Token"}) {
      headers.reset(
          curl_slist_append(headers.release(), fmt::format("{}: {}", name, token).c_str()));
    }
  }
  KeystoneReply reply;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, env.ca_file.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply.subject_token);
  if (body != nullptr) curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body->c_str());
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    return platform::Fail(fmt::format("{} {}: {}", method, url, curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace

platform::Result<KeystoneReply> PasswordSignIn(const FixtureEnv& env, std::string_view user,
                                               std::string_view password,
                                               std::string_view project) {
  nlohmann::json domain = {{"id", "default"}};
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
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 201 || reply->subject_token.empty()) {
    return platform::Fail(
        fmt::format("sign-in of {} to {} answered {}", user, project, reply->status));
  }
  return reply->subject_token;
}

platform::Result<ProjectRef> TokenProject(const FixtureEnv& env, std::string_view token) {
  auto reply = CheckToken(env, token);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) {
    return platform::Fail(fmt::format("token check answered {}", reply->status));
  }
  try {
    auto project = nlohmann::json::parse(reply->body).at("token").at("project");
    return ProjectRef{project.at("id").get<std::string>(), project.at("name").get<std::string>()};
  } catch (const nlohmann::json::exception& e) {
    return platform::Fail(fmt::format("token check: unexpected body: {}", e.what()));
  }
}

platform::Status RevokeToken(const FixtureEnv& env, std::string_view token) {
  auto reply = Call(env, "DELETE", token, nullptr);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 204) {
    return platform::Fail(fmt::format("token revocation answered {}", reply->status));
  }
  return {};
}

platform::Status KeystoneAdmin(const FixtureEnv& env, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", env.fixtures_dir + "/keystone-admin.py",
                                   "--state", env.state_dir};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = RunProcess(argv);
  if (!run) return std::unexpected(run.error());
  if (run->exit_code != 0) {
    return platform::Fail(fmt::format("keystone-admin.py: {}: {}", Describe(*run), run->err));
  }
  return {};
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

}  // namespace test_support
