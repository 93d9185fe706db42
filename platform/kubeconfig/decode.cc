#include "platform/kubeconfig/decode.h"

#include <fmt/format.h>

#include <array>
#include <initializer_list>

namespace platform::kubeconfig {

namespace {

using Kind = Node::Kind;

std::string_view KindName(Kind kind) {
  static constexpr std::array<std::string_view, 6> kNames = {"null",   "boolean", "number",
                                                             "string", "list",    "mapping"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string Join(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// Null stands for the zero value of any type, as it does for kubectl.
Status Expect(const Node& node, Kind want, std::string_view path) {
  if (node.IsNull() || node.kind == want) return {};
  return Fail(ErrorKind::kInvalidInput, fmt::format("{}: cannot read a {} as a {}", path,
                                                    KindName(node.kind), KindName(want)));
}

// Removes key from obj and returns its value (null when absent).
Node Take(Node& obj, std::string_view key) {
  Node* found = obj.Find(key);
  if (found == nullptr) return Node{};
  Node value = std::move(*found);
  obj.Erase(key);
  return value;
}

Result<std::string> TakeString(Node& obj, std::string_view key, std::string_view path) {
  Node value = Take(obj, key);
  if (auto ok = Expect(value, Kind::kString, Join(path, key)); !ok) {
    return std::unexpected(ok.error());
  }
  return std::move(value.text);
}

Result<bool> TakeBool(Node& obj, std::string_view key, std::string_view path) {
  Node value = Take(obj, key);
  if (auto ok = Expect(value, Kind::kBool, Join(path, key)); !ok) {
    return std::unexpected(ok.error());
  }
  return value.BoolValue();
}

Result<Node> TakeMapping(Node& obj, std::string_view key, std::string_view path) {
  Node value = Take(obj, key);
  if (auto ok = Expect(value, Kind::kMapping, Join(path, key)); !ok) {
    return std::unexpected(ok.error());
  }
  return value;
}

Result<std::vector<std::string>> ReadStringList(const Node& list, std::string_view path) {
  if (auto ok = Expect(list, Kind::kSequence, path); !ok) return std::unexpected(ok.error());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const Node& item = list.items[i];
    if (auto ok = Expect(item, Kind::kString, fmt::format("{}[{}]", path, i)); !ok) {
      return std::unexpected(ok.error());
    }
    out.push_back(item.text);
  }
  return out;
}

bool IsBase64(std::string_view s) {
  std::string data;
  for (char c : s) {
    if (c != '\r' && c != '\n') data += c;
  }
  if (data.size() % 4 != 0) return false;
  const std::size_t body = data.find_last_not_of('=') + 1;
  if (data.size() - body > 2) return false;
  for (std::size_t i = 0; i < body; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (std::isalnum(c) == 0 && c != '+' && c != '/') return false;
  }
  return true;
}

// Checks keys that stay untyped in `extra` but that kubectl reads with a type.
Status CheckKind(const Node& obj, Kind kind, std::initializer_list<std::string_view> keys,
                 std::string_view path) {
  for (std::string_view key : keys) {
    if (const Node* v = obj.Find(key)) {
      if (auto ok = Expect(*v, kind, Join(path, key)); !ok) return ok;
    }
  }
  return {};
}

Status CheckStrings(const Node& obj, std::initializer_list<std::string_view> keys,
                    std::string_view path) {
  return CheckKind(obj, Kind::kString, keys, path);
}

Status CheckBools(const Node& obj, std::initializer_list<std::string_view> keys,
                  std::string_view path) {
  return CheckKind(obj, Kind::kBool, keys, path);
}

Status CheckBytes(const Node& obj, std::initializer_list<std::string_view> keys,
                  std::string_view path) {
  if (auto ok = CheckStrings(obj, keys, path); !ok) return ok;
  for (std::string_view key : keys) {
    const Node* v = obj.Find(key);
    if (v != nullptr && !v->IsNull() && !IsBase64(v->text)) {
      return Fail(ErrorKind::kInvalidInput,
                  fmt::format("{}: illegal base64 data", Join(path, key)));
    }
  }
  return {};
}

// Unknown keys left next to a name are kept with the entry.
Result<Extensions> ReadExtensions(Node list, std::string_view path) {
  if (auto ok = Expect(list, Kind::kSequence, path); !ok) return std::unexpected(ok.error());
  Extensions out;
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const std::string item_path = fmt::format("{}[{}]", path, i);
    Node item = std::move(list.items[i]);
    if (auto ok = Expect(item, Kind::kMapping, item_path); !ok) {
      return std::unexpected(ok.error());
    }
    auto name = TakeString(item, "name", item_path);
    if (!name) return std::unexpected(name.error());
    item.kind = Kind::kMapping;
    // kubectl notices a repeated name only when the earlier item holds an
    // extension; over an empty one, the later item wins.
    auto [at, added] = out.try_emplace(*name, item);
    if (!added) {
      const Node* earlier = at->second.Find("extension");
      if (earlier != nullptr && !earlier->IsNull()) {
        return Fail(ErrorKind::kInvalidInput,
                    fmt::format("{}: duplicate name \"{}\"", path, *name));
      }
      at->second = std::move(item);
    }
  }
  return out;
}

Status CheckExtensions(const Node& obj, std::string_view path) {
  const Node* list = obj.Find("extensions");
  if (list == nullptr) return {};
  auto read = ReadExtensions(*list, Join(path, "extensions"));
  if (!read) return std::unexpected(read.error());
  return {};
}

Result<Cluster> DecodeCluster(Node obj, std::string_view path) {
  Cluster out;
  auto server = TakeString(obj, "server", path);
  if (!server) return std::unexpected(server.error());
  out.server = std::move(*server);
  if (auto ok = CheckStrings(obj, {"tls-server-name", "certificate-authority", "proxy-url"}, path);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = CheckBools(obj, {"insecure-skip-tls-verify", "disable-compression"}, path); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = CheckBytes(obj, {"certificate-authority-data"}, path); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = CheckExtensions(obj, path); !ok) return std::unexpected(ok.error());
  out.extra = std::move(obj);
  return out;
}

Result<Context> DecodeContext(Node obj, std::string_view path) {
  Context out;
  for (auto [key, field] : {std::pair{"cluster", &out.cluster}, std::pair{"user", &out.user},
                            std::pair{"namespace", &out.namespace_}}) {
    auto value = TakeString(obj, key, path);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  if (auto ok = CheckExtensions(obj, path); !ok) return std::unexpected(ok.error());
  out.extra = std::move(obj);
  return out;
}

Result<std::vector<ExecEnvVar>> DecodeEnv(Node list, std::string_view path) {
  if (auto ok = Expect(list, Kind::kSequence, path); !ok) return std::unexpected(ok.error());
  std::vector<ExecEnvVar> out;
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const std::string item_path = fmt::format("{}[{}]", path, i);
    Node item = std::move(list.items[i]);
    if (auto ok = Expect(item, Kind::kMapping, item_path); !ok) {
      return std::unexpected(ok.error());
    }
    auto name = TakeString(item, "name", item_path);
    if (!name) return std::unexpected(name.error());
    auto value = TakeString(item, "value", item_path);
    if (!value) return std::unexpected(value.error());
    item.kind = Kind::kMapping;
    out.push_back(ExecEnvVar{std::move(*name), std::move(*value), std::move(item)});
  }
  return out;
}

Result<ExecConfig> DecodeExec(Node obj, std::string_view path) {
  ExecConfig out;
  for (auto [key, field] :
       {std::pair{"command", &out.command}, std::pair{"apiVersion", &out.api_version},
        std::pair{"installHint", &out.install_hint},
        std::pair{"interactiveMode", &out.interactive_mode}}) {
    auto value = TakeString(obj, key, path);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  auto args = ReadStringList(Take(obj, "args"), Join(path, "args"));
  if (!args) return std::unexpected(args.error());
  out.args = std::move(*args);
  Node env = Take(obj, "env");
  if (!env.IsNull()) {
    auto list = DecodeEnv(std::move(env), Join(path, "env"));
    if (!list) return std::unexpected(list.error());
    out.env = std::move(*list);
  }
  auto provide = TakeBool(obj, "provideClusterInfo", path);
  if (!provide) return std::unexpected(provide.error());
  out.provide_cluster_info = *provide;
  out.extra = std::move(obj);
  return out;
}

Result<AuthProviderConfig> DecodeAuthProvider(Node obj, std::string_view path) {
  AuthProviderConfig out;
  auto name = TakeString(obj, "name", path);
  if (!name) return std::unexpected(name.error());
  out.name = std::move(*name);
  auto config = TakeMapping(obj, "config", path);
  if (!config) return std::unexpected(config.error());
  for (Field& f : config->fields) {
    if (auto ok = Expect(f.value, Kind::kString, Join(Join(path, "config"), f.key)); !ok) {
      return std::unexpected(ok.error());
    }
    out.config[f.key] = std::move(f.value.text);
  }
  out.extra = std::move(obj);
  return out;
}

Status CheckUserExtra(const Node& obj, std::string_view path) {
  if (auto ok = CheckStrings(obj,
                             {"client-certificate", "client-key", "token", "tokenFile", "as",
                              "as-uid", "username", "password"},
                             path);
      !ok) {
    return ok;
  }
  if (auto ok = CheckBytes(obj, {"client-certificate-data", "client-key-data"}, path); !ok) {
    return ok;
  }
  if (const Node* groups = obj.Find("as-groups")) {
    if (auto list = ReadStringList(*groups, Join(path, "as-groups")); !list) {
      return std::unexpected(list.error());
    }
  }
  if (const Node* extra = obj.Find("as-user-extra")) {
    const std::string extra_path = Join(path, "as-user-extra");
    if (auto ok = Expect(*extra, Kind::kMapping, extra_path); !ok) return ok;
    for (const Field& f : extra->fields) {
      if (auto list = ReadStringList(f.value, Join(extra_path, f.key)); !list) {
        return std::unexpected(list.error());
      }
    }
  }
  return CheckExtensions(obj, path);
}

Result<AuthInfo> DecodeAuthInfo(Node obj, std::string_view path) {
  AuthInfo out;
  auto exec = TakeMapping(obj, "exec", path);
  if (!exec) return std::unexpected(exec.error());
  if (!exec->IsNull()) {
    auto decoded = DecodeExec(std::move(*exec), Join(path, "exec"));
    if (!decoded) return std::unexpected(decoded.error());
    out.exec = std::move(*decoded);
  }
  auto provider = TakeMapping(obj, "auth-provider", path);
  if (!provider) return std::unexpected(provider.error());
  if (!provider->IsNull()) {
    auto decoded = DecodeAuthProvider(std::move(*provider), Join(path, "auth-provider"));
    if (!decoded) return std::unexpected(decoded.error());
    out.auth_provider = std::move(*decoded);
  }
  if (auto ok = CheckUserExtra(obj, path); !ok) return std::unexpected(ok.error());
  out.extra = std::move(obj);
  return out;
}

// A list of {name, <body_key>: entry} items into a map by name. A name given
// twice in one file is an error, as kubectl has it.
template <class Entry, class DecodeEntry>
Result<std::map<std::string, Entry>> DecodeNamedList(Node list, std::string_view list_key,
                                                     std::string_view body_key,
                                                     DecodeEntry decode_entry) {
  if (auto ok = Expect(list, Kind::kSequence, list_key); !ok) return std::unexpected(ok.error());
  std::map<std::string, Entry> out;
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const std::string item_path = fmt::format("{}[{}]", list_key, i);
    Node item = std::move(list.items[i]);
    if (auto ok = Expect(item, Kind::kMapping, item_path); !ok) {
      return std::unexpected(ok.error());
    }
    item.kind = Kind::kMapping;
    auto name = TakeString(item, "name", item_path);
    if (!name) return std::unexpected(name.error());
    auto body = TakeMapping(item, body_key, item_path);
    if (!body) return std::unexpected(body.error());
    body->kind = Kind::kMapping;
    auto entry = decode_entry(std::move(*body), Join(item_path, body_key));
    if (!entry) return std::unexpected(entry.error());
    entry->item_extra = std::move(item);
    if (!out.try_emplace(*name, std::move(*entry)).second) {
      return Fail(ErrorKind::kInvalidInput,
                  fmt::format("{}: duplicate name \"{}\"", list_key, *name));
    }
  }
  return out;
}

Result<Preferences> DecodePreferences(Node obj) {
  Preferences out;
  auto colors = TakeBool(obj, "colors", "preferences");
  if (!colors) return std::unexpected(colors.error());
  out.colors = *colors;
  auto extensions = ReadExtensions(Take(obj, "extensions"), "preferences.extensions");
  if (!extensions) return std::unexpected(extensions.error());
  out.extensions = std::move(*extensions);
  obj.kind = Kind::kMapping;
  out.extra = std::move(obj);
  return out;
}

Status DecodeEntries(Node& root, Config& out) {
  auto clusters =
      DecodeNamedList<Cluster>(Take(root, "clusters"), "clusters", "cluster", DecodeCluster);
  if (!clusters) return std::unexpected(clusters.error());
  out.clusters = std::move(*clusters);
  auto users = DecodeNamedList<AuthInfo>(Take(root, "users"), "users", "user", DecodeAuthInfo);
  if (!users) return std::unexpected(users.error());
  out.users = std::move(*users);
  auto contexts =
      DecodeNamedList<Context>(Take(root, "contexts"), "contexts", "context", DecodeContext);
  if (!contexts) return std::unexpected(contexts.error());
  out.contexts = std::move(*contexts);
  return {};
}

Result<Config> DecodeRoot(Node root) {
  Config out;
  if (root.IsNull()) return out;
  if (root.kind != Kind::kMapping) {
    return Fail(ErrorKind::kInvalidInput,
                fmt::format("cannot read a {} as a kubeconfig", KindName(root.kind)));
  }
  for (auto [key, field] : {std::pair{"kind", &out.kind}, std::pair{"apiVersion", &out.api_version},
                            std::pair{"current-context", &out.current_context}}) {
    auto value = TakeString(root, key, "");
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  auto preferences = TakeMapping(root, "preferences", "");
  if (!preferences) return std::unexpected(preferences.error());
  auto decoded_preferences = DecodePreferences(std::move(*preferences));
  if (!decoded_preferences) return std::unexpected(decoded_preferences.error());
  out.preferences = std::move(*decoded_preferences);
  if (auto ok = DecodeEntries(root, out); !ok) return std::unexpected(ok.error());
  auto extensions = ReadExtensions(Take(root, "extensions"), "extensions");
  if (!extensions) return std::unexpected(extensions.error());
  out.extensions = std::move(*extensions);
  out.extra = std::move(root);
  return out;
}

}  // namespace

Result<Config> Decode(std::string_view text) {
  auto root = ParseYAML(text);
  if (!root) return std::unexpected(root.error());
  return DecodeRoot(std::move(*root));
}

}  // namespace platform::kubeconfig
