#include "tests/support/api_log.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace test_support {
namespace {

// A missing or non-string value becomes an empty string, so an entry without a user, for instance,
// still yields a record.
std::string Field(const nlohmann::json& entry, const char* name) {
  auto it = entry.find(name);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

platform::Result<std::vector<ApiRequest>> ReadApiRequests(const FixtureEnv& env) {
  std::ifstream in(env.ApiRequestLog());
  if (!in) return platform::Fail(platform::ErrorKind::kIO, "cannot read " + env.ApiRequestLog());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<ApiRequest> requests;
  // Only complete lines: the stand-in may be appending one right now.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    if (end == start) continue;
    // With exceptions off, a syntax error comes back as a discarded value, which the next check
    // turns into a failed Result.
    auto entry = nlohmann::json::parse(text.substr(start, end - start), nullptr,
                                       /*allow_exceptions=*/false);
    if (entry.is_discarded())
      return platform::Fail(platform::ErrorKind::kInvalidInput,
                            "bad line in " + env.ApiRequestLog());
    requests.push_back({Field(entry, "token_sha256"), Field(entry, "user"),
                        Field(entry, "project_id"), Field(entry, "project_name"),
                        Field(entry, "method"), Field(entry, "path")});
  }
  return requests;
}

}  // namespace test_support
