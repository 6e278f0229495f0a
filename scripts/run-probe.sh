#!/usr/bin/env bash
# Extra job: sets up the machine, builds every deliverable and runs the runtime probe on the
# shipped sample model with the CPU provider.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" "$@"
build="${BUILD_DIR:-$here/build}"
echo "build finished: $build"
# Check the inference runtime, the shipped sample model and the CPU provider in the probe.
ort="$(sed -n 's/^ORD_ONNXRUNTIME_LIB:FILEPATH=//p' "$build/CMakeCache.txt")"
"$build/bin/qRavelProbe" "$ort" \
  "$here/segmentation/sample/ravel_sample_pointnet.onnx" cpu
