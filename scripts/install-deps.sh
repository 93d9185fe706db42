#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Idempotent: a second run installs nothing new. Runs as root (or through sudo).
set -euo pipefail

SUDO=()
[ "$(id -u)" -eq 0 ] || SUDO=(sudo -E)

BUILD_PKGS=(
  build-essential cmake pkg-config git ca-certificates
  libssl-dev libnghttp2-dev zlib1g-dev libyaml-dev
  nlohmann-json3-dev libfmt-dev libboost1.74-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  clang clang-format
  # cpack -G DEB: dpkg-shlibdeps computes Depends, and file finds the executables.
  dpkg-dev file
  # The package test: Debian's own checks of the .deb (hardening-check is in
  # devscripts) and Debian's parser of machine-readable copyright files.
  lintian devscripts python3-debian
  # The krew manifest's check reads YAML.
  python3-yaml
)
# linux/arm64 (cmake/toolchains/aarch64-linux-gnu.cmake): Debian's cross
# compiler; the arm64 libraries beside the machine's own by multiarch, whose
# symbols files also give dpkg-shlibdeps the arm64 package's Depends; and
# qemu-user, which runs the arm64 programs in the tests.
ARM64_PKGS=(
  g++-aarch64-linux-gnu qemu-user-static
  libssl-dev:arm64 libnghttp2-dev:arm64 zlib1g-dev:arm64 libyaml-dev:arm64 libfmt-dev:arm64
  libstdc++6:arm64
)
FIXTURE_PKGS=(
  keystone uwsgi uwsgi-plugin-python3 nginx openssl python3-requests
  # bench/command_bench measures a credential run beside one curl process.
  curl
  # The OpenID Connect provider: LemonLDAP::NG's portal served by plackup over
  # TLS, users in SQLite. Without the captcha and image modules (only
  # recommended) every portal request fails with 500; String::Random and
  # IO::String are needed by its OIDC issuer.
  python3 liblemonldap-ng-portal-perl liblemonldap-ng-handler-perl libplack-perl
  libio-socket-ssl-perl libdbd-sqlite3-perl libgd-securityimage-perl libimage-magick-perl
  libstring-random-perl libio-string-perl
)

missing=()
for p in "${BUILD_PKGS[@]}" "${ARM64_PKGS[@]}" "${FIXTURE_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v kubectl >/dev/null 2>&1 || missing+=(kubernetes-client)

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"

# Debian's server packages start their services from postinst; the test suite
# starts its own copies, so keep the package scripts from starting anything.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$policy" >/dev/null
  "${SUDO[@]}" chmod 755 "$policy"
  created_policy=1
fi
cleanup() { [ "$created_policy" = 1 ] && "${SUDO[@]}" rm -f "$policy"; return 0; }
trap cleanup EXIT

# Keystone's debconf questions would configure a database, an admin and an endpoint.
"${SUDO[@]}" debconf-set-selections <<'SEL'
keystone keystone/configure_db boolean false
keystone keystone/create-admin-tenant boolean false
keystone keystone/register-endpoint boolean false
keystone keystone/dbconfig-install boolean false
SEL

# The arm64 packages come from arm64's package lists, which apt reads once
# dpkg takes the architecture.
dpkg --print-foreign-architectures | grep -qx arm64 || "${SUDO[@]}" dpkg --add-architecture arm64

apt_opts=(-y -q --no-install-recommends -o DPkg::Lock::Timeout=600)
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
"${SUDO[@]}" apt-get install "${apt_opts[@]}" "${missing[@]}"
echo "install-deps: done"
