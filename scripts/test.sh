#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh            normal build in build/
#   scripts/test.sh --sanitize ASan+UBSan build in build-asan/ (clang; the
#                              fuzz targets come from the same build)
#   scripts/test.sh --tsan     ThreadSanitizer build in build-tsan/ (not in CI:
#                              a third build of the sidecar does not fit its time)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
started=$SECONDS
if [ "${1:-}" = "--sanitize" ]; then
  export BUILD_DIR=${BUILD_DIR:-build-asan}
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  scripts/asan-build.sh
elif [ "${1:-}" = "--tsan" ]; then
  export BUILD_DIR=${BUILD_DIR:-build-tsan}
  # A report ends the process at once: the test fails, and so does a live
  # test whose sidecar (built the same way) reports.
  export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1:halt_on_error=1}
  scripts/build.sh -DTAVREL_SANITIZE_THREAD=ON -DTAVREL_BUILD_BENCH=OFF -DTAVREL_BUILD_SHELL=OFF
else
  export BUILD_DIR=${BUILD_DIR:-build}
  scripts/build.sh
fi
echo "test.sh: built $BUILD_DIR in $((SECONDS - started)) s"
started=$SECONDS
# A test passes on its first run or the run fails. The time-out only ends a
# test that hangs.
jobs=${JOBS:-$(nproc)}
# Each ctest run leaves a JUnit record; the line that ends this script counts
# from those, and CI adds the tallies of its phases.
records="$BUILD_DIR/test-records"
rm -rf "$records"
mkdir -p "$records"
tally="$BUILD_DIR/test-tally"
rm -f "$tally"
run_group() {
  local name=$1
  shift
  ctest --test-dir "$BUILD_DIR" --output-on-failure --output-junit "$PWD/$records/$name.xml" "$@"
}
# How many tests of this build carry the label: a build without the shell
# has no page tests, and a group with none is not run at all (ctest would say
# "No tests were found", which reads as if nothing had been tested).
has_tests() {
  local count
  count=$(ctest --test-dir "$BUILD_DIR" -N -L "$1" | sed -n 's/^Total Tests: //p')
  ((${count:-0} > 0))
}
# The page tests that run isolated (label "isolated", shell/tests/isolated.sh)
# spend most of their time waiting on the page's own timers, and nothing they
# do reaches another test: they run beside the rest, more of them at once
# than there are cores. Those that must run alone (label "alone": their page
# stops the local service by name machine-wide, which would reach every other
# test's) run last, one by one.
isolated_log="$BUILD_DIR/isolated-tests.log"
isolated=
if has_tests isolated; then
  run_group isolated -j "${ISOLATED_JOBS:-$((2 * jobs))}" -L isolated >"$isolated_log" 2>&1 &
  isolated=$!
fi
status=0
run_group main -j "$jobs" --timeout 150 -LE 'isolated|alone' || status=$?
if [ -n "$isolated" ]; then
  wait "$isolated" || status=1
  cat "$isolated_log"
fi
if has_tests alone; then
  run_group alone -L alone || status=1
fi
scripts/tally.py junit "$records"/*.xml >"$tally"
read -r passed failed skipped <"$tally"
echo "test.sh: $BUILD_DIR: $passed passed, $failed failed, $skipped skipped"
((status == 0)) || exit 1
echo "test.sh: tests of $BUILD_DIR passed in $((SECONDS - started)) s"
