# shellcheck shell=bash
# Helpers shared by the package, tarball, krew and arm64 tests (sourced).
#
# They run programs as a user would, against the fixtures that ctest started
# (VELTRA_TEST_STATE_DIR, VELTRA_TEST_KEYSTONE_URL, ...: see
# veltra_server_test() in tests/CMakeLists.txt).

fail() { echo "$(basename "$0"): $*" >&2; exit 1; }
skip() { echo "$(basename "$0"): skipped: $*"; exit 77; }

# A scratch directory, removed on exit: $scratch.
make_scratch() {
  scratch=$(mktemp -d "/tmp/veltra-$1.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
}

# kubectl_only DIR: DIR holds kubectl alone, for a PATH that shows kubectl
# nothing but the programs a test puts beside it.
kubectl_only() {
  mkdir -p "$1"
  ln -sf "$(command -v kubectl)" "$1/kubectl"
}

# stored_token HOME: the token cached in HOME's kubeconfig. Read from the
# file itself: a kubectl that picks its version by the server's runs the
# credential plugin before any command, also `kubectl config view`.
stored_token() {
  /usr/bin/python3 - "$1/.kube/config" <<'PY'
import sys, yaml
config = yaml.safe_load(open(sys.argv[1]))
user = next(u for u in config.get("users") or [] if u["name"] == "openstack")
print(next((e["value"] for e in user["user"]["exec"].get("env") or [] if e["name"] == "token"), ""))
PY
}

# replace_token HOME NEW: puts NEW in place of the cached token.
replace_token() {
  local file=$1/.kube/config old
  old=$(stored_token "$1")
  [ -n "$old" ] || fail "no token cached in $file"
  sed -i "s|$old|$2|" "$file"
  [ "$(stored_token "$1")" = "$2" ] || fail "could not replace the token in $file"
}

# A token of the right form that Keystone rejects.
rejected_token() { echo "gAAAAABrejected$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"; }

# api_last_token_is TOKEN: the last request the API stand-in accepted carried
# TOKEN (its log holds the token's SHA-256).
api_last_token_is() {
  local want got
  want=$(printf '%s' "$1" | sha256sum | cut -d' ' -f1)
  got=$(tail -n 1 "$VELTRA_TEST_STATE_DIR/api/requests.jsonl" |
    /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["token_sha256"])')
  [ "$got" = "$want" ]
}

# run STEP CMD...: runs CMD with its output in $out; fails the test, with
# that output and CMD's standard error, if CMD fails.
run() {
  local step=$1
  shift
  out=$("$@" 2>"$scratch/err") || fail "$step: $* failed: $out $(cat "$scratch/err")"
}
