#pragma once

// The home file among the files kubectl reads: with KUBECONFIG a list of
// files, the home file ($HOME/.kube/config), which is the only one a run
// writes, may come anywhere in that list or not at all, and what it holds
// counts only where no file before it holds the same name.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/kubectl-plugins/kubeconfig.h"
#include "platform/kubeconfig/loader.h"

namespace kubectl_plugins {

struct HomeFiles {
  std::string home;  // the home file's path
  // Its place in the loading precedence: the first listed path that names it
  // (the same file, or the same path where there is no file); nullopt when
  // kubectl does not read it.
  std::optional<std::size_t> home_rank;
  std::vector<platform::kubeconfig::LoadedFile> loaded;  // in precedence order
  Config own;  // the home file's own content (empty when there is none)

  // What kubectl sees: the loaded files merged, the first that has a name wins.
  Config Merged() const;
  // The first loaded file before the home file (any, when the home file is
  // not read) for which `holds` is true; nullptr when there is none.
  const platform::kubeconfig::LoadedFile* FirstBeforeHome(
      const std::function<bool(const Config&)>& holds) const;
};

// Loads the files of kubectl's rules one by one (the older home file copied
// into place first, as loading does), and the home file's own content: read
// again on its own only when KUBECONFIG does not name it and `unlisted_home`
// asks for it (else `own` is empty for a home file that is not listed).
platform::Result<HomeFiles> LoadHomeFiles(Env& env, bool unlisted_home);

}  // namespace kubectl_plugins
