#!/usr/bin/env bash
# The main job: sets up the machine and builds every deliverable.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" "$@"
echo "built: $(ls "${BUILD_DIR:-$here/build}/lib" "${BUILD_DIR:-$here/build}/bin" 2>/dev/null | tr '\n' ' ')"
