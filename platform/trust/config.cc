#include "platform/trust/config.h"

#include <openssl/x509.h>

#include <initializer_list>

namespace platform::trust {

namespace {

// Where the distributions keep their bundle and their directory of CA
// certificates, in the order Go's crypto/x509 looks for them: Debian and
// Ubuntu, Fedora and RHEL, openSUSE, OpenELEC, CentOS and RHEL 7, Alpine and
// Arch. They serve where the libcrypto that the program loads was built for
// a directory (OPENSSLDIR) that holds no certificates on this system.
constexpr std::initializer_list<const char*> kBundles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr std::initializer_list<const char*> kBundleDirectories = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
};

enum class Kind { kFile, kDirectory };

// Links followed: a link to nothing is nothing.
bool Exists(env::Env& env, const std::string& path, Kind kind) {
  const auto info = env.Stat(path);
  return info && (kind == Kind::kFile ? info->is_regular : info->is_directory);
}

std::string FirstExisting(env::Env& env, std::initializer_list<const char*> paths, Kind kind) {
  for (const char* path : paths) {
    if (Exists(env, path, kind)) return path;
  }
  return "";
}

SystemRoots SystemDefaults(env::Env& env) {
  SystemRoots openssl{X509_get_default_cert_file(), X509_get_default_cert_dir()};
  if (Exists(env, openssl.file, Kind::kFile) || Exists(env, openssl.dir, Kind::kDirectory)) {
    return openssl;
  }
  return {FirstExisting(env, kBundles, Kind::kFile),
          FirstExisting(env, kBundleDirectories, Kind::kDirectory)};
}

}  // namespace

SystemRoots SystemRoots::FromEnvironment(env::Env& env) {
  auto file = env.LookupEnv(X509_get_default_cert_file_env());
  auto dir = env.LookupEnv(X509_get_default_cert_dir_env());
  if (!file && !dir) return SystemDefaults(env);
  return {file.value_or(X509_get_default_cert_file()), dir.value_or(X509_get_default_cert_dir())};
}

}  // namespace platform::trust
