#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "platform/kubeconfig/model.h"

namespace platform::kubeconfig {

// Which files make up the configuration, as kubectl chooses them.
struct LoadingRules {
  // Files in order of precedence; the first that names an entry wins.
  std::vector<std::string> precedence;
  // An older home file that is copied to `migrate_to` before reading, when the
  // latter is missing.
  std::string migrate_from;
  std::string migrate_to;
};

// $HOME/.kube/config (".kube/config" when HOME is empty, as kubectl has it).
std::string RecommendedHomeFile(env::Env& env);

// kubectl's rules: the ":"-separated paths of KUBECONFIG, each once, in
// order; or only the home file when KUBECONFIG is empty or unset.
LoadingRules DefaultLoadingRules(env::Env& env);

// One file of the rules as it was read, and its place among them.
struct LoadedFile {
  std::string path;
  std::size_t rank = 0;  // its index in LoadingRules::precedence
  Config config;
};

// Copies the older home file into place if the rules say so, then reads
// every file of the rules that exists (missing files and empty paths are
// skipped), in order of precedence, as Load does.
Result<std::vector<LoadedFile>> LoadEach(const LoadingRules& rules, env::Env& env);

// `into` came from files of higher precedence; `from` only fills what they
// left unset: entries and extensions of names `into` lacks, an empty
// current-context, kind or apiVersion, and colors when `into` has none.
void MergeLower(Config& into, Config from);

// Reads and merges the files of the rules: missing files and empty paths are
// skipped; a named cluster, user, context or extension comes whole from the
// first file that has it; current-context, kind, apiVersion and preferences
// come from the first file that sets them; relative file paths are made
// absolute against the directory of the file that held them. No file at all
// gives an empty configuration. A file that cannot be read or decoded fails
// with `error loading config file "<path>": <reason>`. Each file is read whole
// and never in the middle of a write (ReadSettled in lock.h).
Result<Config> Load(const LoadingRules& rules, env::Env& env);

// `error loading config file "<path>": <reason>`, of the reason's kind.
Error LoadError(std::string_view path, const Error& reason);

// Reads one file and resolves its relative paths. A missing file is an error.
Result<Config> LoadFromFile(const std::string& path, env::Env& env);

// Go's filepath.Clean: the shortest lexically equal path.
std::string CleanPath(std::string_view path);

// Whether the file at a and the file at b are one: the same file (device and
// inode) when both exist; when neither does, the same name in the same
// directory (the same cleaned absolute path, or directories that are one).
bool SameFile(const std::string& a, const std::string& b, env::Env& env);

}  // namespace platform::kubeconfig
