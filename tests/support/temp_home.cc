/*
 * Builds the environment that confines child processes to the temporary home.
 */
#include "tests/support/temp_home.h"

namespace test_support {

std::vector<EnvChange> TempHome::Env() const {
  return {{"HOME", Path()}, {"KUBECONFIG", std::nullopt}};
}

}  // namespace test_support
