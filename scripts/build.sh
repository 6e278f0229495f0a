#!/usr/bin/env bash
# Configures and builds the whole project into build/ (or $BUILD_DIR) with extra CMake arguments.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
jobs="${JOBS:-$(nproc)}"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S "$here" -B "$build" "${gen[@]}" "$@"
cmake --build "$build" -j "$jobs"
