#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/kubeconfig/node.h"

namespace platform::kubeconfig {

// The in-memory kubeconfig. Fields the command works with are typed; every
// other key of the file is kept in an `extra` mapping beside them and written
// back as it came. `item_extra` holds unknown keys next to an entry's `name`.

struct Cluster {
  std::string server;
  Node extra = Node::Mapping();  // certificate-authority(-data), tls-server-name, ...
  Node item_extra = Node::Mapping();

  bool operator==(const Cluster&) const = default;
};

struct Context {
  std::string cluster;
  std::string user;
  std::string namespace_;
  Node extra = Node::Mapping();
  Node item_extra = Node::Mapping();

  bool operator==(const Context&) const = default;
};

struct ExecEnvVar {
  std::string name;
  std::string value;
  Node extra = Node::Mapping();

  bool operator==(const ExecEnvVar&) const = default;
};

struct ExecConfig {
  std::string command;
  std::vector<std::string> args;
  // Absent and null are the same: no list. An empty list is still a list.
  std::optional<std::vector<ExecEnvVar>> env;
  std::string api_version;
  std::string install_hint;
  bool provide_cluster_info = false;
  std::string interactive_mode;
  Node extra = Node::Mapping();

  bool operator==(const ExecConfig&) const = default;
};

struct AuthProviderConfig {
  std::string name;
  std::map<std::string, std::string> config;
  Node extra = Node::Mapping();

  bool operator==(const AuthProviderConfig&) const = default;
};

// A user entry. Credentials other than exec and auth-provider (client
// certificates, tokens, basic auth) stay in `extra`.
struct AuthInfo {
  std::optional<ExecConfig> exec;
  std::optional<AuthProviderConfig> auth_provider;
  Node extra = Node::Mapping();
  Node item_extra = Node::Mapping();

  bool operator==(const AuthInfo&) const = default;
};

// A named extension: the list item without its name (its `extension` value
// and anything else the item held).
using Extensions = std::map<std::string, Node>;

struct Preferences {
  bool colors = false;
  Extensions extensions;
  Node extra = Node::Mapping();

  bool operator==(const Preferences&) const = default;
};

struct Config {
  std::string kind;
  std::string api_version;
  Preferences preferences;
  std::map<std::string, Cluster> clusters;
  std::map<std::string, AuthInfo> users;
  std::map<std::string, Context> contexts;
  std::string current_context;
  Extensions extensions;
  Node extra = Node::Mapping();  // top-level keys of no known meaning

  bool operator==(const Config&) const = default;
};

// True when the configuration holds nothing worth a file: no entries, no
// current context, no colors and no extensions. kind and apiVersion do not count.
bool IsConfigEmpty(const Config& config);

}  // namespace platform::kubeconfig
