#include "tests/support/temp_home.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace test_support {

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veltra-home-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  path_ = pattern;
}

TempHome::~TempHome() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<EnvChange> TempHome::Env() const {
  return {{"HOME", path_}, {"KUBECONFIG", std::nullopt}};
}

}  // namespace test_support
