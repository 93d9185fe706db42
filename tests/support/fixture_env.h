#pragma once

#include <string>

#include "platform/base/error.h"

namespace test_support {

// Where the running fixtures are, as the test registration hands it over in
// the environment (see veltra_server_test in tests/CMakeLists.txt).
struct FixtureEnv {
  std::string keystone_url;  // VELTRA_TEST_KEYSTONE_URL, e.g. https://localhost:35443/v3
  std::string api_url;       // VELTRA_TEST_API_URL, the Kubernetes API stand-in
  std::string api_group;     // VELTRA_TEST_API_GROUP: osnode.<domain>, served by the stand-in
  std::string state_dir;     // VELTRA_TEST_STATE_DIR: certificates, logs, PIDs
  std::string plugin_dir;    // VELTRA_TEST_PLUGIN_DIR: kubectl-veltra built with fixture values
  std::string fixtures_dir;  // VELTRA_TEST_FIXTURES: the fixture scripts
  std::string ca_file;       // SSL_CERT_FILE: the test CA, the only CA trusted

  // The stand-in's log of accepted requests (one JSON object per line).
  std::string ApiRequestLog() const { return state_dir + "/api/requests.jsonl"; }
  // The OpenStackNodeList the stand-in serves; re-read on every request.
  std::string NodesFile() const { return state_dir + "/api/nodes.json"; }
};

// Fails naming the first variable that is missing: the test was started
// outside ctest, or without its fixtures.
platform::Result<FixtureEnv> LoadFixtureEnv();

}  // namespace test_support
