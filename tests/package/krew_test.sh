#!/usr/bin/env bash
# The krew manifest as the release command makes it (scripts/krew-manifest.py)
# from the tarballs of the given builds, checked against them
# (check_krew_manifest.py: fields, addresses, SHA-256, every file listed and
# present, `bin` executable), then a krew-style install of this machine's
# tarball: unpacked into a store directory and `bin` alone linked into a
# directory on the PATH. kubectl then lists the plugin, and runs it for
# credentials: a sign-in on a rejected token, through kubectl. The caveats'
# PATH advice brings the completion script in.
#
#   krew_test.sh <source dir> <version> <arch> <build dir> [<build dir>...]
set -euo pipefail
source_dir=$1 version=$2 arch=$3
shift 3
source "$(dirname "$0")/lib.sh"
make_scratch krew

release=$scratch/release
mkdir "$release"
for build in "$@"; do
  (cd "$build" && cpack -G TGZ -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1) ||
    { cat "$scratch/cpack.log" >&2; fail "cpack -G TGZ failed in $build"; }
  mv "$scratch/cpack"/*.tar.gz "$release/"
done
(cd "$1" && cpack -G DEB -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB failed in $1"; }
mv "$scratch/cpack"/*.deb "$release/"

base_url=file://$release
manifest=$scratch/veltra.yaml
/usr/bin/python3 "$source_dir/scripts/krew-manifest.py" "$release" "$base_url" >"$manifest" ||
  fail "krew-manifest.py failed"
store=$scratch/krew/store/veltra/v$version
krew_bin=$scratch/krew/bin
/usr/bin/python3 "$source_dir/tests/package/check_krew_manifest.py" "$manifest" "$release" \
  "$base_url" --install "$arch" "$store" "$krew_bin" || fail "the manifest does not match the tarballs"

kubectl_only "$scratch/kubectl-only"
path=$krew_bin:$scratch/kubectl-only
mkdir "$scratch/empty-home"
plugins=$(HOME=$scratch/empty-home PATH=$path kubectl plugin list 2>&1) ||
  fail "kubectl plugin list failed: $plugins"
grep -qx "$krew_bin/kubectl-veltra" <<<"$plugins" || fail "kubectl plugin list does not show it: $plugins"
[ "$(ls "$krew_bin")" = kubectl-veltra ] || fail "more than bin on the PATH: $(ls "$krew_bin")"
echo "kubectl plugin list: $krew_bin/kubectl-veltra"

# A kubeconfig configured by the fixture-valued plugin, whose cached token
# Keystone rejects: kubectl runs the krew-installed plugin, which signs in.
home=$scratch/home
mkdir "$home"
HOME=$home "$VELTRA_TEST_PLUGIN_DIR/kubectl-veltra" -user demo -password secret -project demo >/dev/null ||
  fail "configuring the kubeconfig failed"
rejected=$(rejected_token)
replace_token "$home" "$rejected"
run "kubectl get namespaces" env HOME="$home" PATH="$path" kubectl get namespaces
grep -q veltra-e2e <<<"$out" || fail "kubectl get namespaces printed: $out"
renewed=$(stored_token "$home")
[ -n "$renewed" ] && [ "$renewed" != "$rejected" ] || fail "no new token was stored"
api_last_token_is "$renewed" || fail "the API stand-in did not get the new token"
echo "credential run through kubectl: signed in on a rejected token"

# The caveats' advice: krew's directory of the version on the PATH.
completion=$(HOME=$scratch/empty-home PATH=$path:$store kubectl __complete veltra - 2>/dev/null) ||
  fail "kubectl __complete failed"
offered=$(sed '$d' <<<"$completion" | cut -f1 | sort | tr '\n' ' ')
[ "$offered" = "-force -password -project -user " ] || fail "with the store on the PATH, completion offered: $completion"
grep -qF "/store/veltra/v$version" "$manifest" || fail "the caveats do not name the store directory"
tarballs=("$release"/*.tar.gz)
echo "krew test: the manifest matches ${#tarballs[@]} tarball(s); installed, kubectl runs it"
