#!/usr/bin/env bash
# Builds kubectl-veltra and runs the whole test suite: unit tests, then the
# integration and end-to-end tests against a real Keystone, the real kubectl
# and a Kubernetes API stand-in (all started by ctest on loopback).
#
# Usage: bash scripts/test.sh [extra ctest arguments, e.g. -L unit or -R Keystone]
# Needs root or sudo the first time, to install the Debian packages.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default
ctest --preset default "$@"
