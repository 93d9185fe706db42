#!/usr/bin/env bash
# The arm64 build of kubectl-veltra at work as a user meets it, under
# qemu-user: the real kubectl (the machine's own, amd64) runs it through
# "kubectl-veltra" on the PATH, a wrapper that starts it under
# qemu-aarch64-static (binfmt_misc, which would start an arm64 program by
# itself, is not mounted on every machine). Against the Keystone fixture and
# the API stand-in:
#   1. kubectl veltra -user demo -password secret -project demo   (configure)
#   2. kubectl get namespaces   (a credential run with the cached token)
#   3. the same with the cached token replaced by one Keystone rejects
#      (a credential run that signs in again and stores the new token)
#
#   arm64_test.sh <arm64 kubectl-veltra>
set -euo pipefail
bin=$1
source "$(dirname "$0")/../package/lib.sh"

qemu=$(command -v qemu-aarch64-static) || fail "no qemu-aarch64-static (scripts/install-deps.sh installs it)"
readelf -h "$bin" | grep -q 'Machine: *AArch64' || fail "$bin is no arm64 executable"
make_scratch arm64

kubectl_only "$scratch/bin"
printf '#!/bin/sh\nexec %s %s "$@"\n' "$qemu" "$bin" >"$scratch/bin/kubectl-veltra"
chmod 755 "$scratch/bin/kubectl-veltra"
# kubectl finds kubectl-veltra on the PATH, where the wrapper comes first.
export PATH=$scratch/bin:$PATH HOME=$scratch/home
mkdir "$HOME"

run "configure" kubectl veltra -user demo -password secret -project demo
[ "$out" = "kubectl configured correctly" ] || fail "configure printed: $out"
configured=$(stored_token "$HOME")
[ -n "$configured" ] || fail "configure cached no token"
echo "1. configured under qemu: token cached"

before=$(stat -c '%i %Y %s' "$HOME/.kube/config")
run "cached token" kubectl get namespaces
grep -q veltra-e2e <<<"$out" || fail "kubectl get namespaces printed: $out"
api_last_token_is "$configured" || fail "the API stand-in did not get the cached token"
[ "$(stat -c '%i %Y %s' "$HOME/.kube/config")" = "$before" ] ||
  fail "a run with a valid cached token rewrote the kubeconfig"
echo "2. credential run: kubectl used the cached token, the kubeconfig is untouched"

rejected=$(rejected_token)
replace_token "$HOME" "$rejected"
run "rejected token" kubectl get namespaces
grep -q veltra-e2e <<<"$out" || fail "kubectl get namespaces printed: $out"
renewed=$(stored_token "$HOME")
[ -n "$renewed" ] && [ "$renewed" != "$rejected" ] && [ "$renewed" != "$configured" ] ||
  fail "no new token was stored after the rejected one"
api_last_token_is "$renewed" || fail "the API stand-in did not get the new token"
echo "3. credential run on a rejected token: signed in again, new token stored and used"
echo "arm64 test: $(basename "$bin") ($(readelf -h "$bin" | sed -n 's/ *Machine: *//p')) works under qemu-user"
