#!/usr/bin/env bash
# Runs the fuzz targets of a build folder (default build-fuzz/fuzz).
#
#   run_fuzzers.sh short [BUILD_FUZZ_DIR]            replay corpus/ and regressions/,
#                                                   then RUNS mutations each (CI)
#   run_fuzzers.sh long SECONDS OUT [BUILD_FUZZ_DIR] every target at once in the
#                                                   background, one core each, findings
#                                                   kept in OUT/<target>/
#
# RUNS (default 2000) sets the short run's mutations; TARGETS (default all
# four) the targets run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mode="${1:?short or long}"
shift

export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:${UBSAN_OPTIONS:-}"
targets=(${TARGETS:-stages_fuzzer denoise_fuzzer mex_gateways_fuzzer image_file_fuzzer})

case "$mode" in
  short)
    bin="${1:-build-fuzz/fuzz}"
    scratch="$(mktemp -d)"
    trap 'rm -rf "$scratch"' EXIT
    export TMPDIR="$scratch"  # the image target's input file
    for target in "${targets[@]}"; do
      if [ ! -x "$bin/$target" ]; then
        echo "fuzz: $bin/$target is not built" >&2
        exit 1
      fi
      mkdir -p "$scratch/$target"
      # New inputs go to the scratch folder first in the list, so the
      # committed corpus stays as it is.
      start=$SECONDS
      # -runs counts the replayed inputs too. The image readers' peak under
      # ASan comes near libFuzzer's default 2 GB limit: room for it.
      # A target without findings has no regressions folder (git keeps no empty folder).
      seeds=("$here/corpus/$target")
      if [ -d "$here/regressions/$target" ]; then seeds+=("$here/regressions/$target"); fi
      inputs=$(find "${seeds[@]}" -type f | wc -l)
      if ! "$bin/$target" -runs=$((inputs + ${RUNS:-2000})) -seed=1 -timeout=60 -rss_limit_mb=6144 -artifact_prefix="$scratch/$target/" \
          "$scratch/$target" "${seeds[@]}" >"$scratch/$target.log" 2>&1; then
        tail -n 60 "$scratch/$target.log" >&2
        # The scratch folder goes with this script: the input itself goes to
        # the log, so that a finding on a CI machine can be replayed.
        for finding in "$scratch/$target"/{crash,leak,timeout,oom,slow-unit}-*; do
          [ -f "$finding" ] || continue
          echo "fuzz: $(basename "$finding"), base64 (base64 -d > input; $target input):" >&2
          base64 "$finding" >&2
        done
        echo "fuzz: $target failed; its input is in the log above" >&2
        exit 1
      fi
      echo "fuzz: $target $(grep -E '^#[0-9]+[[:space:]]+DONE' "$scratch/$target.log" | tail -n 1) ($((SECONDS - start)) s)"
    done
    ;;
  long)
    seconds="${1:?seconds}"
    out="${2:?output folder}"
    bin="${3:-build-fuzz/fuzz}"
    for target in "${targets[@]}"; do
      mkdir -p "$out/$target/corpus" "$out/$target/findings"
      # One worker process (-fork=1) that goes on after a finding and keeps
      # each finding's input.
      nohup "$bin/$target" -fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 -timeout=60 \
        -max_total_time="$seconds" -artifact_prefix="$out/$target/findings/" \
        "$out/$target/corpus" "$here/corpus/$target" "$here/regressions/$target" >"$out/$target/log" 2>&1 &
      echo "fuzz: $target running (pid $!), log $out/$target/log"
    done
    ;;
  *)
    echo "usage: run_fuzzers.sh short [BUILD_FUZZ_DIR] | long SECONDS OUT [BUILD_FUZZ_DIR]" >&2
    exit 2
    ;;
esac
