/*
 * Finds where the home file stands among the files kubectl loads and keeps its own content apart
 * from the merged view. LoadHomeFiles fills the struct; its methods then work on the loaded list.
 */
#include "cmd/kubectl-plugins/home_file.h"

#include <algorithm>

namespace kubectl_plugins {

namespace kc = platform::kubeconfig;

Config HomeFiles::Merged() const {
  Config merged;
  for (const kc::LoadedFile& file : loaded) kc::MergeLower(merged, file.config);
  return merged;
}

const kc::LoadedFile* HomeFiles::FirstBeforeHome(
    const std::function<bool(const Config&)>& holds) const {
  for (const kc::LoadedFile& file : loaded) {
    // With the home file at rank 1 only rank 0 is tried; without a rank the whole list is.
    if (home_rank && file.rank >= *home_rank) break;
    if (holds(file.config)) return &file;
  }
  return nullptr;
}

platform::Result<HomeFiles> LoadHomeFiles(Env& env, bool unlisted_home) {
  const kc::LoadingRules rules = kc::DefaultLoadingRules(env);
  auto loaded = kc::LoadEach(rules, env);
  if (!loaded) return platform::Forward(loaded);
  HomeFiles files;
  files.home = kc::RecommendedHomeFile(env);
  files.loaded = std::move(*loaded);
  for (std::size_t rank = 0; rank < rules.precedence.size() && !files.home_rank; ++rank) {
    if (kc::SameFile(rules.precedence[rank], files.home, env)) files.home_rank = rank;
  }
  // An unset home_rank equals no file's rank, so an unlisted home file is not found here.
  const auto listed = std::ranges::find_if(
      files.loaded, [&](const kc::LoadedFile& file) { return file.rank == files.home_rank; });
  if (listed != files.loaded.end()) {
    files.own = listed->config;
    return files;
  }
  // Listed but missing: empty. Not listed: read on its own, if asked for.
  if (files.home_rank || !unlisted_home) return files;
  auto exists = env.Stat(files.home);
  if (!exists) {
    // Only a missing file counts as empty; another Stat failure is returned, so it cannot pass for
    // an empty configuration.
    if (exists.error().Is(platform::ErrorKind::kNotFound)) return files;
    return platform::Forward(exists);
  }
  auto own = kc::LoadFromFile(files.home, env);
  if (!own) return platform::Forward(own);
  files.own = std::move(*own);
  return files;
}

}  // namespace kubectl_plugins
