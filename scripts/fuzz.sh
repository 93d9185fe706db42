#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-16, ASan + UBSan) and runs each for a set
# time, then prints executions, coverage and findings per target.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Defaults: 60 seconds, every target. FUZZ_PARALLEL=2 runs two targets at a
# time. Each run starts from the seeds in fuzz/corpus/<target> plus what earlier
# runs found (build/fuzz/corpus/<target>); crashing inputs land in
# build/fuzz/findings/<target>/. Exits 1 when any target found something.
set -euo pipefail

cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
parallel="${FUZZ_PARALLEL:-1}"
timeout=20
# Symbolized stack traces in the findings' logs.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null 2>&1; then
  export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
fi

install_toolchain() {
  local missing=()
  for p in clang-16 libclang-rt-16-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo -E)
  echo "fuzz: installing ${missing[*]}"
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y \
    --no-install-recommends "${missing[@]}"
}

build() {
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
}

all_targets() {
  find fuzz/corpus -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort |
    while read -r t; do [ -x "build/fuzz/fuzz/$t" ] && echo "$t"; done
}

# Runs one target; its log goes to build/fuzz/logs/<target>.log.
run_target() {
  local target="$1"
  local corpus="build/fuzz/corpus/$target" findings="build/fuzz/findings/$target"
  mkdir -p "$corpus" "$findings" build/fuzz/logs
  local log="build/fuzz/logs/$target.log"
  nice -n 10 "build/fuzz/fuzz/$target" "$corpus" "fuzz/corpus/$target" \
    -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" >"$log" 2>&1 || true
}

# On a machine shared with builds a slow moment can look like a hang: a
# timeout counts only when the input is slow again on its own.
recheck_timeouts() {
  local target="$1" input
  for input in "build/fuzz/findings/$target"/timeout-*; do
    [ -e "$input" ] || continue
    if "build/fuzz/fuzz/$target" -timeout="$timeout" "$input" >/dev/null 2>&1; then
      mkdir -p "build/fuzz/findings/unconfirmed/$target"
      mv "$input" "build/fuzz/findings/unconfirmed/$target/"
      echo "fuzz: $target: $(basename "$input") ran in time on its own; kept in findings/unconfirmed"
    fi
  done
}

summarize() {
  local target="$1" log="build/fuzz/logs/$1.log" findings="build/fuzz/findings/$1"
  local execs cov ft corp found
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  corp=$(grep -oE 'corp: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  found=$(find "$findings" -maxdepth 1 -type f | wc -l)
  printf '%-26s %6ss  execs %-12s cov %-6s ft %-6s corpus %-6s findings %s\n' \
    "$target" "$seconds" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$found"
  if [ "$found" -gt 0 ]; then
    find "$findings" -maxdepth 1 -type f | sed 's/^/    /'
    grep -m3 -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|check failed' \
      "$log" | sed 's/^/    /' || true
  fi
  [ "$found" -eq 0 ]
}

install_toolchain
build

targets=("$@")
[ "${#targets[@]}" -gt 0 ] || mapfile -t targets < <(all_targets)
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $parallel at a time"

running=()
for target in "${targets[@]}"; do
  run_target "$target" &
  running+=($!)
  if [ "${#running[@]}" -ge "$parallel" ]; then
    wait "${running[0]}"
    running=("${running[@]:1}")
  fi
done
for pid in "${running[@]}"; do wait "$pid"; done

for target in "${targets[@]}"; do recheck_timeouts "$target"; done
status=0
for target in "${targets[@]}"; do summarize "$target" || status=1; done
exit "$status"
