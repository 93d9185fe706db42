#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace test_support {

// A fresh, empty home directory that is removed with everything in it when the
// object goes away. It does not touch this process's HOME: hand Env() to the
// processes a test runs.
class TempHome {
 public:
  const std::string& Path() const { return dir_.path(); }
  // $HOME/.kube/config, where kubectl and the plugin keep the kubeconfig.
  std::string Kubeconfig() const { return dir_ / ".kube/config"; }
  // HOME set to Path(), KUBECONFIG unset: kubectl and the plugin see only this home.
  std::vector<EnvChange> Env() const;

 private:
  TempDir dir_;
};

}  // namespace test_support
