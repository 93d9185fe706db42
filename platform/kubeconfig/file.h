#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "platform/kubeconfig/model.h"

namespace platform::kubeconfig {

// The directory part of a path: "." for a bare name, "/" for a file at the root.
std::string DirName(const std::string& path);

// Follows symbolic links from path until a name that is not one (it may not
// exist yet): the file that a write of path changes.
Result<std::string> ResolveLinks(const std::string& path, env::Env& env);

// Makes dir and every missing parent (mode 0755 before the umask).
Status MakeDirectories(const std::string& dir, env::Env& env);

// Removes what process `pid`, killed in the middle of a write of path, left
// beside path's target: the files named with TemporaryPrefix (best effort).
void RemoveTemporariesOf(const std::string& path, long pid, env::Env& env);

// Replaces the file at path with data so that a crash or a full disk leaves
// either the old content or the new one, never a mix: the data goes to a
// temporary file beside the target (unnamed until it is whole, where the file
// system allows, so that a killed run leaves no copy), is flushed to disk,
// and is renamed over it. A symbolic link at path is followed and stays a
// link; the file it points to is replaced. The result is owner-only (0600)
// whatever the old mode was, since a kubeconfig holds credentials, and keeps
// the old file's owner and group where the process may set them. When the
// directory refuses new files, the file is rewritten in place instead
// (truncated, written, flushed): not atomic, but a failed write puts the old
// content back. The directory must exist.
Status WriteFileAtomically(const std::string& path, std::string_view data, env::Env& env);

// Writes the configuration in the kubeconfig "v1" YAML layout to path,
// creating missing directories (mode 0755 before the umask) first.
Status WriteToFile(const Config& config, const std::string& path, env::Env& env);

}  // namespace platform::kubeconfig
