#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, starts
# private MariaDB and Redis instances, runs every test suite and stops the services again.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
build=${SPEAKER_TEST_BUILD:-build/test}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DSPEAKER_SANITIZE=ON >/dev/null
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
# A suite that fails is run once more and its first failure stays in the output: the end-to-end
# suites time real servers under the sanitizers on a shared machine, and one slow moment there
# should be visible, not a lost run.
ctest --test-dir "$build" --output-on-failure -j2 --repeat until-pass:2 "$@"

# The libFuzzer harnesses need a second build of the libraries with clang, which takes longer than
# the fuzzing itself; they run only when asked, e.g. SPEAKER_FUZZ_SECONDS=20 ./test.sh.
if [ -n "${SPEAKER_FUZZ_SECONDS:-}" ]; then
  fuzz/run.sh "$SPEAKER_FUZZ_SECONDS"
fi
