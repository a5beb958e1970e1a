#!/usr/bin/env bash
# Time of the noise estimate (`quorvel estimate-sigma`, reading excluded) on
# grayscale and colour images of growing size, on one thread and on every
# core, beside the time of denoising the same image with sigma given (the
# two stages as quorvel reports them), and the time of the check of a given
# sigma (an estimate on a sample) inside that run.
#
#   bench/noise_estimate_speed.sh [path/to/quorvel]   (default: build/cli/quorvel)
#
# Images: fixtures/astronaut.ppm (512x512) tiled 2x2 and 4x4, sigma 20 noise
# with a fixed seed, uncompressed float TIFF. Needs oiiotool.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
quorvel="${1:-$root/build/cli/quorvel}"
cores="$(nproc)"
work="$(mktemp -d -t quorvel_estimate_speed.XXXXXX)"
trap 'rm -rf "$work"' EXIT

field() { sed -n "s/.*\"$2\": \([0-9.e+-]*\).*/\1/p" <<<"$1" | head -1; }
printf '| image | estimate, 1 thread | estimate, %s threads | denoise stages, %s threads | sigma check in that run |\n' "$cores" "$cores"
printf '|---|---|---|---|---|\n'
for tiles in 1 2 4; do
  size=$((512 * tiles))
  if [ "$tiles" = 1 ]; then
    cp "$root/fixtures/astronaut.ppm" "$work/clean.ppm"
  else
    args=("$root/fixtures/astronaut.ppm")
    for ((i = 1; i < tiles * tiles; i++)); do args+=("$root/fixtures/astronaut.ppm"); done
    oiiotool "${args[@]}" --mosaic "${tiles}x${tiles}" -d uint8 -o "$work/clean.ppm"
  fi
  "$quorvel" add-noise "$work/clean.ppm" -o "$work/noisy.tif" --sigma 20 --seed 1 --depth float --overwrite
  oiiotool "$work/noisy.tif" --compression none -o "$work/rgb.tif"
  oiiotool "$work/rgb.tif" --chsum:weight=0.333333,0.333333,0.333334 --compression none -o "$work/gray.tif"
  for kind in gray rgb; do
    one="$("$quorvel" estimate-sigma "$work/$kind.tif" -j 1 --json)"
    all="$("$quorvel" estimate-sigma "$work/$kind.tif" -j 0 --json)"
    run="$("$quorvel" denoise "$work/$kind.tif" -o "$work/out.tif" --sigma 20 --json --overwrite)"
    stages="$(awk -v a="$(field "$run" thr)" -v b="$(field "$run" wiener)" 'BEGIN { printf "%.3f", a + b }')"
    printf '| %s %sx%s | %.3f s | %.3f s | %s s | %.3f s |\n' "$kind" "$size" "$size" "$(field "$one" seconds)" \
      "$(field "$all" seconds)" "$stages" "$(field "$run" estimate)"
  done
done
