#!/usr/bin/env bash
# Builds the default preset, starts the Keystone fixture and runs the
# benchmarks that print figures. Usage: bash bench/run.sh [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset default >/dev/null
cmake --build --preset default -j2 >/dev/null
build=build/default
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
port=$(cache_value VELTRA_TEST_KEYSTONE_PORT)
state="$build/tests/state"
fixture=tests/fixtures/keystone-fixture.sh
bash "$fixture" start "$state" "$port" >/dev/null
trap 'bash "$fixture" stop "$state" "$port" >/dev/null' EXIT

echo "== kubectl-veltra runs against curl: loopback, 10 ms and 25 ms one way (Keystone fixture on port $port)"
"$build/bench/command_bench" "$build/e2e-bin/kubectl-veltra" "https://localhost:$port/v3" \
  "$state/ca.pem" "${1:-30}"
echo "== keystone_handshake_bench (probe and Validate, in process)"
"$build/bench/keystone_handshake_bench" "https://localhost:$port/v3" "$state/ca.pem" "${1:-30}"
for b in "$build"/bench/*_bench; do
  case "$(basename "$b")" in command_bench | keystone_handshake_bench) continue ;; esac
  echo "== $(basename "$b")"
  "$b"
done
