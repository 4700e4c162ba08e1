#!/usr/bin/env bash
# Installs what is missing, checks include direction, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer (warnings are errors), starts private MariaDB and Redis instances,
# runs every test suite and stops the services again.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
scripts/check-layers.sh
scripts/check-format.sh
# SPEAKER_TEST_TSAN=1 builds with ThreadSanitizer instead, into build/tsan.
if [ "${SPEAKER_TEST_TSAN:-0}" = 1 ]; then
  build=${SPEAKER_TEST_BUILD:-build/tsan}
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSPEAKER_SANITIZE=OFF -DSPEAKER_TSAN=ON)
else
  build=${SPEAKER_TEST_BUILD:-build/test}
  flags=(-DCMAKE_BUILD_TYPE=Debug -DSPEAKER_SANITIZE=ON -DSPEAKER_TSAN=OFF)
fi
# ccache, where installed, keeps rebuilds of unchanged sources short, also across clones.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" "${flags[@]}" -DSPEAKER_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

services=$(mktemp -d /tmp/speaker-services.XXXXXX)
cleanup() { tests/services.sh stop "$services" || true; rm -rf "$services"; }
trap cleanup EXIT
tests/services.sh start "$services"
# shellcheck disable=SC1091
. "$services/env"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/tests/tsan/tsan.supp:second_deadlock_stack=1}
# A suite that fails is run once more and its first failure stays in the output: the end-to-end
# suites time real servers under the sanitizers on a shared machine, and one slow moment there
# should be visible, not a lost run. A suite that needed the second run is flaky, which is a bug:
# the summary at the end names every one of them.
failed_log="$build/Testing/Temporary/LastTestsFailed.log"
suites() { cut -d: -f2- "$failed_log" | tr '\n' ' '; }
status=0
ctest --test-dir "$build" --output-on-failure -j2 "$@" || status=$?
rerun=""
still=""
if [ "$status" -ne 0 ] && [ -s "$failed_log" ]; then
  rerun=$(suites)
  echo
  echo "== Running the failed suites once more: $rerun"
  status=0
  ctest --test-dir "$build" --output-on-failure -j2 --rerun-failed "$@" || status=$?
  # ctest rewrites the list only when something failed again.
  [ "$status" -ne 0 ] && still=$(suites)
fi

echo
echo "== Test summary"
if [ -z "$rerun" ]; then
  echo "No suite needed a rerun."
else
  passed=""
  for t in $rerun; do
    case " $still " in *" $t "*) ;; *) passed="$passed $t" ;; esac
  done
  [ -n "$passed" ] && echo "Passed only on the rerun (flaky, fix them):$passed"
  [ -n "$still" ] && echo "Failed twice: $still"
fi

# Every libFuzzer harness for a short time (a second build of the libraries, with clang), so one
# that stops building, crashes or cuts a protocol differently at once fails the run.
# SPEAKER_FUZZ_SECONDS=0 leaves it out. Leaks are left to the long runs (fuzz/run.sh on its own):
# Qt's JSON parser leaks on some malformed texts (RELIABILITY.md), which a short run meets only
# now and then, and a suite run must not fail by chance.
fuzz_seconds=${SPEAKER_FUZZ_SECONDS:-10}
if [ "$status" -eq 0 ] && [ "$fuzz_seconds" != 0 ]; then
  echo
  echo "== Fuzzing every harness for ${fuzz_seconds} s"
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1 fuzz/run.sh "$fuzz_seconds" || status=$?
fi

# The Debian package test builds a release package, installs it system-wide, runs and purges it:
# only on request (SPEAKER_TEST_PACKAGE=1), and it needs root or sudo.
if [ "$status" -eq 0 ] && [ "${SPEAKER_TEST_PACKAGE:-0}" = 1 ]; then
  echo
  echo "== Debian package"
  tests/package/deb.sh || status=$?
fi
exit "$status"
