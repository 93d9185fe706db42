#pragma once

#include <functional>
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

// What a save did.
struct Saved {
  enum class Outcome {
    kWritten,
    kEntryChanged,  // credential mode: the run's entry no longer qualifies; nothing written
    kNotReadBack,   // credential mode: kubectl would not read the token back; nothing written
  };
  Outcome outcome = Outcome::kWritten;
  // Where kubectl reads from instead of the home file, when it does: the
  // first file that holds the run's user entry (credential mode, kNotReadBack),
  // or the file before the home file that overrides what configure mode wrote
  // (its entries or the current context); "" when there is none.
  std::string read_instead;
  // False when KUBECONFIG does not name the home file, so kubectl never reads it.
  bool home_read = true;

  static Saved Because(Outcome outcome) {
    Saved saved;
    saved.outcome = outcome;
    return saved;
  }

  bool operator==(const Saved&) const = default;
};

// Saves the run's changes as kubectl saves its own: under the locks of
// KubeconfigFiles(), loads the files again, makes the home file's new content
// and writes it (WriteKubeConfig); the files KUBECONFIG names are never
// written. The home file keeps its own content, and gets:
// - configure mode: every entry it lacks from the merged view (the first file
//   that has one wins), then makeKubeConfig's entries and current context;
// - credential mode: the run's changes to its user entry (copied from the
//   merged view when it has none), only while that entry still holds the
//   run's settings, and only when kubectl reads the token back: when the home
//   file is not read, or a file before it holds the entry, nothing is written.
// A kubeconfig that no longer loads is an error, in both modes. The locks are
// held only for that; `before_waiting` runs when the locks are not to be had
// at once, before the wait for them.
platform::Result<Saved> SaveRunChanges(const RunChanges& changes, Env& env,
                                       const std::function<void()>& before_waiting = {});

// What SaveRunChanges would find wrong with the changes on the files as they
// are now (makeKubeConfig's refusal on the home file's content, a file that
// does not load), without locking or writing: for a configure run, before it
// signs in.
platform::Status CheckRunChanges(const RunChanges& changes, Env& env);

}  // namespace kubectl_plugins
