#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" "$@"
build="${BUILD_DIR:-$here/build}"
ctest --test-dir "$build" --output-on-failure -j "${JOBS:-$(nproc)}" ${CTEST_ARGS:-}
