/*
 * Collects the fixtures' locations from environment variables into one struct, and fails if one of
 * them is unset or empty.
 */
#include "tests/support/fixture_env.h"

#include <cstdlib>

namespace test_support {
namespace {

// Returns false for an empty variable as for an unset one. `missing` keeps the first name only, so
// later calls still run but do not change which variable the error reports.
bool Read(const char* name, std::string& into, std::string& missing) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    if (missing.empty()) missing = name;
    return false;
  }
  into = value;
  return true;
}

}  // namespace

platform::Result<FixtureEnv> LoadFixtureEnv() {
  FixtureEnv env;
  std::string missing;
  Read("VELTRA_TEST_KEYSTONE_URL", env.keystone_url, missing);
  Read("VELTRA_TEST_API_URL", env.api_url, missing);
  Read("VELTRA_TEST_API_GROUP", env.api_group, missing);
  Read("VELTRA_TEST_STATE_DIR", env.state_dir, missing);
  Read("VELTRA_TEST_PLUGIN_DIR", env.plugin_dir, missing);
  Read("VELTRA_TEST_FIXTURES", env.fixtures_dir, missing);
  Read("SSL_CERT_FILE", env.ca_file, missing);
  if (!missing.empty()) {
    return platform::Fail(platform::ErrorKind::kNotFound,
                          missing + " is not set: run this test through ctest");
  }
  return env;
}

}  // namespace test_support
