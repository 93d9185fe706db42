#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "tests/support/fixture_env.h"

namespace test_support {

// One request the API stand-in accepted, with what Keystone said about its token.
struct ApiRequest {
  std::string token_sha256;  // compare with Sha256Hex(token)
  std::string user;
  std::string project_id;
  std::string project_name;
  std::string method;
  std::string path;  // with the query string
};

// Every request the stand-in accepted since the fixture started, oldest first.
platform::Result<std::vector<ApiRequest>> ReadApiRequests(const FixtureEnv& env);

}  // namespace test_support
