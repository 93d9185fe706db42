/*
 * Turns the KUBECONFIG and HOME variables into an ordered list of files and merges those files
 * into one configuration. Load calls LoadEach, which first copies an older home file into place if
 * needed, then reads each existing file through LoadFromFile. Relative paths are made absolute
 * there, before the merge, because afterwards nothing tells which file an entry came from.
 * MergeLower then folds the files together in order of precedence, where a later file can only
 * fill gaps. A file that exists but cannot be read or decoded fails the whole load.
 */
#include "platform/kubeconfig/loader.h"

#include <fmt/format.h>
#include <unistd.h>

#include <set>

#include "platform/kubeconfig/decode.h"
#include "platform/kubeconfig/file.h"
#include "platform/kubeconfig/lock.h"

namespace platform::kubeconfig {

namespace {

std::string JoinPath(std::string_view dir, std::string_view name) {
  // Without this case an empty HOME would give "/.kube/config" instead of the relative
  // ".kube/config".
  if (dir.empty()) return CleanPath(name);
  return CleanPath(fmt::format("{}/{}", dir, name));
}

std::string CurrentDirectory() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

// The absolute directory of a file, the base for its relative paths.
std::string BaseDirectory(std::string_view file) {
  // A file directly under the root keeps its slash: "/config" gives "/", not an empty string. With
  // no slash the directory is ".", so "config" resolves against the working directory, and
  // "k/config" run from "/w" gives "/w/k".
  const std::size_t slash = file.rfind('/');
  const std::string dir = slash == std::string_view::npos
                              ? std::string(".")
                              : std::string(file.substr(0, slash == 0 ? 1 : slash));
  if (dir.starts_with('/')) return CleanPath(dir);
  return JoinPath(CurrentDirectory(), dir);
}

void ResolvePath(Node& obj, std::string_view key, const std::string& base, bool only_with_slash) {
  Node* value = obj.Find(key);
  if (value == nullptr || value->kind != Node::Kind::kString) return;
  std::string& path = value->text;
  if (path.empty() || path.starts_with('/')) return;
  if (only_with_slash && path.find('/') == std::string::npos) return;
  path = JoinPath(base, path);
}

void ResolveLocalPaths(Config& config, const std::string& file) {
  const std::string base = BaseDirectory(file);
  for (auto& [name, cluster] : config.clusters) {
    ResolvePath(cluster.extra, "certificate-authority", base, false);
  }
  for (auto& [name, user] : config.users) {
    for (std::string_view key : {"client-certificate", "client-key", "tokenFile"}) {
      ResolvePath(user.extra, key, base, false);
    }
    // A command without a slash is a name to look up, not a path, so it stays as written.
    // "bin/plugin" and "./plugin" are both taken from the file's directory.
    if (user.exec && user.exec->command.find('/') != std::string::npos &&
        !user.exec->command.starts_with('/')) {
      user.exec->command = JoinPath(base, user.exec->command);
    }
  }
}

void MergeExtra(Node& into, const Node& from) {
  for (const Field& f : from.fields) {
    // A key that is already there keeps its whole value; nested values are not merged into each
    // other.
    if (into.Find(f.key) == nullptr) into.fields.push_back(f);
  }
}

void SetIfEmpty(std::string& into, const std::string& from) {
  if (into.empty()) into = from;
}

}  // namespace

// A true `colors` is a setting, a false one is not, as in kubectl.
void MergeLower(Config& into, Config from) {
  SetIfEmpty(into.kind, from.kind);
  SetIfEmpty(into.api_version, from.api_version);
  SetIfEmpty(into.current_context, from.current_context);
  into.preferences.colors = into.preferences.colors || from.preferences.colors;
  into.preferences.extensions.merge(from.preferences.extensions);
  MergeExtra(into.preferences.extra, from.preferences.extra);
  // merge moves over just the entries whose names are not yet in `into`, so a name in both keeps
  // its higher-precedence entry whole. `from` is a by-value copy, so taking its entries apart does
  // not touch the caller's.
  into.clusters.merge(from.clusters);
  into.users.merge(from.users);
  into.contexts.merge(from.contexts);
  into.extensions.merge(from.extensions);
  MergeExtra(into.extra, from.extra);
}

namespace {

// Whether path exists; a failure other than its absence is passed on.
Result<bool> Exists(const std::string& path, env::Env& env) {
  auto info = env.Stat(path);
  if (info) return true;
  if (info.error().Is(ErrorKind::kNotFound)) return false;
  return Forward(info);
}

// Copies the older home file into place when only it exists. Like kubectl, a
// destination that cannot be examined for lack of permission is left alone.
Status Migrate(const LoadingRules& rules, env::Env& env) {
  if (rules.migrate_from.empty() || rules.migrate_to.empty()) return {};
  // The destination is checked first: once it exists, the older file is not even looked at, and
  // later changes to that file have no effect.
  auto to = Exists(rules.migrate_to, env);
  if (!to) return to.error().Is(ErrorKind::kPermission) ? Status() : Forward(to);
  if (*to) return {};
  auto from = Exists(rules.migrate_from, env);
  if (!from) return from.error().Is(ErrorKind::kPermission) ? Status() : Forward(from);
  if (!*from) return {};
  auto data = env.ReadFile(rules.migrate_from);
  if (!data) return Forward(data);
  return WriteFileAtomically(rules.migrate_to, *data, env);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The bound includes path.size(), so the part after the last slash is handled too; for "a/" it
  // is empty and skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // ".." cancels the part before it, so "a/b/../c" becomes "a/c". A leading ".." has nothing
      // to cancel: a relative path keeps it, as in "../../a", and a rooted one drops it, so
      // "/../a" is "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string RecommendedHomeFile(env::Env& env) {
  return JoinPath(env.LookupEnv("HOME").value_or(""), ".kube/config");
}

LoadingRules DefaultLoadingRules(env::Env& env) {
  LoadingRules rules;
  rules.migrate_to = RecommendedHomeFile(env);
  rules.migrate_from = JoinPath(env.LookupEnv("HOME").value_or(""), ".kube/.kubeconfig");
  const std::string kubeconfig_env = env.LookupEnv("KUBECONFIG").value_or("");
  if (kubeconfig_env.empty()) {
    rules.precedence.push_back(rules.migrate_to);
    return rules;
  }
  // The views point into kubeconfig_env, which must stay alive and unchanged during the loop. An
  // empty path is kept once in the list and skipped by LoadEach, so it still counts towards the
  // ranks.
  std::set<std::string_view> seen;
  std::size_t start = 0;
  while (start <= kubeconfig_env.size()) {
    std::size_t end = kubeconfig_env.find(':', start);
    if (end == std::string_view::npos) end = kubeconfig_env.size();
    const std::string_view path = std::string_view(kubeconfig_env).substr(start, end - start);
    if (seen.insert(path).second) rules.precedence.emplace_back(path);
    start = end + 1;
  }
  return rules;
}

Error LoadError(std::string_view path, const Error& reason) {
  return reason.Rewrite(fmt::format("error loading config file \"{}\": {}", path, reason.Text()));
}

Result<Config> LoadFromFile(const std::string& path, env::Env& env) {
  auto data = ReadSettled(path, env);
  auto config = data ? Decode(*data) : std::unexpected(data.error());
  if (!config) {
    return std::unexpected(LoadError(path, config.error()));
  }
  ResolveLocalPaths(*config, path);
  return config;
}

Result<std::vector<LoadedFile>> LoadEach(const LoadingRules& rules, env::Env& env) {
  if (auto migrated = Migrate(rules, env); !migrated) return Forward(migrated);
  std::vector<LoadedFile> files;
  for (std::size_t rank = 0; rank < rules.precedence.size(); ++rank) {
    const std::string& path = rules.precedence[rank];
    if (path.empty()) continue;
    // Only a file known to be absent is skipped. When the check itself fails, loading goes ahead,
    // so that the error comes from LoadFromFile with the path in its text.
    if (auto exists = Exists(path, env); exists && !*exists) continue;
    auto config = LoadFromFile(path, env);
    if (!config) return Forward(config);
    files.push_back(LoadedFile{path, rank, std::move(*config)});
  }
  return files;
}

Result<Config> Load(const LoadingRules& rules, env::Env& env) {
  auto files = LoadEach(rules, env);
  if (!files) return Forward(files);
  Config merged;
  // The files must be merged from first to last, since MergeLower does not replace what an earlier
  // one set.
  for (LoadedFile& file : *files) MergeLower(merged, std::move(file.config));
  return merged;
}

bool SameFile(const std::string& a, const std::string& b, env::Env& env) {
  if (a == b) return true;
  auto at_a = env.Stat(a);
  auto at_b = env.Stat(b);
  if (at_a && at_b) return at_a->SameFile(*at_b);
  if (at_a || at_b) return false;
  // Neither exists: one name in one directory, however it is spelled or
  // reached (a linked ~/.kube).
  const std::string name_a = a.substr(a.rfind('/') + 1), name_b = b.substr(b.rfind('/') + 1);
  if (name_a != name_b) return false;
  const std::string dir_a = BaseDirectory(a), dir_b = BaseDirectory(b);
  if (dir_a == dir_b) return true;
  // BaseDirectory cleans paths by their text alone, so two directories joined by a link still
  // differ here; their file identity settles it.
  auto in_a = env.Stat(dir_a);
  auto in_b = env.Stat(dir_b);
  return in_a && in_b && in_a->SameFile(*in_b);
}

}  // namespace platform::kubeconfig
