#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace test_support {

// Writes home's kubeconfig with one cluster at `server` and one user that
// presents `token` as a static bearer token; its context "test" is current.
// No certificate-authority: the test CA is trusted through SSL_CERT_FILE, as
// the plugin's users would do.
void WriteStaticTokenKubeconfig(const TempHome& home, const std::string& server,
                                const std::string& token);

// Runs the real kubectl on home's kubeconfig, with HOME set to it. A run that
// cannot start is reported as a test failure and an empty result.
ProcessResult RunKubectl(const TempHome& home, std::vector<std::string> args);

}  // namespace test_support
