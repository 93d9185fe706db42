#!/usr/bin/env bash
# Makes a release: for amd64 and arm64 (cross-built) the Debian package and
# the portable tarball, the krew manifest that names the tarballs, and a
# SHA256SUMS file of them all, in OUTDIR.
#
# Usage: bash scripts/release.sh OUTDIR BASE_URL [-DVELTRA_...=value ...]
#   BASE_URL  where the tarballs will be downloaded from (the manifest's uri
#             is BASE_URL/<tarball>)
#   -D...     the built-in values (README, "Build-time values"), given to
#             both builds
# OUTDIR must be new or empty. Builds in build/release-amd64 and
# build/release-arm64 (Release, no tests, configured afresh each time); needs
# root or sudo the first time, to install the Debian packages.
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,13p' "$0" >&2; exit 2; }
outdir=$1 base_url=$2
shift 2
[ -z "$(ls -A "$outdir" 2>/dev/null)" ] || { echo "release: $outdir is not empty" >&2; exit 2; }
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
staging=$(mktemp -d /tmp/veltra-release.XXXXXX)
trap 'rm -rf "$staging"' EXIT

for arch in amd64 arm64; do
  build=$root/build/release-$arch
  toolchain=()
  [ "$arch" = amd64 ] || toolchain=(--toolchain "$root/cmake/toolchains/aarch64-linux-gnu.cmake")
  cmake --fresh -S . -B "$build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DVELTRA_BUILD_TESTS=OFF -DVELTRA_BUILD_BENCH=OFF "$@"
  cmake --build "$build" -j2
  for generator in DEB TGZ; do
    (cd "$build" && cpack -G "$generator" -B "$staging/$arch")
  done
  mv "$staging/$arch"/*.deb "$staging/$arch"/*.tar.gz "$outdir/"
done

/usr/bin/python3 scripts/krew-manifest.py "$outdir" "$base_url" >"$outdir/veltra.yaml"
(cd "$outdir" && sha256sum -- *.deb *.tar.gz veltra.yaml >SHA256SUMS)
echo "release: $outdir"
cat "$outdir/SHA256SUMS"
