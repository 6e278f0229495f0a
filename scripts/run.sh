#!/usr/bin/env bash
# The main job: sets up the machine, builds every deliverable, then runs the scan SDK's export
# example: it opens the bundled sample scene through libQuillon_x64.so, prints the open
# summary, exports the scene as LAZ and has laz-perf decode the file ("EXPORT OK: ...").
# The inference runtime probe is scripts/run-probe.sh.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" "$@"
build="${BUILD_DIR:-$here/build}"
echo "build finished: $build"
"$build/bin/quillon_export"
