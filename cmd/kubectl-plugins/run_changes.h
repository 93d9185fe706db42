#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/kubectl-plugins/kubeconfig.h"
#include "platform/base/error.h"

namespace kubectl_plugins {

// The settings a run signs in with, as it read them from its user entry.
struct SignInSettings {
  std::string command;  // the exec command that names the plugin
  std::string username;
  std::string password;
  std::string project;
  std::string keystone_url;
  std::optional<std::string> domain;

  bool operator==(const SignInSettings&) const = default;
};

// The settings of a user entry, or nullopt when it is not the plugin's or
// lacks one of them.
std::optional<SignInSettings> SettingsOf(const AuthInfo* user);

// What a run changes in the kubeconfig, kept so that it can be applied again
// to the file as it is when the run writes it: others (kubectl, other runs)
// may have changed it since the run read it, and their changes stay.
struct RunChanges {
  // makeKubeConfig's arguments, in configure mode.
  struct Configure {
    std::string keystone_url;
    std::string username;
    std::string password;
    std::string project;
    bool force = false;
  };
  std::optional<Configure> configure;

  // Credential mode: the user entry the run took its settings from, and
  // those settings as it read them.
  std::string user_entry;
  SignInSettings read;
  // The project switch, when the current context named another project:
  // that project and the context name's cluster part.
  struct Switch {
    std::string project;
    std::string cluster;
  };
  std::optional<Switch> switched;

  // The new token, and the cluster of the context the run worked for.
  std::string token;
  std::string cluster;

  // The project this run signs in for.
  const std::string& SignInProject() const { return switched ? switched->project : read.project; }
};

// The token stored for the settings this run signs in with, in config as it
// is now: set when the run's user entry still holds those settings and names
// the project it signs in for, and holds a token.
std::optional<std::string> StoredTokenFor(const Config& config, const RunChanges& changes);

// Applies the run's changes to config, as the run made them. Configure mode:
// makeKubeConfig (its failure is returned), then the token and the cluster of
// the context it makes current. Credential mode: only when the run's user
// entry still holds the settings it signed in with, its project being the one
// the run read or the one it switched to; then the project switch again (if
// the entry still names the old project), the token and the cluster. False
// when the entry no longer qualifies, and config is left as it was.
platform::Result<bool> ApplyRunChanges(Config& config, const RunChanges& changes);

// Every file that a write takes a lock for: those that ReadKubeConfig reads
// and the home file that WriteKubeConfig writes.
std::vector<std::string> KubeconfigFiles(Env& env);

enum class Saved {
  kWritten,
  kEntryChanged,  // credential mode: the run's entry no longer qualifies; nothing written
};

// Saves the run's changes as kubectl saves its own: under the locks of
// KubeconfigFiles(), loads the kubeconfig again (ReadKubeConfig; nothing to
// load starts empty), applies the changes (ApplyRunChanges) and writes it
// (WriteKubeConfig). In credential mode a kubeconfig that no longer loads
// counts as a changed entry. The locks are held only for that.
platform::Result<Saved> SaveRunChanges(const RunChanges& changes, Env& env);

}  // namespace kubectl_plugins
