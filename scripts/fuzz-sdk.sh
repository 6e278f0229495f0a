#!/usr/bin/env bash
# Builds the scan SDK's fuzz targets with clang (-DORD_FUZZ=ON) and runs each for a given
# number of seconds: the base decoders, the scene reader, and the exported facade (facade:
# open, frame queries, scene lists with their photos' pixels, the scene-wide tags and the
# export, through libQuillon_x64.so alone). Usage: scripts/fuzz-sdk.sh [seconds=300]
# [workers=1] [target...], e.g. `scripts/fuzz-sdk.sh 600 1 facade`. Targets default to every
# sdk_fuzz_* program; findings land in build-sdk-fuzz/findings (ORD_FUZZ_BUILD: another folder).
# A target it does not have is named with the known ones, and the script exits with 2 at once.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-300}"; workers="${2:-1}"; shift $(( $# > 2 ? 2 : $# )) || true
build="${ORD_FUZZ_BUILD:-$root/build-sdk-fuzz}"
# The targets are the fuzz_<name>.cpp programs of the SDK's fuzz folders (sdk_fuzz_<name>): a
# name among none of them is refused before anything is built or fuzzed.
known=()
for f in "$root"/scan_sdk/*/fuzz/fuzz_*.cpp; do n="$(basename "$f" .cpp)"; known+=("${n#fuzz_}"); done
for t in "$@"; do
  found=0; for k in "${known[@]}"; do [ "$t" = "$k" ] && found=1; done
  if [ "$found" -eq 0 ]; then
    echo "fuzz-sdk.sh: unknown target '$t'; the targets are: ${known[*]}" >&2; exit 2
  fi
done
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DORD_AREAS="scan_sdk" -DORD_FUZZ=ON \
  -DORD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j6 $(cd "$build" && ninja -t targets all | grep -o '^sdk_fuzz_[a-z0-9_]*' | sort -u) >/dev/null
for m in "$build"/bin/sdk_fuzz_make_*seeds; do "$m" "$build/seeds"; done
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for b in "$build"/bin/sdk_fuzz_*; do
    n="$(basename "$b")"; case "$n" in sdk_fuzz_make_*) continue;; esac; targets+=("${n#sdk_fuzz_}")
  done
fi
# Every undefined-behaviour report ends the run with a reproducer (the builds stop at the first
# one; this also covers a sanitizer setting from the environment that would only print).
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
status=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"; findings="$build/findings/$t"
  mkdir -p "$corpus" "$findings"
  [ -d "$build/seeds/$t" ] && cp -n "$build/seeds/$t"/* "$corpus"/ 2>/dev/null || true
  echo "== $t: ${secs}s, $workers worker(s)"
  # Workers run as libFuzzer's fork mode, which by default fuzzes on past an input that runs out
  # of memory or time; here, as with one worker, such an input ends the run as a finding.
  par=(); [ "$workers" -gt 1 ] && par=(-fork="$workers" -ignore_ooms=0 -ignore_timeouts=0 -ignore_crashes=0)
  log="$build/fuzz-$t.log"
  if ! (cd "$findings" && "$build/bin/sdk_fuzz_$t" "$corpus" -max_total_time="$secs" "${par[@]}" \
       -rss_limit_mb=3072 -max_len=65536 -artifact_prefix="$findings/" -print_final_stats=1 \
       >"$log" 2>&1); then
    echo "   FINDING: see $log and $findings"; status=1
  elif grep -q 'runtime error:' "$log"; then
    echo "   FINDING (undefined behaviour): see $log"; status=1
  else
    # One worker ends with its final statistics; in fork mode the workers' statistics stay in
    # their own logs, and the status lines of the process that runs them (#<executions>: ...)
    # count every worker's executions.
    execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)"
    [ -n "$execs" ] || execs="$(grep -oE '^#[0-9]+:' "$log" | tail -1 | tr -dc '0-9' || true)"
    if [ "${execs:-0}" -gt 0 ]; then
      echo "   clean: $execs executions"
    else
      echo "   NOT RUN: no executions counted; see $log"; status=1
    fi
  fi
done
exit $status
