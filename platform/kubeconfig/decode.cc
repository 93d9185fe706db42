/*
 * Turns kubeconfig text into a Config by taking a parsed node tree apart. Decode parses the text,
 * and DecodeRoot passes the sections on to decoders that own the nodes they get. A key with a
 * typed field is moved out of its mapping, and what is left there becomes extra, so unknown keys
 * are kept. That is why extra is filled last, after the takes and checks. Some known keys stay in
 * extra and are only checked. The first failure ends the read, and a wrong type below the root is
 * reported with a path such as clusters[0].cluster.server.
 */
#include "platform/kubeconfig/decode.h"

#include <fmt/format.h>

#include <array>
#include <initializer_list>

#include "platform/encoding/base64.h"

namespace platform::kubeconfig {

namespace {

using Kind = Node::Kind;

std::string_view KindName(Kind kind) {
  // Indexed by the numeric value of the kind, so the words must stand in the order of the
  // enumerators in Node::Kind, and a new kind needs a word here or the lookup runs past the end.
  // The words end up in error messages that the tests match.
  static constexpr std::array<std::string_view, 6> kNames = {"null",   "boolean", "number",
                                                             "string", "list",    "mapping"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string Join(std::string_view path, std::string_view key) {
  // The root has an empty path, so its keys appear without a leading dot: "" and "kind" give
  // "kind", while "clusters[0]" and "cluster" give "clusters[0].cluster".
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// Null stands for the zero value of any type, as it does for kubectl.
Status Expect(const Node& node, Kind want, std::string_view path) {
  // Since null passes for any wanted kind, success does not prove that the node has that kind.
  // Callers that need a real mapping set the kind themselves afterwards.
  if (node.IsNull() || node.kind == want) return {};
  return Fail(ErrorKind::kInvalidInput, fmt::format("{}: cannot read a {} as a {}", path,
                                                    KindName(node.kind), KindName(want)));
}

// Removes key from obj and returns its value (null when absent).
Node Take(Node& obj, std::string_view key) {
  Node* found = obj.Find(key);
  if (found == nullptr) return Node{};
  // The value has to be moved out before Erase, because found points into obj and is no longer
  // valid once the key is gone.
  Node value = std::move(*found);
  obj.Erase(key);
  return value;
}

Result<std::string> TakeString(Node& obj, std::string_view key, std::string_view path) {
  // A null passes the check and its text is returned as it is, so null reads as an empty string
  // only because a null node carries no text. The key is gone from obj afterwards and so cannot
  // turn up in extra as well.
  Node value = Take(obj, key);
  if (auto ok = Expect(value, Kind::kString, Join(path, key)); !ok) return Forward(ok);
  return std::move(value.text);
}

Result<bool> TakeBool(Node& obj, std::string_view key, std::string_view path) {
  Node value = Take(obj, key);
  if (auto ok = Expect(value, Kind::kBool, Join(path, key)); !ok) return Forward(ok);
  // Also reached for an absent or null key, so BoolValue has to give an answer for a null node.
  return value.BoolValue();
}

// Returns a null node unchanged when the key is absent or null, which lets the caller tell this
// from an empty mapping. DecodeAuthInfo relies on it: "exec: {}" gives an ExecConfig, "exec: null"
// gives none.
Result<Node> TakeMapping(Node& obj, std::string_view key, std::string_view path) {
  Node value = Take(obj, key);
  if (auto ok = Expect(value, Kind::kMapping, Join(path, key)); !ok) return Forward(ok);
  return value;
}

// A null list has no items and gives an empty vector; a null item passes the check and adds its
// text. Some callers want only the check and drop the vector.
Result<std::vector<std::string>> ReadStringList(const Node& list, std::string_view path) {
  if (auto ok = Expect(list, Kind::kSequence, path); !ok) return Forward(ok);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const Node& item = list.items[i];
    if (auto ok = Expect(item, Kind::kString, fmt::format("{}[{}]", path, i)); !ok) {
      return Forward(ok);
    }
    out.push_back(item.text);
  }
  return out;
}

// Checks keys that stay untyped in `extra` but that kubectl reads with a type.
Status CheckKind(const Node& obj, Kind kind, std::initializer_list<std::string_view> keys,
                 std::string_view path) {
  for (std::string_view key : keys) {
    // Looks without taking, so the node stays in obj with its kind and text and goes into extra.
    // An absent key is no error.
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
  // The kinds are checked first so that the loop below decodes only text that came from a string.
  // The decoded bytes are dropped, and obj keeps the base64 text as written.
  if (auto ok = CheckStrings(obj, keys, path); !ok) return ok;
  for (std::string_view key : keys) {
    const Node* v = obj.Find(key);
    if (v != nullptr && !v->IsNull() && !encoding::DecodeStdBase64(v->text)) {
      return Fail(ErrorKind::kInvalidInput,
                  fmt::format("{}: illegal base64 data", Join(path, key)));
    }
  }
  return {};
}

// Walks a list of mappings that each hold a "name": calls visit(name, item,
// item_path) with the name taken out of the item, and the item a mapping even
// when it was null. Stops at the first failure.
template <class Visit>
Status ForEachNamedItem(Node list, std::string_view path, Visit visit) {
  if (auto ok = Expect(list, Kind::kSequence, path); !ok) return ok;
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const std::string item_path = fmt::format("{}[{}]", path, i);
    // The list is this function's own copy, so items can be moved out of it while the loop goes on
    // by index.
    Node item = std::move(list.items[i]);
    if (auto ok = Expect(item, Kind::kMapping, item_path); !ok) return ok;
    auto name = TakeString(item, "name", item_path);
    if (!name) return Forward(name);
    // Set after the name is taken, so that a null item reaches visit as an empty mapping with an
    // empty name.
    item.kind = Kind::kMapping;
    if (auto ok = visit(std::move(*name), std::move(item), item_path); !ok) return ok;
  }
  return {};
}

// Unknown keys left next to a name are kept with the entry.
Result<Extensions> ReadExtensions(Node list, std::string_view path) {
  Extensions out;
  // kubectl notices a repeated name only when the earlier item holds an
  // extension; over an empty one, the later item wins.
  const auto keep = [&](std::string name, Node item, std::string_view) -> Status {
    // Copies of name and item go into the map, so both can still be used below when the name is
    // already there.
    auto [at, added] = out.try_emplace(name, item);
    if (added) return {};
    const Node* earlier = at->second.Find("extension");
    if (earlier != nullptr && !earlier->IsNull()) {
      return Fail(ErrorKind::kInvalidInput, fmt::format("{}: duplicate name \"{}\"", path, name));
    }
    // Replaces the whole earlier item, so unknown keys that stood beside its name go with it.
    at->second = std::move(item);
    return {};
  };
  if (auto read = ForEachNamedItem(std::move(list), path, keep); !read) return Forward(read);
  return out;
}

// Runs the full reading on a copy of the list just to find errors, then drops the result. The list
// itself stays in obj, and so in extra. Preferences and the root take their extensions out
// instead.
Status CheckExtensions(const Node& obj, std::string_view path) {
  const Node* list = obj.Find("extensions");
  if (list == nullptr) return {};
  auto read = ReadExtensions(*list, Join(path, "extensions"));
  if (!read) return Forward(read);
  return {};
}

// Only server gets a field of its own. The other known keys are checked in place and travel in
// extra with the unknown ones, so a caller finds tls-server-name there.
Result<Cluster> DecodeCluster(Node obj, std::string_view path) {
  Cluster out;
  auto server = TakeString(obj, "server", path);
  if (!server) return Forward(server);
  out.server = std::move(*server);
  if (auto ok = CheckStrings(obj, {"tls-server-name", "certificate-authority", "proxy-url"}, path);
      !ok) {
    return Forward(ok);
  }
  if (auto ok = CheckBools(obj, {"insecure-skip-tls-verify", "disable-compression"}, path); !ok) {
    return Forward(ok);
  }
  if (auto ok = CheckBytes(obj, {"certificate-authority-data"}, path); !ok) return Forward(ok);
  if (auto ok = CheckExtensions(obj, path); !ok) return Forward(ok);
  out.extra = std::move(obj);
  return out;
}

Result<Context> DecodeContext(Node obj, std::string_view path) {
  Context out;
  // Each pair joins a key to a pointer into out, so the loop fills the fields directly. The pairs
  // must share one type for the list to compile, which limits this form to string fields.
  for (auto [key, field] : {std::pair{"cluster", &out.cluster}, std::pair{"user", &out.user},
                            std::pair{"namespace", &out.namespace_}}) {
    auto value = TakeString(obj, key, path);
    if (!value) return Forward(value);
    *field = std::move(*value);
  }
  if (auto ok = CheckExtensions(obj, path); !ok) return Forward(ok);
  out.extra = std::move(obj);
  return out;
}

// Repeated names are not refused: variables keep the order and number they have in the file. What
// is left of an item after name and value, such as a note, goes into its extra.
Result<std::vector<ExecEnvVar>> DecodeEnv(Node list, std::string_view path) {
  std::vector<ExecEnvVar> out;
  const auto add = [&](std::string name, Node item, std::string_view item_path) -> Status {
    auto value = TakeString(item, "value", item_path);
    if (!value) return Forward(value);
    out.push_back(ExecEnvVar{std::move(name), std::move(*value), std::move(item)});
    return {};
  };
  if (auto read = ForEachNamedItem(std::move(list), path, add); !read) return Forward(read);
  return out;
}

Result<ExecConfig> DecodeExec(Node obj, std::string_view path) {
  ExecConfig out;
  for (auto [key, field] :
       {std::pair{"command", &out.command}, std::pair{"apiVersion", &out.api_version},
        std::pair{"installHint", &out.install_hint},
        std::pair{"interactiveMode", &out.interactive_mode}}) {
    auto value = TakeString(obj, key, path);
    if (!value) return Forward(value);
    *field = std::move(*value);
  }
  // An absent key comes out of Take as null, which ReadStringList turns into an empty vector, so
  // args needs no case of its own.
  auto args = ReadStringList(Take(obj, "args"), Join(path, "args"));
  if (!args) return Forward(args);
  out.args = std::move(*args);
  Node env = Take(obj, "env");
  // Keeps a missing or null env apart from an empty list: the first leaves out.env unset, while
  // "env: []" sets it to an empty vector.
  if (!env.IsNull()) {
    auto list = DecodeEnv(std::move(env), Join(path, "env"));
    if (!list) return Forward(list);
    out.env = std::move(*list);
  }
  auto provide = TakeBool(obj, "provideClusterInfo", path);
  if (!provide) return Forward(provide);
  out.provide_cluster_info = *provide;
  out.extra = std::move(obj);
  return out;
}

Result<AuthProviderConfig> DecodeAuthProvider(Node obj, std::string_view path) {
  AuthProviderConfig out;
  auto name = TakeString(obj, "name", path);
  if (!name) return Forward(name);
  out.name = std::move(*name);
  auto config = TakeMapping(obj, "config", path);
  if (!config) return Forward(config);
  for (Field& f : config->fields) {
    // Provider settings must be strings, so a plain number such as "id-token: 123" fails with a
    // path like users[0].user.auth-provider.config.id-token.
    if (auto ok = Expect(f.value, Kind::kString, Join(Join(path, "config"), f.key)); !ok) {
      return Forward(ok);
    }
    // A key with a null value passes the check and stays in the map with the text of the null
    // node.
    out.config[f.key] = std::move(f.value.text);
  }
  out.extra = std::move(obj);
  return out;
}

// Checks the user keys that have no typed field and changes nothing. DecodeAuthInfo calls it after
// exec and auth-provider are taken out, and their own decoders check those.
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
    if (auto list = ReadStringList(*groups, Join(path, "as-groups")); !list) return Forward(list);
  }
  if (const Node* extra = obj.Find("as-user-extra")) {
    const std::string extra_path = Join(path, "as-user-extra");
    if (auto ok = Expect(*extra, Kind::kMapping, extra_path); !ok) return ok;
    // Each key maps to a list of strings, so a number in the first place under scopes is reported
    // at users[0].user.as-user-extra.scopes[0]. A null mapping has no fields and passes.
    for (const Field& f : extra->fields) {
      if (auto list = ReadStringList(f.value, Join(extra_path, f.key)); !list) return Forward(list);
    }
  }
  return CheckExtensions(obj, path);
}

Result<AuthInfo> DecodeAuthInfo(Node obj, std::string_view path) {
  AuthInfo out;
  auto exec = TakeMapping(obj, "exec", path);
  if (!exec) return Forward(exec);
  // An ExecConfig is created only for a real mapping, even an empty one. A null leaves out.exec
  // unset, as a missing key does.
  if (!exec->IsNull()) {
    auto decoded = DecodeExec(std::move(*exec), Join(path, "exec"));
    if (!decoded) return Forward(decoded);
    out.exec = std::move(*decoded);
  }
  auto provider = TakeMapping(obj, "auth-provider", path);
  if (!provider) return Forward(provider);
  if (!provider->IsNull()) {
    auto decoded = DecodeAuthProvider(std::move(*provider), Join(path, "auth-provider"));
    if (!decoded) return Forward(decoded);
    out.auth_provider = std::move(*decoded);
  }
  if (auto ok = CheckUserExtra(obj, path); !ok) return Forward(ok);
  out.extra = std::move(obj);
  return out;
}

// A list of {name, <body_key>: entry} items into a map by name. A name given
// twice in one file is an error, as kubectl has it.
template <class Entry, class DecodeEntry>
Result<std::map<std::string, Entry>> DecodeNamedList(Node list, std::string_view list_key,
                                                     std::string_view body_key,
                                                     DecodeEntry decode_entry) {
  if (auto ok = Expect(list, Kind::kSequence, list_key); !ok) return Forward(ok);
  std::map<std::string, Entry> out;
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const std::string item_path = fmt::format("{}[{}]", list_key, i);
    Node item = std::move(list.items[i]);
    if (auto ok = Expect(item, Kind::kMapping, item_path); !ok) return Forward(ok);
    // Null items and null bodies are made empty mappings, here and below, so what remains of them
    // is stored as a mapping. An item such as "- {name: a}" therefore gives an entry with default
    // fields.
    item.kind = Kind::kMapping;
    auto name = TakeString(item, "name", item_path);
    if (!name) return Forward(name);
    auto body = TakeMapping(item, body_key, item_path);
    if (!body) return Forward(body);
    body->kind = Kind::kMapping;
    auto entry = decode_entry(std::move(*body), Join(item_path, body_key));
    if (!entry) return Forward(entry);
    // Name and body are already out, so this is what stood beside them in the list item. It has to
    // be set before the entry is moved into the map.
    entry->item_extra = std::move(item);
    // The name is copied into the map because the message still needs it. The check comes after
    // decoding, so a repeated entry that is itself malformed reports its own error and not the
    // repeated name.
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
  if (!colors) return Forward(colors);
  out.colors = *colors;
  auto extensions = ReadExtensions(Take(obj, "extensions"), "preferences.extensions");
  if (!extensions) return Forward(extensions);
  out.extensions = std::move(*extensions);
  // Preferences may have been null or absent, and extra should be a mapping in those cases as
  // well.
  obj.kind = Kind::kMapping;
  out.extra = std::move(obj);
  return out;
}

// Works on the caller's root so that the three lists are gone from it before the rest becomes
// extra. On failure out may be partly filled, and DecodeRoot then drops it.
Status DecodeEntries(Node& root, Config& out) {
  auto clusters =
      DecodeNamedList<Cluster>(Take(root, "clusters"), "clusters", "cluster", DecodeCluster);
  if (!clusters) return Forward(clusters);
  out.clusters = std::move(*clusters);
  auto users = DecodeNamedList<AuthInfo>(Take(root, "users"), "users", "user", DecodeAuthInfo);
  if (!users) return Forward(users);
  out.users = std::move(*users);
  auto contexts =
      DecodeNamedList<Context>(Take(root, "contexts"), "contexts", "context", DecodeContext);
  if (!contexts) return Forward(contexts);
  out.contexts = std::move(*contexts);
  return {};
}

Result<Config> DecodeRoot(Node root) {
  Config out;
  if (root.IsNull()) return out;
  // Checked here and not through Expect, because the root has no path to put in front of the
  // message.
  if (root.kind != Kind::kMapping) {
    return Fail(ErrorKind::kInvalidInput,
                fmt::format("cannot read a {} as a kubeconfig", KindName(root.kind)));
  }
  for (auto [key, field] : {std::pair{"kind", &out.kind}, std::pair{"apiVersion", &out.api_version},
                            std::pair{"current-context", &out.current_context}}) {
    auto value = TakeString(root, key, "");
    if (!value) return Forward(value);
    *field = std::move(*value);
  }
  auto preferences = TakeMapping(root, "preferences", "");
  if (!preferences) return Forward(preferences);
  auto decoded_preferences = DecodePreferences(std::move(*preferences));
  if (!decoded_preferences) return Forward(decoded_preferences);
  out.preferences = std::move(*decoded_preferences);
  // The order of these steps decides which of several errors is reported: preferences come before
  // clusters, users and contexts, and extensions last, wherever they stand in the file.
  if (auto ok = DecodeEntries(root, out); !ok) return Forward(ok);
  auto extensions = ReadExtensions(Take(root, "extensions"), "extensions");
  if (!extensions) return Forward(extensions);
  out.extensions = std::move(*extensions);
  // Root now holds only keys that nothing above has taken. A top-level key that exists just to
  // carry an anchor, such as base in the tests, is kept here too.
  out.extra = std::move(root);
  return out;
}

}  // namespace

Result<Config> Decode(std::string_view text) {
  // A syntax error is returned as the parser worded it, with a line number. Errors from DecodeRoot
  // name a key path instead.
  auto root = ParseYAML(text);
  if (!root) return Forward(root);
  return DecodeRoot(std::move(*root));
}

}  // namespace platform::kubeconfig
