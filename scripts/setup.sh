#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine.
# Quick when everything is already there: it only checks.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="$here/.cache"
mkdir -p "$cache"

packages=(
  build-essential cmake ninja-build pkgconf git ca-certificates
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libgl-dev libeigen3-dev libnanoflann-dev libtbb-dev
  libspdlog-dev libfmt-dev libxlsxwriter-dev libpugixml-dev
  zlib1g-dev libminizip-dev libopencv-core-dev libopencv-imgproc-dev
  libjsoncpp-dev libboost-dev libcvd-dev libtoon-dev liblapack-dev
  libstb-dev libspng-dev liblz4-dev libzstd-dev libcrypto++-dev
  pybind11-dev python3-dev python3-onnx python3-numpy python3-openpyxl
  groff
)
# Node.js and npm (the LAZ reference decoder, ONNX Runtime's package): Debian's own when npm is
# missing; a node and npm installed otherwise are kept.
command -v npm >/dev/null || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ONNX Runtime 1.23.2: taken out of the onnxruntime-node npm package into the
# project's cache, never installed system-wide.
ort_dir="$cache/onnxruntime-1.23.2"
if [ ! -f "$ort_dir/libonnxruntime.so.1" ]; then
  echo "setup: fetching ONNX Runtime 1.23.2"
  tmp="$(mktemp -d)"
  if ! (cd "$tmp" && npm pack --loglevel=error onnxruntime-node@1.23.2 >/dev/null); then
    rm -rf "$tmp"
    echo "setup: cannot fetch onnxruntime-node@1.23.2 from the npm registry (npm's error above);" \
         "the build needs ONNX Runtime in $ort_dir: retry where the registry can be reached" >&2
    exit 1
  fi
  mkdir -p "$ort_dir"
  tar -xzf "$tmp"/onnxruntime-node-1.23.2.tgz -C "$tmp" package/bin/napi-v6/linux/x64/libonnxruntime.so.1
  cp "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ort_dir/"
  rm -rf "$tmp"
fi

# Node packages pinned by lockfile (the LAZ reference decoder used by the tests).
if [ -f "$here/scripts/node/package-lock.json" ]; then
  stamp="$here/scripts/node/node_modules/.ord-installed"
  if [ ! -f "$stamp" ] || [ "$here/scripts/node/package-lock.json" -nt "$stamp" ] \
     || [ ! -f "$here/scripts/node/node_modules/laz-perf/package.json" ]; then
    echo "setup: installing node packages"
    if ! (cd "$here/scripts/node" && npm ci --loglevel=error --no-audit --no-fund && touch node_modules/.ord-installed); then
      echo "setup: cannot install the LAZ check's packages (scripts/node/package-lock.json) from the" \
           "npm registry (npm's error above): retry where the registry can be reached" >&2
      exit 1
    fi
  fi
fi
echo "setup: ready"
