#!/usr/bin/env bash
# Shows kubectl-veltra at work against local stand-ins for the Ondaria service:
# a real Keystone and a Kubernetes API stand-in, both on loopback with a
# throwaway CA. It builds a copy of the plugin whose built-in values point at
# them, installs it into build/demo/prefix, and runs the steps a user would,
# in a throwaway HOME:
#   1. kubectl veltra -user demo -password secret -project demo
#   2. kubectl get namespaces              (credentials come from the plugin)
#   3. kubectl veltra ... -project beta    (a second project, context beta@ondaria.test)
#   4. kubectl config use-context demo@ondaria.test; kubectl get namespaces
# The servers it starts are stopped on exit (by their PIDs).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

ks_port=${VELTRA_TEST_KEYSTONE_PORT:-35443}
api_port=${VELTRA_TEST_API_PORT:-36443}
cluster=ondaria.test
domain=ondaria.test
build=$root/build/demo
state=$build/state
prefix=$build/prefix
fixtures=$root/tests/fixtures

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold='' plain=''; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
show() { printf '$ %s\n' "$*"; }

step "Installing packages (skipped when present)"
bash scripts/install-deps.sh

step "Building kubectl-veltra with the demo's built-in values"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELTRA_CLUSTER_NAME=$cluster \
  -DVELTRA_API_SERVER="https://localhost:$api_port" \
  -DVELTRA_KEYSTONE_URL="https://localhost:$ks_port/v3" \
  -DVELTRA_API_GROUP_DOMAIN=$domain \
  -DVELTRA_TEST_KEYSTONE_PORT="$ks_port" -DVELTRA_TEST_API_PORT="$api_port" \
  -DVELTRA_BUILD_TESTS=ON -DVELTRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target kubectl-veltra
cmake --install "$build" --prefix "$prefix" >/dev/null
export PATH="$prefix/bin:$PATH"
echo "installed $(command -v kubectl-veltra)"

demo_home=$(mktemp -d /tmp/veltra-demo-home.XXXXXX)
stop_all() {
  bash "$fixtures/api-fixture.sh" stop "$state" "$api_port" "$domain" >/dev/null || true
  bash "$fixtures/keystone-fixture.sh" stop "$state" "$ks_port" >/dev/null || true
  rm -rf "$demo_home"
}
trap stop_all EXIT

step "Starting Keystone on https://localhost:$ks_port/v3 and the API stand-in on https://localhost:$api_port"
bash "$fixtures/keystone-fixture.sh" start "$state" "$ks_port"
bash "$fixtures/api-fixture.sh" start "$state" "$api_port" "$domain"

# The user's world: an empty home, and the demo CA as the only trusted CA.
export HOME=$demo_home
unset KUBECONFIG
export SSL_CERT_FILE=$state/ca.pem SSL_CERT_DIR=$state/no-system-cas
echo "HOME=$HOME (empty), SSL_CERT_FILE=$SSL_CERT_FILE"

failed=0
# run CMD...: run one step and show what it printed.
run() {
  show "$*"
  local out rc=0
  out=$("$@" 2>&1) || rc=$?
  [ -z "$out" ] || printf '%s\n' "$out"
  if [ $rc -ne 0 ]; then
    echo "-> FAILED with exit status $rc"
    failed=1
  fi
  return 0
}

# Which project's token the API stand-in last accepted, as Keystone reported it.
last_project() {
  local line
  line=$(tail -n 1 "$state/api/requests.jsonl" 2>/dev/null || true)
  if [ -z "$line" ]; then
    echo "(the API stand-in has accepted no request yet)"
  else
    /usr/bin/python3 -c 'import json,sys; e=json.loads(sys.argv[1]);
print("the API stand-in accepted a Keystone token of user %s for project %s" % (e["user"], e["project_name"]))' "$line"
  fi
}

step "1. Configure kubectl for project demo"
run kubectl veltra -user demo -password secret -project demo
run kubectl config get-contexts

step "2. List namespaces; kubectl asks the plugin for a token"
run kubectl get namespaces
last_project

step "3. Add project beta (context beta@$cluster, now current) and list its namespaces"
run kubectl veltra -user demo -password secret -project beta
run kubectl config get-contexts
run kubectl get namespaces
last_project

step "4. Switch back to project demo: the plugin signs in for the current context's project"
run kubectl config use-context "demo@$cluster"
run kubectl get namespaces
last_project

step "Summary"
if [ $failed -ne 0 ]; then
  echo "Some steps failed (see above)."
  exit 1
fi
echo "All steps worked."
