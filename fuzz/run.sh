#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang in build/fuzz and runs each for a given time.
# Usage: fuzz/run.sh [seconds per harness, default 30] [harness names, default all]
# Fails when a harness does not build or finds a crash, a leak, a hang or a split mismatch; the
# input that did it is kept as build/fuzz/artifacts/<name>-crash-* and can be replayed with
#   build/fuzz/fuzz/fuzz_<name> build/fuzz/artifacts/<name>-crash-...
# New inputs the fuzzer finds go to build/fuzz/work/<name>; the committed seeds stay untouched.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
all=(wireprotocol commandcodec hello resp httprequest multipart urlencoded wsrequest upstream linkfile unuselist)
names=("$@")
[ ${#names[@]} -gt 0 ] || names=("${all[@]}")
build=${SPEAKER_FUZZ_BUILD:-build/fuzz}

launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPEAKER_FUZZ=ON \
  -DSPEAKER_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
targets=()
for n in "${names[@]}"; do targets+=(--target "fuzz_$n"); done
cmake --build "$build" -j"$(nproc)" "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
mkdir -p "$build/artifacts" "$build/logs"
failed=()
printf '%-14s %8s %12s  %s\n' harness seconds runs result
for n in "${names[@]}"; do
  mkdir -p "$build/work/$n"
  log="$build/logs/$n.log"
  rc=0
  "$build/fuzz/fuzz_$n" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -dict="fuzz/$n.dict" -artifact_prefix="$build/artifacts/$n-" \
    "$build/work/$n" "fuzz/corpus/$n" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ $rc -eq 0 ]; then
    result=ok
  else
    result="FAILED (exit $rc, see $log)"
    failed+=("$n")
  fi
  printf '%-14s %8s %12s  %s\n' "$n" "$seconds" "${runs:-?}" "$result"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  for n in "${failed[@]}"; do grep -m3 -E 'ERROR|FUZZ_CHECK|runtime error' "$build/logs/$n.log" >&2 || true; done
  exit 1
fi
