#pragma once

// What a credential run saves, for tests that write the way one does
// (SaveRunChanges) from a process of their own. Header-only: only the tests
// that link the command's library include it.

#include <string>

#include "cmd/kubectl-plugins/run_changes.h"

namespace test_support {

// The changes of a credential run that read `config`, did not switch project,
// and signed in with `token` for its current context's cluster.
inline kubectl_plugins::RunChanges SignedIn(const kubectl_plugins::Config& config,
                                            const std::string& token) {
  kubectl_plugins::RunChanges changes;
  changes.user_entry = config.contexts.at(config.current_context).user;
  changes.read = *kubectl_plugins::SettingsOf(&config.users.at(changes.user_entry));
  changes.token = token;
  changes.cluster = config.contexts.at(config.current_context).cluster;
  return changes;
}

}  // namespace test_support
