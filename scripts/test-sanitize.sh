#!/usr/bin/env bash
# Runs the whole test suite built with AddressSanitizer + UndefinedBehaviorSanitizer.
# With TSAN=1 it builds with ThreadSanitizer instead (into build-tsan).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "${TSAN:-0}" = 1 ]; then
  export BUILD_DIR="${BUILD_DIR:-$here/build-tsan}"
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
  # The forest library's parallel stages and the registration library's passes run on Debian's
  # oneTBB, and registration's drawing on OpenCV's parallel loops; neither library is
  # instrumented, so ThreadSanitizer reports their own hand-offs as races. Those suites are left
  # out of this run.
  export CTEST_ARGS="${CTEST_ARGS:--LE forest|registration}"
  exec bash "$here/scripts/test.sh" -DORD_TSAN=ON -DORD_BENCH=OFF "$@"
fi
export BUILD_DIR="${BUILD_DIR:-$here/build-asan}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec bash "$here/scripts/test.sh" -DORD_SANITIZE=ON -DORD_BENCH=OFF "$@"
